"""Slips and deliberate misuse: writing over a mapped file, a full disk, pickling, an instance
whose __init__ never ran, paths with NUL bytes, FIFOs and devices. Each call is refused or
harmless, the process survives and no file is lost. Calls that could crash or hang the process
run in a separate interpreter with a timeout."""
import os
import stat
import subprocess

import pytest

import quorant
from file_helpers import GOOD, OTHER, VECTORS, fvecs_bytes, snapshot, write
from process_helpers import run_isolated

FVECS = fvecs_bytes(VECTORS)
WRITERS = ["write_fvecs", "save_index"]
# What each writing method writes of the `writer` fixture's index.
WRITTEN = {"write_fvecs": FVECS, "save_index": GOOD}


@pytest.fixture
def writer(tmp_path, native_out):
    """Six vectors in memory with the GOOD index loaded from a file outside tmp_path's top level,
    so that a test can list what a write leaves there."""
    (tmp_path / "in").mkdir()
    idx = quorant.VectorIndex()
    for v in VECTORS:
        idx.add_vector(v)
    idx.load_index(write(tmp_path / "in" / "good.ivf", GOOD))
    native_out()
    return idx


def leftovers(directory, *expected):
    """Names in `directory` other than `expected`: temporaries a write should not leave."""
    return sorted(set(os.listdir(directory)) - set(expected))


# Writing over a file that an index has mapped

MAPPED_SURVIVES = """
    import sys, quorant
    base, good, action = sys.argv[1:]
    mapped = quorant.VectorIndex()
    mapped.load_fvecs(base)
    mapped.load_index(good)

    def state():
        return ([mapped.get_vector(i) for i in range(6)],
                [mapped.search([x, x], k=6, nprobe=2) for x in (0.0, 5.0, 11.0)])

    before = state()
    if action == "save-own-index":
        mapped.save_index(base)
    else:
        other = quorant.VectorIndex()
        other.add_vector([7.0])
        other.write_fvecs(base)
    assert state() == before
    print("unchanged")
"""


@pytest.mark.parametrize("action, written", [
    pytest.param("save-own-index", GOOD, id="save-index-onto-own-mapping"),
    pytest.param("export-shorter", fvecs_bytes([[7.0]]), id="export-shorter-file-onto-mapping"),
])
def test_writing_over_a_mapped_file_leaves_the_mapping_whole(tmp_path, action, written):
    base = write(tmp_path / "base.fvecs", FVECS)
    good = write(tmp_path / "good.ivf", GOOD)
    result = run_isolated(MAPPED_SURVIVES, base, good, action)
    assert result.returncode == 0, result.stderr
    assert "unchanged" in result.stdout
    # The write did happen, and left nothing else behind.
    assert (tmp_path / "base.fvecs").read_bytes() == written
    assert leftovers(tmp_path, "base.fvecs", "good.ivf") == []


# Replacing a file: a full disk, permission bits, symlinks, special files

@pytest.fixture
def tiny_filesystem(tmp_path):
    """A tmpfs of 16 KiB mounted on a new directory for the test, unmounted afterwards."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tmp_path / "tiny"
    mount_point.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=16k,mode=0755", "quorant-test", str(mount_point)],
        capture_output=True, text=True, timeout=30)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True, timeout=30)


@pytest.mark.parametrize("call", WRITERS)
def test_write_failing_on_a_full_disk_keeps_the_old_file(writer, tiny_filesystem, native_out,
                                                        call):
    target = tiny_filesystem / "out"
    getattr(writer, call)(str(target))
    # 64 vectors of 256 floats, and 64 clusters over them: either file takes about 64 KiB.
    big = quorant.VectorIndex()
    for i in range(64):
        big.add_vector([float(i + j) for j in range(256)])
    big.build_index(64, epochs=0)
    native_out()
    with pytest.raises(RuntimeError) as err:
        getattr(big, call)(str(target))
    assert str(err.value) == f"Write failed: {target}"
    assert target.read_bytes() == WRITTEN[call]
    assert leftovers(tiny_filesystem, "out") == []
    assert native_out() == ""


@pytest.mark.parametrize("call", WRITERS)
@pytest.mark.parametrize("old_mode", [0o751, 0o600, None], ids=["mode-751", "mode-600", "new"])
def test_replaced_file_keeps_its_permission_bits(writer, tmp_path, call, old_mode):
    target = tmp_path / "out"
    if old_mode is None:
        umask = os.umask(0)
        os.umask(umask)
        expected = 0o666 & ~umask
    else:
        target.write_bytes(b"old")
        target.chmod(old_mode)
        expected = old_mode
    getattr(writer, call)(str(target))
    assert target.read_bytes() == WRITTEN[call]
    assert stat.S_IMODE(target.stat().st_mode) == expected
    assert leftovers(tmp_path, "in", "out") == []


@pytest.mark.parametrize("call", WRITERS)
@pytest.mark.parametrize("target_exists", [True, False], ids=["existing", "dangling"])
def test_write_through_symlinks_replaces_their_target(writer, tmp_path, call, target_exists):
    """out -> hop (relative) -> data/real (relative to hop's directory): the links stay links and
    the file at the end of them is written, also when it does not exist yet."""
    (tmp_path / "data").mkdir()
    real = tmp_path / "data" / "real"
    if target_exists:
        real.write_bytes(b"old")
    (tmp_path / "hop").symlink_to("data/real")
    (tmp_path / "out").symlink_to("hop")
    getattr(writer, call)(str(tmp_path / "out"))
    assert real.read_bytes() == WRITTEN[call]
    assert os.readlink(tmp_path / "out") == "hop"
    assert os.readlink(tmp_path / "hop") == "data/real"
    assert leftovers(tmp_path / "data", "real") == []
    assert leftovers(tmp_path, "in", "data", "hop", "out") == []


@pytest.mark.parametrize("call", WRITERS)
@pytest.mark.parametrize("name_bytes", [256, 1000])
def test_name_too_long_is_refused_before_anything_is_written(writer, tmp_path, native_out, call,
                                                            name_bytes):
    """The temporary's name is shortened to fit, so only the rename would have failed, after the
    whole file was written."""
    with pytest.raises(RuntimeError) as err:
        getattr(writer, call)(str(tmp_path / ("n" * name_bytes)))
    assert str(err.value) == "Cannot open output file."
    assert leftovers(tmp_path, "in") == []
    assert native_out() == ""


WRITE_TO_FIFO = """
    import sys, quorant
    idx = quorant.VectorIndex()
    idx.add_vector([1.0])
    try:
        idx.write_fvecs(sys.argv[1])
    except RuntimeError as e:
        print("RuntimeError:", e)
"""


def test_export_to_a_fifo_without_reader_is_refused_not_blocked(tmp_path):
    """An existing target that is not a regular file is written in place, never renamed over; a
    FIFO that nobody reads refuses at once."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    result = run_isolated(WRITE_TO_FIFO, fifo, timeout=20)
    assert result.returncode == 0, result.stderr
    assert "RuntimeError: Cannot open output file." in result.stdout
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert leftovers(tmp_path, "pipe") == []


def test_export_to_dev_stdout_on_a_pipe_writes_into_the_pipe():
    """/dev/stdout on a pipe is a link that only the kernel can follow: it is written in place."""
    result = run_isolated("""
        import quorant
        idx = quorant.VectorIndex()
        idx.add_vector([1.0, -2.0])
        idx.write_fvecs("/dev/stdout")
    """, text=False)
    assert result.returncode == 0, result.stderr
    assert fvecs_bytes([[1.0, -2.0]]) in result.stdout
    assert b"Wrote 1 vectors to /dev/stdout\n" in result.stdout


# Pickling and copying

PICKLING = """
    import copy, pickle, quorant

    class Sub(quorant.VectorIndex):
        pass

    idx = {cls}()
    idx.add_vector([1.0, 2.0])
    try:
        {call}
    except TypeError as e:
        print("TypeError:", e)
    print("still", idx.get_vector(0))
"""


@pytest.mark.parametrize("cls, name", [
    pytest.param("quorant.VectorIndex", "quorant.VectorIndex", id="VectorIndex"),
    pytest.param("Sub", "Sub", id="subclass"),
])
@pytest.mark.parametrize("call", [f"pickle.dumps(idx, {p})" for p in range(6)] + [
    "copy.copy(idx)", "copy.deepcopy(idx)", "idx.__reduce_ex__(0)", "idx.__reduce_ex__(1)",
    "idx.__reduce_ex__(4)", "idx.__reduce__()",
])
def test_pickling_and_copying_raise_type_error(cls, name, call):
    result = run_isolated(PICKLING.format(cls=cls, call=call))
    assert result.returncode == 0, result.stderr
    assert f"TypeError: cannot pickle '{name}' object" in result.stdout
    assert "still [1.0, 2.0]" in result.stdout


REDUCE_EX_AFTER = """
    import copyreg, importlib, inspect, pickle, quorant

    class Plain:
        def __init__(self):
            self.x = 1

    idx = quorant.VectorIndex()
    {setup}
    try:
        {call}
        print("no refusal")
    except TypeError as e:
        print("TypeError:", e)
    plain = pickle.loads(pickle.dumps(Plain(), 0))
    print("plain", plain.x, copyreg._reduce_ex(Plain(), 0)[0].__name__)
"""


@pytest.mark.parametrize("setup", [
    pytest.param("pass", id="as-imported"),
    pytest.param("importlib.reload(copyreg)", id="after-reload"),
    pytest.param("importlib.reload(copyreg); importlib.reload(copyreg)", id="after-two-reloads"),
    pytest.param("f = copyreg._reduce_ex.__wrapped__; copyreg._reduce_ex = lambda s, p: f(s, p)",
                 id="after-reassignment"),
])
@pytest.mark.parametrize("call", [
    pytest.param("idx.__reduce_ex__(0)", id="reduce-ex-0"),
    pytest.param("idx.__reduce_ex__(1)", id="reduce-ex-1"),
    pytest.param("copyreg._reduce_ex(proto=0, self=idx)", id="keywords"),
])
def test_protocol_0_and_1_refusal_survives_reloading_copyreg(setup, call):
    result = run_isolated(REDUCE_EX_AFTER.format(setup=setup, call=call))
    assert result.returncode == 0, result.stderr
    assert "TypeError: cannot pickle 'quorant.VectorIndex' object" in result.stdout
    assert "plain 1 _reconstructor" in result.stdout  # everything else pickles as before


def test_reduce_ex_wrapper_looks_and_pickles_like_the_function_it_wraps():
    result = run_isolated("""
        import copyreg, inspect, pickle, quorant
        wrapper = copyreg._reduce_ex
        original = wrapper.__wrapped__
        print(wrapper is not original, wrapper.__name__, wrapper.__qualname__,
              wrapper.__module__, inspect.signature(wrapper) == inspect.signature(original),
              wrapper.__doc__ == original.__doc__, pickle.loads(pickle.dumps(wrapper)) is wrapper)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "_reduce_ex", "_reduce_ex", "copyreg", "True",
                                     "True", "True"]


def test_pickling_refusal_adds_nothing_to_the_class():
    added = {"__reduce__", "__reduce_ex__", "__getstate__", "__setstate__", "__getnewargs__",
             "__getnewargs_ex__", "__copy__", "__deepcopy__", "__new__"}
    assert not added & set(vars(quorant.VectorIndex))


# An instance whose __init__ never ran

UNINITIALISED = """
    import sys, quorant
    obj = quorant.VectorIndex.__new__(quorant.VectorIndex)
    path = sys.argv[1]
    try:
        {call}
    except TypeError as e:
        print("TypeError:", e)
    obj.__init__()
    obj.add_vector([1.0])
    print("then", obj.get_vector(0))
"""


@pytest.mark.parametrize("call", [
    "obj.add_vector([1.0])", "obj.load_fvecs(path)", "obj.get_vector(0)", "obj.build_index(1)",
    "obj.write_fvecs(path)", "obj.save_index(path)", "obj.load_index(path)", "obj.set_simd(True)",
    "obj.search([1.0])",
])
def test_methods_of_an_instance_never_initialised_raise_type_error(tmp_path, call):
    path = tmp_path / "file"
    result = run_isolated(UNINITIALISED.format(call=call), path)
    assert result.returncode == 0, result.stderr
    assert ("TypeError: quorant.VectorIndex.__init__() was never called on this object"
            in result.stdout)
    assert "then [1.0]" in result.stdout  # __init__ still makes it a working index
    assert not path.exists()


# Paths with a NUL byte

@pytest.mark.parametrize("convert", [str, os.fsencode], ids=["str", "bytes"])
@pytest.mark.parametrize("call, content", [
    pytest.param("load_fvecs", fvecs_bytes([[x + 1.0, y] for x, y in VECTORS]), id="load_fvecs"),
    pytest.param("load_index", OTHER, id="load_index"),
    pytest.param("write_fvecs", None, id="write_fvecs"),
    pytest.param("save_index", None, id="save_index"),
])
def test_path_with_nul_byte_is_refused_before_any_file_is_touched(writer, tmp_path, native_out,
                                                                 convert, call, content):
    """The part before the NUL names a file that the call would happily read, or a place it could
    write; neither is touched."""
    cut = tmp_path / "target"
    if content is not None:
        cut.write_bytes(content)
    before = snapshot(writer, tmp_path)
    listing = sorted(os.listdir(tmp_path))
    native_out()
    with pytest.raises(ValueError) as err:
        getattr(writer, call)(convert(f"{cut}\0.ignored"))
    assert str(err.value) == "embedded null byte"
    assert native_out() == ""
    assert sorted(os.listdir(tmp_path)) == listing
    assert snapshot(writer, tmp_path) == before
    if content is not None:
        assert cut.read_bytes() == content


# Loading what is not a regular file

NOT_REGULAR = """
    import sys, quorant
    idx = quorant.VectorIndex()
    idx.add_vector([0.0, 0.0])
    try:
        getattr(idx, sys.argv[1])(sys.argv[2])
    except RuntimeError as e:
        print("RuntimeError:", e)
    print("still", idx.get_vector(0))
"""


@pytest.mark.parametrize("call", ["load_fvecs", "load_index"])
@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_loaders_refuse_a_fifo_or_device_without_blocking(tmp_path, call, kind):
    """A FIFO with no writer would block open() with the interpreter lock held; /dev/zero would
    read forever."""
    if kind == "fifo":
        path = tmp_path / "pipe"
        os.mkfifo(path)
    else:
        path = "/dev/zero"
    result = run_isolated(NOT_REGULAR, call, path, timeout=20)
    assert result.returncode == 0, result.stderr
    assert f"RuntimeError: Not a regular file: {path}" in result.stdout
    assert "still [0.0, 0.0]" in result.stdout
