#!/usr/bin/env bash
# Prepares a fresh machine for building and testing: finds Python 3.12, creates .venv with the
# pinned packages of requirements-dev.txt, and makes sure GoogleTest (Debian's libgtest-dev) is
# installed. With --fuzz, also clang and its libFuzzer runtime for `make fuzz`. Safe to run again;
# it redoes only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python312() {
  local candidates=()
  [ -n "${QUORANT_PYTHON:-}" ] && candidates+=("$QUORANT_PYTHON")
  candidates+=(python3.12)
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/3.12.*/bin/python3.12)
  fi
  candidates+=("$HOME"/.pyenv/versions/3.12.*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12)
  local c
  for c in "${candidates[@]}"; do
    if command -v "$c" >/dev/null 2>&1 &&
       "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      command -v "$c"
      return 0
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
  py=$(find_python312) || { echo "error: Python 3.12 not found (set QUORANT_PYTHON to its path)" >&2; exit 1; }
  rm -rf .venv
  "$py" -m venv .venv
fi
# requirements-dev.txt includes requirements-test.txt: a change to either reinstalls.
if ! cat requirements-dev.txt requirements-test.txt | cmp -s - .venv/.installed 2>/dev/null; then
  .venv/bin/python -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
  cat requirements-dev.txt requirements-test.txt >.venv/.installed
fi

# Installs Debian packages when missing and we are root; otherwise says what to install.
apt_install() {
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
  else
    echo "error: missing packages; install them with: sudo apt-get install $*" >&2
    exit 1
  fi
}

if [ ! -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] && [ ! -f /usr/include/gtest/gtest.h ]; then
  apt_install libgtest-dev
fi

if [ "${1:-}" = "--fuzz" ]; then
  if ! command -v clang++ >/dev/null 2>&1 ||
     ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    apt_install clang libclang-rt-dev || apt_install clang libclang-rt-14-dev
  fi
fi
