"""The documentation's code blocks, and running them as a user would."""
import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^```(\w+)\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def fenced(doc, lang, containing=""):
    """The fenced blocks of lang in doc (a path in the checkout), in order, that contain the
    given text. Skips the test where the docs are not beside the tests."""
    path = CHECKOUT / doc
    if not path.exists():
        pytest.skip(f"{doc} is not beside the tests")
    return [body for tag, body in FENCE.findall(path.read_text())
            if tag == lang and containing in body]


def user_env(**extra):
    """This environment with this interpreter's scripts first on PATH, as in an activated
    venv."""
    path = f"{os.path.dirname(sys.executable)}:{os.environ['PATH']}"
    return {**os.environ, "PATH": path, **extra}


def run_in(folder, argv, timeout, env=None):
    """argv in folder (with user_env() unless env is given); its output. A run that fails or
    outlives timeout seconds fails the test; a late one is killed with its process group."""
    with subprocess.Popen(argv, cwd=folder, env=env or user_env(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, start_new_session=True) as p:
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)  # the run's own group only
            p.communicate(timeout=30)
            pytest.fail(f"{argv[:2]} still running after {timeout} s (killed)")
    assert p.returncode == 0, out
    return out
