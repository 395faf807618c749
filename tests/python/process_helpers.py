"""Running code in a fresh interpreter: another Python version, or a call that could crash or
hang the test run."""
import os
import subprocess
import sys
import textwrap

import pytest


def pyenv_interpreter(minor):
    """Path of a pyenv-provided python3.<minor>, or None."""
    roots = [os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv")]
    for root in filter(None, roots):
        versions = os.path.join(root, "versions")
        if not os.path.isdir(versions):
            continue
        for name in sorted(os.listdir(versions)):
            exe = os.path.join(versions, name, "bin", f"python3.{minor}")
            if name.startswith(f"3.{minor}.") and os.access(exe, os.X_OK):
                return exe
    return None


def run_isolated(code, *args, timeout=60, text=True):
    """Runs `code` in a fresh interpreter, so that a crash or a hang fails the test instead of
    ending or freezing the test run. Returns the CompletedProcess, its output as str (or bytes
    when not `text`); a run that outlives `timeout` seconds is killed and fails the test."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                              capture_output=True, text=text, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s (killed)")


def run_python(*args, cwd, timeout=600):
    """Runs `python ARGS...` in cwd with this interpreter, for tools such as mypy; a run that
    outlives `timeout` seconds is killed and fails the test."""
    try:
        return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s (killed)")
