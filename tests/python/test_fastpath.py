"""A one-dimensional float32 or float64 array given as a List[float] is copied straight from its
memory. Whichever way an argument converts, it gives the same floats, search results and errors
as the same items given one by one in a list."""
import array
import ctypes
import pickle
import warnings

import numpy as np
import pytest

import quorant

# Halfway between the largest float and 2**128: a tie, which rounds to even, that is to infinity.
HALFWAY = 3.4028235677973366e38
MAX_FLOAT = float(np.finfo(np.float32).max)
INF = float("inf")
NAN = float("nan")


def bits32(*words):
    return np.array(words, dtype=np.uint32).view(np.float32)


def bits64(*words):
    return np.array(words, dtype=np.uint64).view(np.float64)


class PlainArray(np.ndarray):
    """Keeps ndarray's item access, so its items are its buffer's values."""


class DoubledArray(np.ndarray):
    """Redefines item access: its items are not its buffer's values."""

    def __getitem__(self, i):
        return 2 * super().__getitem__(i)


class ShortArray(array.array):
    """Redefines its length: only its first item counts."""

    def __len__(self):
        return 1


def masked():
    return np.ma.array(np.array([0.0, 1.0, 2.0], np.float32), mask=[False, True, False])


# Each case: an argument and the floats it must store (each as float(float32)).
CONVERTED = [
    # Straight from memory.
    pytest.param(np.array([0.0, 3.0, -4.5, 0.1], np.float32), [0.0, 3.0, -4.5, 0.10000000149011612],
                 id="float32"),
    pytest.param(np.array([0.1, 1 / 3, -2 / 3], np.float64),
                 [0.10000000149011612, 0.3333333432674408, -0.6666666865348816],
                 id="float64-rounded"),
    pytest.param(np.array([1e-45, -1e-45, 5e-324, 1e-40]),
                 [1.401298464324817e-45, -1.401298464324817e-45, 0.0, 9.99994610111476e-41],
                 id="float64-subnormal"),
    pytest.param(np.array([np.nextafter(HALFWAY, 0), HALFWAY, -HALFWAY, 1e300, -1e300, INF]),
                 [MAX_FLOAT, INF, -INF, INF, -INF, INF], id="float64-beyond-range"),
    pytest.param(np.array([NAN, -0.0, -INF]), [NAN, -0.0, -INF], id="float64-nan-negzero"),
    pytest.param(bits32(0x7F800001, 0xFFC00123, 0x7FA00000), [NAN] * 3,
                 id="float32-signalling-nan"),
    pytest.param(bits64(0x7FF0000000000001, 0x7FF4000020000000), [NAN] * 2,
                 id="float64-signalling-nan"),
    pytest.param(np.arange(8, dtype=np.float32)[3:6], [3.0, 4.0, 5.0], id="contiguous-slice"),
    pytest.param(np.array([7.0, 8.0]).view(PlainArray), [7.0, 8.0], id="subclass-keeping-items"),
    pytest.param(memoryview(np.array([1.5, 2.5], np.float32)), [1.5, 2.5], id="memoryview-float32"),
    pytest.param(array.array("f", [0.25, -1.0]), [0.25, -1.0], id="array-f"),
    pytest.param(array.array("d", [0.1, 2.0]), [0.10000000149011612, 2.0], id="array-d"),
    pytest.param(np.array([], np.float32), [], id="empty-float32"),
    pytest.param(np.array([], np.float64), [], id="empty-float64"),
    # Item by item, as before.
    pytest.param(bytearray(b"\x01\xff"), [1.0, 255.0], id="bytearray-of-integers"),
    pytest.param(np.array([1, -2, 2**24 + 1], np.int32), [1.0, -2.0, 16777216.0], id="int32"),
    pytest.param(np.arange(6, dtype=np.float32)[::2], [0.0, 2.0, 4.0], id="strided-view"),
    pytest.param(np.array([0.1, 65504.0], np.float16), [0.0999755859375, 65504.0], id="float16"),
    pytest.param(np.array([1.5, -0.1], ">f4"), [1.5, -0.10000000149011612], id="big-endian-f4"),
    pytest.param(np.array([1.5, 1e300], ">f8"), [1.5, INF], id="big-endian-f8"),
    pytest.param((ctypes.c_float * 2)(1.5, -2.5), [1.5, -2.5], id="ctypes-little-endian-format"),
    pytest.param(memoryview(np.arange(4, dtype=np.float32))[::-1], [3.0, 2.0, 1.0, 0.0],
                 id="memoryview-reversed"),
    pytest.param(np.array([1.0, 2.0], np.float32).view(DoubledArray), [2.0, 4.0],
                 id="subclass-redefining-items"),
    pytest.param(ShortArray("f", [1.0, 2.0]), [1.0], id="subclass-redefining-len"),
    pytest.param(masked(), [0.0, NAN, 2.0], id="masked-array"),
    pytest.param(np.zeros((0, 3), np.float32), [], id="2d-without-rows"),
]


def stored(x, path):
    """What an index holds after add_vector(x): the vector read back, and the file's bytes (None
    for an empty vector, which write_fvecs does not export)."""
    idx = quorant.VectorIndex()
    idx.add_vector(x)
    vector = idx.get_vector(0)
    if not vector:
        return vector, None
    idx.write_fvecs(str(path))
    return vector, path.read_bytes()


def searched(x, dim):
    """search(x) over three fixed vectors of `dim` floats: every id with its distance."""
    idx = quorant.VectorIndex()
    for row in ([0.0] * dim, [1.0] * dim, [float(i) for i in range(dim)]):
        idx.add_vector(row)
    return idx.search(x, k=3)


@pytest.fixture(autouse=True)
def quiet_masked_items():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Warning: converting a masked element to nan")
        yield


@pytest.mark.parametrize("arg, expected", CONVERTED)
def test_converts_like_its_items_one_by_one(tmp_path, arg, expected):
    vector, file_bytes = stored(arg, tmp_path / "arg.fvecs")
    items = [arg[i] for i in range(len(arg))]  # what the item path reads
    items_vector, items_file_bytes = stored(items, tmp_path / "items.fvecs")
    # repr tells -0.0 from 0.0 and shows every NaN alike; the file shows each stored bit, so a
    # signalling NaN must come out quiet on both paths.
    assert repr(vector) == repr(expected)
    assert file_bytes == items_file_bytes
    assert repr(searched(arg, len(expected))) == repr(searched(items, len(expected)))


def test_signalling_nan_is_stored_quiet(tmp_path):
    _, file_bytes = stored(bits32(0x7F800001, 0xFFA00123), tmp_path / "snan.fvecs")
    assert np.frombuffer(file_bytes[4:], np.uint32).tolist() == [0x7FC00001, 0xFFE00123]


class BufferStr(str):
    """A str that also exports a float32 buffer."""

    def __buffer__(self, flags):
        return memoryview(np.ones(2, np.float32))


def released_view():
    view = memoryview(np.zeros(2, np.float32))
    view.release()
    return view


@pytest.mark.parametrize("arg, exc, message", [
    pytest.param(np.zeros((2, 3), np.float32), TypeError, "incompatible function arguments",
                 id="2d-float32"),
    pytest.param(np.zeros((1, 2)), TypeError, "incompatible function arguments", id="2d-float64"),
    pytest.param(np.array(1.0, np.float32), TypeError, "len\\(\\) of unsized object",
                 id="0d-array"),
    pytest.param(np.float32(1.0), TypeError, "incompatible function arguments", id="numpy-scalar"),
    pytest.param(pickle.PickleBuffer(np.ones(2, np.float32)), TypeError,
                 "incompatible function arguments", id="buffer-but-no-sequence"),
    pytest.param(memoryview(np.zeros((2, 2), np.float32)), NotImplementedError,
                 "multi-dimensional sub-views", id="2d-memoryview"),
    pytest.param(released_view(), ValueError, "released memoryview", id="released-memoryview"),
    pytest.param(np.array([1.0, "a"], object), TypeError, "incompatible function arguments",
                 id="object-array-with-str"),
    pytest.param("ab", TypeError, "incompatible function arguments", id="str"),
    pytest.param(b"\x00\x00\x80\x3f", TypeError, "incompatible function arguments", id="bytes"),
    pytest.param(BufferStr("ab"), TypeError, "incompatible function arguments",
                 id="str-exporting-floats"),
])
@pytest.mark.parametrize("method", ["add_vector", "search"])
def test_rejects_as_before(empty_index, method, arg, exc, message):
    with pytest.raises(exc, match=message):
        getattr(empty_index, method)(arg)
    with pytest.raises(IndexError):
        empty_index.get_vector(0)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_random_bit_patterns_store_like_python_floats(tmp_path, dtype):
    # Values of every magnitude around float range, then raw bit patterns: NaNs with payloads,
    # both signs of infinity and subnormals among them.
    rng = np.random.default_rng(7)
    magnitudes = rng.standard_normal(1000) * 10.0 ** rng.integers(-50, 45, 1000)
    uint = np.uint32 if dtype == np.float32 else np.uint64
    patterns = rng.integers(0, np.iinfo(uint).max, 1000, dtype=uint, endpoint=True).view(dtype)
    with np.errstate(over="ignore"):
        x = np.concatenate([magnitudes.astype(dtype), patterns])
    _, fast = stored(x, tmp_path / "fast.fvecs")
    _, slow = stored(x.tolist(), tmp_path / "slow.fvecs")
    assert fast == slow


def test_array_is_copied_not_kept(empty_index):
    x = np.array([1.0, 2.0], np.float32)
    empty_index.add_vector(x)
    x[:] = 9.0
    del x
    assert empty_index.get_vector(0) == [1.0, 2.0]


@pytest.mark.parametrize("typecode", ["f", "d", "i"])
def test_buffer_is_released_after_every_call(three_vectors, typecode):
    # An array.array refuses to grow while any view of its memory is held.
    arg = array.array(typecode, [5, 6])
    three_vectors.add_vector(arg)
    three_vectors.search(arg)
    with pytest.raises(RuntimeError, match="Vector dimension mismatch"):
        three_vectors.add_vector(arg + array.array(typecode, [7]))
    arg.append(7)
    assert three_vectors.get_vector(3) == [5.0, 6.0]
