"""The batch module's installed stubs agree with it: the same functions in the same order, the
same parameters and defaults, the same docstrings; stubtest finds no difference and mypy holds
callers to them."""
import ast
import re
from pathlib import Path

import pytest

from process_helpers import run_python
import quorant_batch

SITE = Path(quorant_batch.__file__).parent
BESIDE_MODULE = SITE / "quorant_batch.pyi"
STUB_PACKAGE = SITE / "quorant_batch-stubs" / "__init__.pyi"


def stub_functions():
    tree = ast.parse(BESIDE_MODULE.read_text())
    return [n for n in tree.body if isinstance(n, ast.FunctionDef)]


def shown_parameters(doc):
    """(name, default repr or None) of each parameter in a signature the module shows."""
    inside = re.match(r"\w+\((.*)\) -> ", doc.splitlines()[0]).group(1)
    params = re.findall(r"(\w+): (?:[^,\[]|\[[^\]]*\])+?(?: = ([^,]+))?(?:, |$)", inside)
    return [(name, default or None) for name, default in params]


def test_both_installed_stubs_are_the_same_file():
    assert STUB_PACKAGE.read_bytes() == BESIDE_MODULE.read_bytes()


def test_stub_functions_in_registration_order():
    runtime = [name for name, value in vars(quorant_batch).items()
               if type(value).__name__ == "builtin_function_or_method" and not name.startswith("_")]
    assert [fn.name for fn in stub_functions()] == runtime


@pytest.mark.parametrize("fn", stub_functions(), ids=lambda fn: fn.name)
def test_stub_parameters_defaults_and_docstring(fn):
    doc = getattr(quorant_batch, fn.name).__doc__
    args = fn.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + [
        repr(ast.literal_eval(d)) for d in args.defaults]
    assert shown_parameters(doc) == [(a.arg, d) for a, d in zip(args.args, defaults)]
    assert doc.split("\n", 2)[2] == ast.get_docstring(fn, clean=False) + "\n"


def test_stubtest_finds_no_difference(tmp_path):
    result = run_python("-m", "mypy.stubtest", "quorant_batch", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


USER_CODE = """\
import numpy as np
import numpy.typing as npt
import quorant
import quorant_batch

idx = quorant.VectorIndex()
quorant_batch.add(idx, np.zeros((2, 4), np.float32))
ids, dists = quorant_batch.search(idx, [[1.0, 2.0, 3.0, 4.0]], k=2, threads=2)
first: np.int64 = ids[0, 0]
quorant_batch.search(idx, np.zeros((1, 4)), k="2")  # E: not an int
quorant_batch.search(np.zeros((1, 4)), np.zeros((1, 4)))  # E: not an index
clusters = quorant_batch.assign(np.zeros((3, 4)), np.zeros((5, 4)), metric="cos")
quorant_batch.assign(idx, np.zeros((5, 4)), threads=None)
lists: list[npt.NDArray[np.int32]] = quorant_batch.lists(idx)
name: str = quorant_batch.centroids(idx)  # E: an array
"""


def test_mypy_holds_callers_to_the_stubs(tmp_path):
    (tmp_path / "user.py").write_text(USER_CODE)
    result = run_python("-m", "mypy", "--no-incremental", "--strict", "user.py", cwd=tmp_path)
    flagged = {int(line) for line in re.findall(r"^user\.py:(\d+): error:", result.stdout, re.M)}
    expected = {i for i, text in enumerate(USER_CODE.splitlines(), 1) if "# E:" in text}
    assert flagged == expected, result.stdout
