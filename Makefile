# make demo: build and run the demo. make test: build and run every test (what CI runs).
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
JOBS ?= 2
CMAKE_ARGS = -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

.PHONY: setup build install demo test native-test python-test sanitize bench-setup bench bench-search clean

setup:
	bash tools/setup.sh

# The module and the native tests, from one CMake build.
build: setup
	cmake -S . -B build $(CMAKE_ARGS) -DQUORANT_BUILD_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)

# What a user gets from `pip install .`.
install: setup
	$(PY) -m pip install --quiet --disable-pip-version-check .

demo: install
	$(PY) examples/demo.py

native-test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

python-test: install
	$(PY) -m pytest -q

test: native-test python-test

# The native tests again under AddressSanitizer + UBSan, and the lock tests under ThreadSanitizer.
sanitize: setup
	cmake -S . -B build-asan $(CMAKE_ARGS) -DQUORANT_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DQUORANT_SANITIZE=address,undefined >/dev/null
	cmake --build build-asan -j $(JOBS)
	build-asan/quorant_tests
	cmake -S . -B build-tsan $(CMAKE_ARGS) -DQUORANT_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DQUORANT_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS) --target quorant_tests
	build-tsan/quorant_tests --gtest_filter='Threads*'

# Benchmark peers (faiss-cpu, hnswlib) are benchmark-only dependencies.
bench-setup: install
	$(PY) -m pip install --quiet --disable-pip-version-check -r requirements-bench.txt

# Exhaustive single-query search against faiss IndexFlatL2 and NumPy, and the scan rate against
# the read bandwidth. BENCH_ARGS="--sizes 100000" picks smaller sizes.
bench-search: bench-setup
	$(PY) benchmarks/bench_search.py $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-tsan
