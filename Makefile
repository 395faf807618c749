# make demo: build and run the demo. make test: lint, build and run every test (what CI runs).
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
JOBS ?= 2
CMAKE_ARGS = -G Ninja
MODULE_ARGS = -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
# A test that hangs fails after this many seconds (pytest's own limit is in pyproject.toml).
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600
# pip builds with .venv's pinned build packages instead of fetching them for each install, and
# keeps its build tree in build-wheel/ so that the next install recompiles only what changed.
# Without these settings (plain `pip install .`) it builds in a temporary directory.
PIP_BUILD = --disable-pip-version-check --no-build-isolation -Cbuild-dir=build-wheel/{wheel_tag}

.PHONY: setup build install wheel wheel-test demo test native-test python-test sanitize lint \
	bench-setup bench clean \
	fuzz-setup fuzz fuzz-ci bench-files bench-convert bench-train bench-native bench-search \
	bench-report bench-cluster bench-data bench-gather bench-pipeline bench-batch \
	bench-fanout bench-ordered bench-graph bench-codes

setup:
	bash tools/setup.sh

# The module and the native tests, from one CMake build.
build: setup
	cmake -S . -B build $(CMAKE_ARGS) $(MODULE_ARGS) -DQUORANT_BUILD_TESTS=ON
	cmake --build build -j $(JOBS)

# What a user gets from `pip install '.[cluster]'`: the module, and the shard tools with Ray.
install: setup
	$(PY) -m pip install --quiet $(PIP_BUILD) '.[cluster]'

# A wheel that installs without a compiler: built as `make install` builds, then repaired by
# auditwheel (external libraries copied in, the manylinux tag its symbols allow) into dist/.
wheel: setup
	rm -rf build-wheel/raw dist
	$(PY) -m pip wheel --quiet --no-deps $(PIP_BUILD) --wheel-dir build-wheel/raw .
	auditwheel repair --wheel-dir dist build-wheel/raw/quorant-*.whl
	auditwheel show dist/quorant-*.whl

# The wheel in a fresh venv outside the checkout: the Python tests against it, and its exports.
wheel-test: wheel
	bash tools/test-wheel.sh dist/quorant-*.whl

demo: install
	$(PY) examples/demo.py

native-test: build
	$(CTEST) --test-dir build

python-test: install
	$(PY) -m pytest -q

test: lint native-test python-test

# The Python linter (ruff, settings in pyproject.toml) and clang-format's check (.clang-format)
# over every C++ file; both are pinned in requirements-dev.txt. Changes nothing.
CXX_SOURCES = $(shell find core kernels bindings python batch tests/cpp benchmarks fuzz -name '*.cpp' -o -name '*.h')
lint: setup
	ruff check .
	clang-format --dry-run -Werror $(CXX_SOURCES)

# The native tests again under AddressSanitizer + UBSan, and the lock tests under ThreadSanitizer.
sanitize: setup
	cmake -S . -B build-asan $(CMAKE_ARGS) -DQUORANT_BUILD_MODULE=OFF -DQUORANT_BUILD_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DQUORANT_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	$(CTEST) --test-dir build-asan
	cmake -S . -B build-tsan $(CMAKE_ARGS) -DQUORANT_BUILD_MODULE=OFF -DQUORANT_BUILD_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DQUORANT_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	$(CTEST) --test-dir build-tsan -R '^(Threads|BatchThreads|GraphThreads)'

# Benchmarks run as modules of the benchmarks package from the checkout's root; each one's --help
# lists its options (BENCH_ARGS passes them), and works before bench-setup.
# Benchmark peers (faiss-cpu, hnswlib) and the model hub's client are benchmark-only
# dependencies; the embedding models run in NumPy, with no deep-learning framework.
bench-setup: install
	$(PY) -m pip install --quiet --disable-pip-version-check -r requirements-bench.txt
	$(PY) -m pip install --quiet --disable-pip-version-check -r requirements-model.txt

# The benchmark data sets, made once under bench-results/data/ with their exact top-100
# neighbours: the real embeddings (100,000 + 1,000 Debian package descriptions through
# all-MiniLM-L6-v2 and all-mpnet-base-v2, downloaded from the Hugging Face hub by name; about 3
# and 25 minutes on 15 cores) and the hard synthetic 1M x 128. Fetches Debian's English
# descriptions with apt-get when they are not there (as root).
bench-data: bench-setup
	$(PY) -m benchmarks.real_data --model all
	$(PY) -m benchmarks.datasets

# IVF probing against the native gather and contiguous references, on the clustered data;
# BENCH_ARGS="--sizes 100000,1000000 --cluster-order" adds the same index on a cluster-ordered
# store.
bench-gather: bench-setup bench-native
	$(PY) -m benchmarks.bench_gather $(BENCH_ARGS)

# The proximity graph beside hnswlib, usearch and rabitqlib on the real embeddings (made first if
# missing): build time, memory, queries/s at recall@10 0.95 and 0.99, one query and batched.
bench-graph: bench-data
	$(PY) -m benchmarks.bench_graph $(BENCH_ARGS)

# Mapping, saving and loading files; writes about 2 GB of data under bench-results/ once.
bench-files: bench-setup
	$(PY) -m benchmarks.bench_files $(BENCH_ARGS)

# libFuzzer targets for the three file loaders, built by CMake with clang under ASan + UBSan in
# their own tree (the core library and the fuzzers only, no Python module). `make fuzz` builds
# them and writes their seed corpora; `make fuzz-ci` runs each for FUZZ_SECONDS. A crash leaves
# its input in build-fuzz/artifacts/.
FUZZ_DIR := build-fuzz
FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 60
FUZZERS := fvecs ivf graph codes

fuzz-setup:
	bash tools/setup.sh --fuzz

fuzz: fuzz-setup
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_ARGS) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORANT_BUILD_MODULE=OFF -DQUORANT_BUILD_FUZZERS=ON \
	  -DQUORANT_SANITIZE=address,undefined
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	rm -rf $(FUZZ_DIR)/seeds && mkdir -p $(FUZZERS:%=$(FUZZ_DIR)/seeds/%)
	$(FUZZ_DIR)/make_seeds $(FUZZ_DIR)/seeds/fvecs $(FUZZ_DIR)/seeds/ivf $(FUZZ_DIR)/seeds/graph \
	  $(FUZZ_DIR)/seeds/codes

fuzz-ci: fuzz
	mkdir -p $(FUZZ_DIR)/artifacts $(FUZZERS:%=$(FUZZ_DIR)/corpus/%)
	for t in $(FUZZERS); do \
	  $(FUZZ_DIR)/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/seeds/$$t \
	    || exit 1; \
	done

# Per-call cost of a vector argument given as a list, a float32 array and a float64 array.
bench-convert: bench-setup
	$(PY) -m benchmarks.bench_convert $(BENCH_ARGS)

# K-Means training against faiss-cpu at each thread count, wall and CPU time, the bits checked
# across thread counts and the pairs skipped per epoch; BENCH_ARGS="--real --hard --threads
# 1,8", "--two-nodes 4" adds training across two loopback Ray nodes.
bench-train: bench-setup
	$(PY) -m benchmarks.bench_train $(BENCH_ARGS)

# Native benchmark programs, linked against the static core for its internal entry points.
bench-native: setup
	cmake -S . -B build-bench $(CMAKE_ARGS) -DQUORANT_BUILD_MODULE=OFF \
	  -DQUORANT_BUILD_BENCHMARKS=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target kmeans_distances quorant_bench_gather

# Everything side by side with faiss-cpu, hnswlib and NumPy in one run, the real embeddings
# included (made on the first run, and said so): report.md and plots in bench-results/report/.
# BENCH_ARGS=--quick for a short run on data already made (plus the clustered 100k set);
# BENCH_ARGS=--publish also writes docs/performance.md and the plots in docs/perf/.
bench-report: bench-setup bench-native
	$(PY) -m benchmarks.report $(BENCH_ARGS)

bench: bench-report bench-cluster

# S shard actors on a local Ray cluster against one in-process index: batch queries per second
# (exhaustive and IVF), single-query fan-out cost and each actor's memory, over 1M vectors.
# BENCH_ARGS="--n 100000" for a short run.
bench-cluster: install
	$(PY) -m benchmarks.bench_cluster $(BENCH_ARGS)

# The shard pipeline at scale: 10M x 128 clustered vectors (5.2 GB, made once under
# bench-results/data/), split into 4 shards, K-Means on a sample, filed by Ray tasks into both
# layouts (id ranges in cluster order, whole lists), encoded as pq4 codes, served with and without
# codes by one actor per node of a 4-node loopback cluster (separate node processes) and
# in-process: every stage's time, throughput and memory, the fan-out cost. Needs about 22 GB of
# disk while it runs. BENCH_ARGS="--n 1000000 --clusters 1024" for a short run.
bench-pipeline: install
	$(PY) -m benchmarks.bench_pipeline $(BENCH_ARGS)

# Cluster-ordered shards: the rewrite against copying the file (plain, synced, checked), and one
# cluster-ordered shard served in-process against faiss IndexIVFFlat at matched recall, one query
# per call on one thread. Over clustered 1M; BENCH_ARGS="--sizes 100000 --only ivf" etc.
bench-ordered: bench-setup
	$(PY) -m benchmarks.bench_ordered $(BENCH_ARGS)

# Compact codes with an exact rerank against faiss's fast-scan PQ and RaBitQ with a rerank,
# rabitqlib's IVF and hnswlib, one query per call and batched on one and every core, on the real
# embeddings (and the 768-d and hard 1M sets where made). BENCH_ARGS="--sets minilm --quick".
bench-codes: bench-setup
	$(PY) -m benchmarks.bench_codes $(BENCH_ARGS)

# Where one query fanned out to the shards spends its time, beside an empty round trip.
bench-fanout: install
	$(PY) -m benchmarks.bench_fanout $(BENCH_ARGS)

# Exhaustive single-query search against faiss IndexFlatL2 and NumPy, and the scan rate against
# the read bandwidth. BENCH_ARGS="--sizes 100000 --real" picks the data.
bench-search: bench-setup
	$(PY) -m benchmarks.bench_search $(BENCH_ARGS)

# Whole batches through quorant_batch against faiss on one thread and on every core (IVF at matched
# recall, exhaustive, assign). BENCH_ARGS="--sizes 100000 --real --only ivf" etc.
bench-batch: bench-setup
	$(PY) -m benchmarks.bench_batch $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-tsan build-bench $(FUZZ_DIR) build-wheel dist _skbuild *.egg-info
