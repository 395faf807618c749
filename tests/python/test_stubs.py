"""The installed type stubs agree with the module: each stub renders the signature and docstring
the module shows, stubtest finds nothing missing or extra, and mypy finds the stubs and holds
callers to them."""
import ast
import re
from pathlib import Path

import pytest

from process_helpers import run_python
import quorant

SITE = Path(quorant.__file__).parent
BESIDE_MODULE = SITE / "quorant.pyi"
STUB_PACKAGE = SITE / "quorant-stubs" / "__init__.pyi"


def stub_tree():
    return ast.parse(BESIDE_MODULE.read_text())


def stub_methods():
    tree = stub_tree()
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "VectorIndex"]
    return [n for n in cls.body if isinstance(n, ast.FunctionDef)]


def shown_doc(fn):
    """The __doc__ the module would show for this stub: its signature as the binding library
    renders it (positional-only parameters carry their shown names), then its docstring."""
    args = fn.args
    params = args.posonlyargs + args.args
    defaults = [None] * (len(params) - len(args.defaults)) + args.defaults
    parts = ["self: quorant.VectorIndex"]
    for param, default in zip(params[1:], defaults[1:]):
        part = f"{param.arg}: {ast.unparse(param.annotation)}"
        if default is not None:
            part += f" = {ast.literal_eval(default)!r}"
        parts.append(part)
    doc = f"{fn.name}({', '.join(parts)}) -> {ast.unparse(fn.returns)}\n"
    docstring = ast.get_docstring(fn, clean=False)
    return doc + (f"\n{docstring}\n" if docstring else "")


def test_both_installed_stubs_are_the_same_file():
    assert STUB_PACKAGE.read_bytes() == BESIDE_MODULE.read_bytes()


def test_stub_module_docstring():
    assert ast.get_docstring(stub_tree(), clean=False) == quorant.__doc__


def test_stub_methods_in_registration_order():
    # Private names (the binding library's _pybind11_conduit_v1_) are no part of the interface.
    runtime = [name for name, value in vars(quorant.VectorIndex).items()
               if type(value).__name__ == "instancemethod" and not re.match(r"_[^_]", name)]
    assert [fn.name for fn in stub_methods()] == runtime


@pytest.mark.parametrize("fn", stub_methods(), ids=lambda fn: fn.name)
def test_stub_renders_the_shown_signature_and_docstring(fn):
    assert shown_doc(fn) == getattr(quorant.VectorIndex, fn.name).__doc__
    # Unnamed parameters take no keywords; named ones take both.
    args = fn.args
    assert all(re.fullmatch(r"arg\d+", p.arg) for p in args.posonlyargs[1:])
    assert not any(re.fullmatch(r"arg\d+", p.arg) for p in args.args[1:])
    assert not (args.vararg or args.kwarg or args.kwonlyargs)


def test_stubtest_finds_no_difference(tmp_path):
    result = run_python("-m", "mypy.stubtest", "quorant", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


USER_CODE = """\
import quorant

idx = quorant.VectorIndex()
idx.add_vector([1.0, 2.0])
idx.add_vector(["1.0", "2.0"])  # E: not floats
idx.add_vector(arg0=[1.0, 2.0])  # E: positional only
hits: list[tuple[int, float]] = idx.search(query=[1.0, 2.0], k=2, metric="cos")
idx.build_index(4, epochs="10")  # E: not an int
vector: list[float] = idx.get_vector(0)
idx.set_simd(True)
name: str = idx.save_index("a.ivf")  # E: returns None
quorant.VectorIndex(3)  # E: no arguments
"""


def test_mypy_holds_callers_to_the_stubs(tmp_path):
    (tmp_path / "user.py").write_text(USER_CODE)
    result = run_python("-m", "mypy", "--no-incremental", "--strict", "user.py", cwd=tmp_path)
    flagged = {int(line) for line in re.findall(r"^user\.py:(\d+): error:", result.stdout, re.M)}
    expected = {i for i, text in enumerate(USER_CODE.splitlines(), 1) if "# E:" in text}
    assert flagged == expected, result.stdout
