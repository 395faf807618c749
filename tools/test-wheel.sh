#!/usr/bin/env bash
# Tests a built wheel as a user without a compiler gets it: installs it into a fresh Python 3.12
# venv outside the checkout and runs the Python tests (stubs included) from a copy of
# tests/python, so that only the installed module can be imported (with the cluster extra, so
# the shard tests run against the installed quorant_cluster too). Then checks that the shared
# object exports the native API and nothing else. Usage: tools/test-wheel.sh WHEEL
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 WHEEL" >&2; exit 2; }
wheel=$(realpath "$1")
cd "$(dirname "$0")/.."

case "$(basename "$wheel")" in
  *manylinux*) ;;
  *) echo "error: $wheel carries no manylinux tag" >&2; exit 1 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# .venv's interpreter is the checked Python 3.12; a venv made from it is based on the same
# installation, not nested in .venv.
.venv/bin/python -m venv "$work/venv"
py=$work/venv/bin/python
"$py" -m pip install --quiet --disable-pip-version-check -r requirements-test.txt "${wheel}[cluster]"
mkdir -p "$work/tests"
cp -r tests/python "$work/tests/python"
cp pyproject.toml "$work/"  # the same pytest settings: strictness, timeout, test paths
mkdir -p "$work/docs"  # the README's and the guides' code is run against the wheel too
cp README.md "$work/"
cp docs/*.md "$work/docs/"
rm -rf "$work/tests/python/__pycache__"

cd "$work"
so=$("$py" -c 'import quorant; print(quorant.__file__)')
case "$so" in
  "$work/venv/"*) echo "testing $so" ;;
  *) echo "error: imported $so, not the installed module" >&2; exit 1 ;;
esac
"$py" -m pytest -q -p no:cacheprovider

# Exported: PyInit_quorant, VectorIndex's members and typeinfo, the four kernels, and the worker
# pool and n-query engine that the batch module calls here, so that a process has one pool.
allowed='^(PyInit_quorant|VectorIndex::.*|typeinfo (name )?for VectorIndex|(euclidean|cosine)_dist(_simd)?\(float const\*, float const\*, int\)|(pool|engine)::.*)$'
exports=$(nm -D --defined-only --demangle "$so" | cut -d' ' -f3-)
extra=$(grep -Ev "$allowed" <<<"$exports" || true)
if [ -n "$extra" ]; then
  printf 'error: %s also exports:\n%s\n' "$so" "$extra" >&2
  exit 1
fi
for name in PyInit_quorant 'VectorIndex::search' euclidean_dist cosine_dist_simd; do
  grep -q "^$name" <<<"$exports" || { echo "error: $so does not export $name" >&2; exit 1; }
done
echo "exports: $(wc -l <<<"$exports") symbols, all of them the native API"

# The batch module exports its entry point only (and the typeinfo every user of VectorIndex
# carries); VectorIndex's members it takes from quorant's shared object, never its own copy.
batch_so=$("$py" -c 'import quorant_batch; print(quorant_batch.__file__)')
batch_exports=$(nm -D --defined-only --demangle "$batch_so" | cut -d' ' -f3-)
extra=$(grep -Ev '^(PyInit_quorant_batch|typeinfo (name )?for VectorIndex)$' <<<"$batch_exports" || true)
if [ -n "$extra" ]; then
  printf 'error: %s also exports:\n%s\n' "$batch_so" "$extra" >&2
  exit 1
fi
if nm --defined-only --demangle "$batch_so" 2>/dev/null | grep -q ' VectorIndex::'; then
  echo "error: $batch_so defines VectorIndex's members itself" >&2
  exit 1
fi
echo "batch module: exports PyInit_quorant_batch, uses quorant's VectorIndex"
