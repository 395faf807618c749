"""What a Python user observes of the module and its class: conversions, errors, status lines
and the interpreter gate. The shown signatures and docstrings are pinned by the stubs' tests."""
import io
import subprocess
import sys

import numpy as np
import pytest

import quorant
from process_helpers import pyenv_interpreter


def test_constructor_prints_status_line(native_out):
    quorant.VectorIndex()
    assert native_out() == "VectorIndex initialised!\n"


def test_status_lines_bypass_sys_stdout(monkeypatch, native_out):
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stdout", replaced)
    quorant.VectorIndex().set_simd(True)
    assert replaced.getvalue() == ""
    assert native_out() == "VectorIndex initialised!\nSIMD: enabled\n"


def test_init_twice_makes_no_second_record(three_vectors, native_out):
    assert three_vectors.__init__() is None
    assert native_out() == ""
    assert three_vectors.get_vector(1) == [3.0, 4.0]


def test_init_with_foreign_self_is_refused():
    message = r"__init__\(self, \.\.\.\) called with invalid or missing `self` argument"
    with pytest.raises(TypeError, match=message):
        quorant.VectorIndex.__init__(object())


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        quorant.VectorIndex(3)


def test_instances_have_no_attribute_dict(empty_index):
    with pytest.raises(AttributeError):
        empty_index.extra = 1


def test_subclass_must_call_base_init():
    class Good(quorant.VectorIndex):
        def __init__(self):
            super().__init__()

    class Bad(quorant.VectorIndex):
        def __init__(self):
            pass

    g = Good()
    g.add_vector([1.0])
    assert g.get_vector(0) == [1.0]
    message = r"^quorant\.VectorIndex\.__init__\(\) must be called when overriding __init__$"
    with pytest.raises(TypeError, match=message):
        Bad()


@pytest.mark.parametrize("vec, expected", [
    pytest.param((1, 2, 3), [1.0, 2.0, 3.0], id="tuple"),
    pytest.param(range(3), [0.0, 1.0, 2.0], id="range"),
    pytest.param(bytearray(b"\x01\x02\x03"), [1.0, 2.0, 3.0], id="bytearray"),
    pytest.param([True, False, 2], [1.0, 0.0, 2.0], id="bools-and-ints"),
    pytest.param([np.float64(0.1), np.int32(2), np.float32(3.5)],
                 [float(np.float32(0.1)), 2.0, 3.5], id="numpy-scalars"),
    pytest.param([1e300, -1e300], [float("inf"), float("-inf")], id="beyond-float32"),
])
def test_add_vector_accepts(empty_index, vec, expected):
    empty_index.add_vector(vec)
    assert empty_index.get_vector(0) == expected


@pytest.mark.parametrize("call", [
    pytest.param(lambda i: i.add_vector("abc"), id="str"),
    pytest.param(lambda i: i.add_vector(b"abc"), id="bytes"),
    pytest.param(lambda i: i.add_vector([1.0, "x"]), id="list-with-str"),
    pytest.param(lambda i: i.add_vector(arg0=[1.0]), id="keyword-for-positional"),
    pytest.param(lambda i: i.add_vector(), id="missing"),
    pytest.param(lambda i: i.get_vector(1.0), id="float-id"),
    pytest.param(lambda i: i.get_vector(2**31), id="id-beyond-int32"),
    pytest.param(lambda i: i.get_vector("0"), id="str-id"),
    pytest.param(lambda i: i.set_simd("yes"), id="str-bool"),
    pytest.param(lambda i: i.set_simd([1]), id="list-bool"),
    pytest.param(lambda i: i.search([0.0, 0.0], k=1.0), id="float-k"),
])
def test_rejected_arguments_raise_type_error(three_vectors, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(three_vectors)
    assert three_vectors.get_vector(2) == [1.0, 1.0]


@pytest.mark.parametrize("bad_id", [-1, 3, 2**31 - 1, -(2**31)])
def test_get_vector_out_of_range(three_vectors, bad_id):
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        three_vectors.get_vector(bad_id)


def test_get_vector_accepts_bool_and_index_objects(three_vectors):
    assert three_vectors.get_vector(True) == [3.0, 4.0]
    assert three_vectors.get_vector(np.int64(2)) == [1.0, 1.0]


def test_fresh_index_has_no_vector_zero(empty_index):
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        empty_index.get_vector(0)


def test_dimension_mismatch_changes_nothing(three_vectors):
    with pytest.raises(RuntimeError, match=r"^Vector dimension mismatch\.$"):
        three_vectors.add_vector([1.0, 2.0, 3.0])
    with pytest.raises(IndexError):
        three_vectors.get_vector(3)


def test_empty_first_vector_fixes_dimension_zero(empty_index):
    empty_index.add_vector([])
    assert empty_index.get_vector(0) == []
    with pytest.raises(RuntimeError, match="Vector dimension mismatch."):
        empty_index.add_vector([1.0])
    empty_index.add_vector(())
    assert empty_index.get_vector(1) == []


def test_returned_list_is_a_copy(three_vectors):
    v = three_vectors.get_vector(1)
    v[0] = 99.0
    assert three_vectors.get_vector(1) == [3.0, 4.0]


@pytest.mark.parametrize("value, line", [
    pytest.param(True, "SIMD: enabled\n", id="true"),
    pytest.param(False, "SIMD: disabled\n", id="false"),
    pytest.param(None, "SIMD: disabled\n", id="none"),
    pytest.param(2, "SIMD: enabled\n", id="int"),
    pytest.param(0.0, "SIMD: disabled\n", id="float-zero"),
    pytest.param(np.float32(1.5), "SIMD: enabled\n", id="numpy-scalar"),
])
def test_set_simd_prints_every_time(empty_index, native_out, value, line):
    empty_index.set_simd(value)
    empty_index.set_simd(value)
    assert native_out() == line * 2


def _run_import(python, so_path):
    code = (
        "import importlib.machinery, importlib.util\n"
        f"loader = importlib.machinery.ExtensionFileLoader('quorant', {so_path!r})\n"
        "spec = importlib.util.spec_from_loader('quorant', loader)\n"
        "importlib.util.module_from_spec(spec)\n"
    )
    return subprocess.run([python, "-c", code], capture_output=True, text=True)


@pytest.mark.parametrize("minor", [11, 13])
def test_other_interpreters_are_refused(minor):
    python = pyenv_interpreter(minor)
    if python is None:
        pytest.skip(f"no Python 3.{minor} interpreter on this machine")
    result = _run_import(python, quorant.__file__)
    version = subprocess.run([python, "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True).stdout.strip()
    expected = ("ImportError: Python version mismatch: module was compiled for Python 3.12, "
                f"but the interpreter version is incompatible: {version}.")
    assert expected in result.stderr


def test_same_interpreter_loads_the_file():
    result = _run_import(sys.executable, quorant.__file__)
    assert result.returncode == 0, result.stderr
