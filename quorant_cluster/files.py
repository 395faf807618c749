"""The four file layouts the cluster tools read and write, stated once; reading them without
blocking, writing them whole or not at all, and file checksums. docs/file-formats.md describes
the layouts for users.

All integers and floats are little-endian with no padding.
  .fvecs  per record: int32 dimension d | d x float32
  .ivecs  per record: int32 length k | k x int32
  .ivf    char[4] "QRNT" | uint16 version 1 | int32 C | int32 D | C x D float32 centroids |
          C list records: int32 L | L x int32 vector ids
  .ids    per position of a cluster-ordered shard: int64 global id of the vector stored there
"""
from __future__ import annotations

import contextlib
import ctypes
import errno
import fcntl
import hashlib
import itertools
import mmap
import os
import stat
import struct
import threading
from dataclasses import dataclass
from typing import BinaryIO, Iterable, Iterator, List, Optional, Sequence

import numpy as np

IVF_MAGIC = b"QRNT"
IVF_VERSION = 1
_IVF_HEADER = struct.Struct("<4sHii")
IVF_DIMENSION_AT = 10  # byte offset of D in the header
_INT32 = np.dtype("<i4")
_FLOAT32 = np.dtype("<f4")
IDS_DTYPE = np.dtype("<i8")


class ShardFileError(RuntimeError):
    """A file that is missing, damaged or does not match what refers to it. The message is one
    line and names the file."""


# -- reading -------------------------------------------------------------------------------

def open_regular(path: str) -> int:
    """A read-only descriptor of path. Opened without blocking, since a FIFO with no writer
    would wait forever, and refused unless a regular file (a FIFO or device could block, never
    end, or read differently the second time): ShardFileError "Not a regular file: PATH". The
    OSError of a failed open passes unchanged."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ShardFileError(f"Not a regular file: {path}")
    except BaseException:
        os.close(fd)
        raise
    return fd


@contextlib.contextmanager
def reading(path: str) -> Iterator[int]:
    """open_regular(path), closed on every exit."""
    fd = open_regular(path)
    try:
        yield fd
    finally:
        os.close(fd)


def read_all(path: str) -> bytes:
    """A whole regular file."""
    with reading(path) as fd:
        size = os.fstat(fd).st_size
        parts: List[bytes] = []
        at = 0
        while True:
            part = os.pread(fd, max(size - at, 1 << 16), at)
            if not part:
                return b"".join(parts)
            parts.append(part)
            at += len(part)


@dataclass(frozen=True)
class FvecsShape:
    dimension: int
    count: int

    @property
    def record_bytes(self) -> int:
        return 4 * self.dimension + 4


def _shape_of(fd: int, path: str) -> FvecsShape:
    size = os.fstat(fd).st_size
    head = os.pread(fd, 4, 0)
    if len(head) < 4:
        raise ShardFileError(f"File too short for an .fvecs dimension field: {path}")
    dim = struct.unpack("<i", head)[0]
    if dim <= 0:
        raise ShardFileError(f"Invalid .fvecs dimension {dim} in file: {path}")
    return FvecsShape(dim, size // (4 * dim + 4))


@contextlib.contextmanager
def _reading_fvecs(path: str) -> Iterator[int]:
    try:
        with reading(path) as fd:
            yield fd
    except FileNotFoundError:
        raise ShardFileError(f"No such .fvecs file: {path}") from None
    except OSError as e:
        raise ShardFileError(f"Cannot read {path}: {e.strerror}") from None


def fvecs_shape(path: str) -> FvecsShape:
    """Dimension from the first record and count from the size (a partial last record is
    ignored), as the module's own reader takes them."""
    with _reading_fvecs(path) as fd:
        return _shape_of(fd, path)


def _map_records(fd: int, shape: FvecsShape) -> np.ndarray:
    if shape.count == 0:
        return np.empty((0, shape.dimension + 1), dtype=_FLOAT32)
    mapped = mmap.mmap(fd, shape.count * shape.record_bytes, prot=mmap.PROT_READ)
    return np.frombuffer(mapped, dtype=_FLOAT32).reshape(shape.count, shape.dimension + 1)


def map_fvecs(path: str) -> tuple[FvecsShape, np.ndarray]:
    """The shape of an .fvecs file and its whole records as a read-only (count, d + 1) float32
    map, both from one open of the file; column 0 holds the dimension fields' bits."""
    with _reading_fvecs(path) as fd:
        shape = _shape_of(fd, path)
        return shape, _map_records(fd, shape)


def map_fvecs_records(path: str, shape: FvecsShape) -> np.ndarray:
    """The whole records of a file whose shape was taken before, as map_fvecs maps them; a file
    that has changed its shape since is refused."""
    with _reading_fvecs(path) as fd:
        now = _shape_of(fd, path)
        if now.dimension != shape.dimension or now.count < shape.count:
            raise ShardFileError(f"File changed while it was being read: {path}")
        return _map_records(fd, shape)


def fvecs_records(vectors: np.ndarray) -> np.ndarray:
    """Rows of float32 vectors as .fvecs records (dimension field, then the components)."""
    vectors = np.ascontiguousarray(vectors, dtype=_FLOAT32)
    n, d = vectors.shape
    rec = np.empty((n, d + 1), dtype=_FLOAT32)
    rec[:, 0] = np.array([d], dtype=_INT32).view(_FLOAT32)[0]
    rec[:, 1:] = vectors
    return rec


def write_fvecs(path: str, vectors: np.ndarray, inputs: Iterable[str] = ()) -> "ReplacingFile":
    """Writes rows of vectors, rounded to float32, as an .fvecs file that load_fvecs maps,
    replacing path whole; returns the finished file (its size and checksum)."""
    with ReplacingFile(path, inputs) as out:
        out.write(fvecs_records(vectors))
    return out


def read_fvecs(path: str, limit: Optional[int] = None) -> np.ndarray:
    """The vectors of an .fvecs file (the first limit of them) as a float32 matrix in memory.
    Refuses a file whose records do not all carry the first record's dimension."""
    shape, records = map_fvecs(path)
    records = records[:shape.count if limit is None else max(limit, 0)]
    if (records[:, 0].view(_INT32) != shape.dimension).any():
        raise ShardFileError(f"Records of different dimensions in .fvecs file: {path}")
    return np.array(records[:, 1:], dtype=_FLOAT32, order="C")


def write_ivecs(f: "BinaryIO | ReplacingFile", rows: np.ndarray) -> None:
    """Appends rows of int32 items to an open binary file as .ivecs records."""
    rows = np.ascontiguousarray(rows, dtype=_INT32)
    n, k = rows.shape
    rec = np.empty((n, k + 1), dtype=_INT32)
    rec[:, 0] = k
    rec[:, 1:] = rows
    f.write(rec.tobytes())


def read_ivecs(path: str) -> np.ndarray:
    """An .ivecs file whose records all have the first record's length, as an int32 matrix.
    Refuses a file that is not whole records of that length."""
    data = read_all(path)
    if not data:
        return np.empty((0, 0), dtype=np.int32)
    raw = np.frombuffer(data[:len(data) - len(data) % 4], dtype=_INT32)
    k = int(raw[0]) if raw.size else -1
    if k < 0 or len(data) % (4 * (k + 1)) != 0:
        raise ShardFileError(f"Not whole .ivecs records of one length: {path}")
    rows = raw.reshape(-1, k + 1)
    if (rows[:, 0] != k).any():
        raise ShardFileError(f"Records of different lengths in .ivecs file: {path}")
    return np.ascontiguousarray(rows[:, 1:])


@dataclass
class IvfIndex:
    centroids: np.ndarray  # (C, D) float32
    lists: List[np.ndarray]  # C int32 arrays of vector ids

    @property
    def num_clusters(self) -> int:
        return len(self.lists)


def read_ivf(path: str) -> IvfIndex:
    """Parses an .ivf file the module wrote. Only files from a trusted writer are read here (the
    module's own loader validates what the shards serve)."""
    data = read_all(path)
    magic, version, c, d = _IVF_HEADER.unpack_from(data, 0)
    if magic != IVF_MAGIC or version != IVF_VERSION or c < 0 or d <= 0:
        raise ShardFileError(f"Not an index file this version writes: {path}")
    pos = _IVF_HEADER.size
    centroids = np.frombuffer(data, dtype=_FLOAT32, count=c * d, offset=pos).reshape(c, d)
    pos += 4 * c * d
    lists = []
    for _ in range(c):
        (length,) = struct.unpack_from("<i", data, pos)
        lists.append(np.frombuffer(data, dtype=_INT32, count=length, offset=pos + 4))
        pos += 4 + 4 * length
    return IvfIndex(centroids.copy(), [lst.copy() for lst in lists])


def write_ivf(path: str, centroids: np.ndarray, lists: Sequence[np.ndarray],
              inputs: Iterable[str] = ()) -> "ReplacingFile":
    """Writes an index that the module's load_index reads back, replacing path whole; returns
    the finished file (its size and checksum)."""
    centroids = np.ascontiguousarray(centroids, dtype=_FLOAT32)
    c, d = centroids.shape
    if len(lists) != c:
        raise ValueError(f"{len(lists)} lists for {c} centroids")
    with ReplacingFile(path, inputs) as out:
        out.write(_IVF_HEADER.pack(IVF_MAGIC, IVF_VERSION, c, d))
        out.write(centroids.tobytes())
        for ids in lists:
            ids = np.ascontiguousarray(ids, dtype=_INT32)
            out.write(struct.pack("<i", len(ids)))
            out.write(ids.tobytes())
    return out


def map_ids(path: str, count: int) -> np.ndarray:
    """An .ids file as a read-only int64 map of count entries; the caller has checked its size."""
    if count == 0:
        return np.empty(0, dtype=IDS_DTYPE)
    return np.memmap(path, dtype=IDS_DTYPE, mode="r", shape=(count,))


def sha256_of_fd(fd: int, chunk: int = 8 << 20) -> str:
    """Hex SHA-256 of the whole file behind fd, read from its start whatever the descriptor's
    position, in chunks so that memory stays flat whatever its size."""
    h = hashlib.sha256()
    buf = bytearray(chunk)
    view = memoryview(buf)
    at = 0
    while True:
        n = os.preadv(fd, [buf], at)
        if not n:
            return h.hexdigest()
        h.update(view[:n])
        at += n


class HashingThread:
    """sha256_of_fd(fd) on a thread of its own (hashlib and pread release the GIL on large
    buffers), so that a file can be checked while other work reads it. result() waits for the
    digest; the caller keeps fd open until then."""

    def __init__(self, fd: int) -> None:
        self._digest: Optional[str] = None
        self._error: Optional[BaseException] = None
        self._thread = threading.Thread(target=self._run, args=(fd,), daemon=True,
                                        name="quorant-sha256")
        self._thread.start()

    def _run(self, fd: int) -> None:
        try:
            self._digest = sha256_of_fd(fd)
        except BaseException as e:  # handed to result()'s caller
            self._error = e

    def result(self) -> str:
        self._thread.join()
        if self._error is not None:
            raise self._error
        assert self._digest is not None
        return self._digest


def sha256_of(path: str) -> str:
    """Hex SHA-256 of a regular file."""
    with reading(path) as fd:
        return sha256_of_fd(fd)


# -- writing -------------------------------------------------------------------------------

# Linux's sync_file_range(2): starts writing a range of a file to disk without waiting for it.
_SYNC_FILE_RANGE_WRITE = 2
_WRITEBACK_BYTES = 8 << 20  # writes at least this large start their writeback at once
try:
    _sync_file_range = ctypes.CDLL(None, use_errno=True).sync_file_range
    _sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    _sync_file_range.restype = ctypes.c_int
except (AttributeError, OSError):  # not Linux: the final sync does all the waiting
    _sync_file_range = None


def start_writeback(fd: int, offset: int, length: int) -> None:
    """Asks the kernel to start writing [offset, offset + length) of fd to disk now, so that a
    later fdatasync waits only for what is still in flight. Advisory: failures are ignored (the
    final sync reports real write errors)."""
    if _sync_file_range is not None:
        _sync_file_range(fd, offset, length, _SYNC_FILE_RANGE_WRITE)

# Long enough to recognise the target in a listing, short enough that a temporary's name stays
# within the usual 255-byte limit.
_TEMP_BASE_CHARS = 200
_temp_counter = itertools.count()


def _umask() -> int:
    """The process's umask, read without setting it (setting it, even for a moment, would change
    the mode of files other threads create). Where /proc cannot tell, no access for others."""
    with contextlib.suppress(OSError, ValueError):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    return 0o077


def refuse_output_onto_inputs(output: str, inputs: Iterable[str]) -> None:
    """ShardFileError when output names the same file as one of the inputs (through symlinks
    and hard links alike), so that a command can refuse before it writes anything. An input
    that cannot be found is not compared."""
    try:
        out = os.stat(output)
    except OSError:
        return  # not there yet: no input can be it
    for path in inputs:
        with contextlib.suppress(OSError):
            st = os.stat(path)
            if (st.st_dev, st.st_ino) == (out.st_dev, out.st_ino):
                raise ShardFileError(f"The output {output} is the input {path}; nothing was "
                                     f"written.")


def _temp_prefix(base: str) -> str:
    return f".{base[:_TEMP_BASE_CHARS]}."


def temporaries_of(directory: str, name: str) -> List[str]:
    """The paths of ReplacingFile temporaries for directory/name left by any process: a writer
    killed mid-file (a force-cancelled Ray task) cannot remove its own."""
    prefix = _temp_prefix(name)
    try:
        entries = os.listdir(directory)
    except OSError:
        return []
    return [os.path.join(directory, e) for e in entries
            if e.startswith(prefix) and e.endswith(".tmp")]


class ReplacingFile:
    """Writes a file whole or not at all. Bytes go to a temporary beside the target (named
    .NAME.PID.N.tmp, mode 0600 until it is complete, so nobody the target would not admit reads
    it meanwhile), hashed as they pass; commit() gives it the target's permission bits (0666
    less the umask for a new file) and renames it over the target. Whatever has the old file
    open or mapped keeps reading the old file. A symlink is followed to the file it names, which
    is what gets replaced; an existing target that is not a regular file (/dev/null, a FIFO) is
    written in place. A target that is one of `inputs`, or whose name is too long, is refused
    before anything is created.

    As a context manager it commits when the block ends without an error and removes the
    temporary otherwise; finish() completes the file without renaming it, so that several files
    can be written and then made current together."""

    def __init__(self, path: str, inputs: Iterable[str] = ()) -> None:
        self.path = path
        self.size = 0
        self._hash = hashlib.sha256()
        self._temp: Optional[str] = None
        self._file: Optional[BinaryIO] = None
        self._committed = False
        if not path:
            raise ShardFileError("Cannot write a file with an empty name.")
        refuse_output_onto_inputs(path, inputs)
        try:
            st: Optional[os.stat_result] = os.stat(path)
        except FileNotFoundError:
            st = None
        except OSError as e:
            raise ShardFileError(f"Cannot write {path}: {e.strerror}") from None
        if st is not None and not stat.S_ISREG(st.st_mode):
            self._open_in_place()
            return
        self.target = os.path.realpath(path)
        directory, base = os.path.split(self.target)
        try:
            name_max = os.pathconf(directory, "PC_NAME_MAX")
        except OSError as e:
            raise ShardFileError(f"Cannot write {path}: {e.strerror}") from None
        if len(os.fsencode(base)) > name_max:
            raise ShardFileError(f"File name too long (more than {name_max} bytes): {path}")
        if st is not None and not os.access(self.target, os.W_OK, effective_ids=True):
            raise ShardFileError(f"Cannot write {path}: permission denied")
        self._mode = stat.S_IMODE(st.st_mode) if st is not None else 0o666 & ~_umask()
        while True:
            temp = os.path.join(directory, f"{_temp_prefix(base)}{os.getpid()}."
                                           f"{next(_temp_counter)}.tmp")
            try:
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
                break
            except FileExistsError:
                continue  # left by an earlier process with this pid
            except OSError as e:
                raise ShardFileError(f"Cannot write {path}: {e.strerror}") from None
        self._temp = temp
        if st is not None:
            # Only root can give a file away: the owner is kept where possible, the bits always.
            with contextlib.suppress(OSError):
                os.fchown(fd, st.st_uid, st.st_gid)
        self._file = os.fdopen(fd, "wb")

    def _open_in_place(self) -> None:
        # O_NONBLOCK makes a FIFO without a reader fail here rather than wait; writes then block.
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            raise ShardFileError(f"Cannot write {self.path}: {e.strerror}") from None
        os.set_blocking(fd, True)
        self.target = self.path
        self._file = os.fdopen(fd, "wb")

    @property
    def sha256(self) -> str:
        """Hex SHA-256 of what has been written."""
        return self._hash.hexdigest()

    def write(self, data) -> None:
        if self._file is None:
            raise ValueError(f"{self.path} is already finished")
        view = memoryview(data).cast("B")
        try:
            self._file.write(view)
            if self._temp is not None and len(view) >= _WRITEBACK_BYTES:
                # The disk works on this block while the next one is made, not all at the end.
                self._file.flush()
                start_writeback(self._file.fileno(), self.size, len(view))
        except OSError as e:
            raise ShardFileError(f"Write failed: {self.path}: {e.strerror}") from None
        self._hash.update(view)
        self.size += len(view)

    def finish(self) -> None:
        """Completes the file: flushed, synced (a full disk or a network file system may report
        errors only then) and given its final permission bits; not yet renamed."""
        if self._file is None:
            return
        f, self._file = self._file, None
        try:
            f.flush()
            if self._temp is not None:
                os.fdatasync(f.fileno())
                os.fchmod(f.fileno(), self._mode)
        except OSError as e:
            raise ShardFileError(f"Write failed: {self.path}: {e.strerror}") from None
        finally:
            with contextlib.suppress(OSError):
                f.close()

    def commit(self) -> None:
        """Finishes the file and renames it over the target."""
        self.finish()
        if self._temp is None or self._committed:
            return
        try:
            os.rename(self._temp, self.target)
        except OSError as e:
            raise ShardFileError(f"Write failed: {self.path}: {e.strerror}") from None
        self._committed = True

    def discard(self) -> None:
        """Removes the temporary unless it has been committed; the target stays as it was."""
        if self._file is not None:
            f, self._file = self._file, None
            with contextlib.suppress(OSError):
                f.close()
        if self._temp is not None and not self._committed:
            with contextlib.suppress(OSError):
                os.unlink(self._temp)
            self._temp = None

    def __enter__(self) -> "ReplacingFile":
        return self

    def __exit__(self, exc_type, *exc) -> None:
        if exc_type is None:
            try:
                self.commit()
            finally:
                self.discard()
        else:
            self.discard()


@contextlib.contextmanager
def folder_lock(directory: str) -> Iterator[None]:
    """Holds an exclusive lock on a folder for the block, so that two commands never rewrite
    the same shard folder at once; a second one is refused at once rather than kept waiting."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise ShardFileError(f"Cannot open the folder {directory}: {e.strerror}") from None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise ShardFileError(f"Another command is writing the shards in {directory}; "
                                     f"nothing was written.") from None
            raise
        yield
    finally:
        os.close(fd)  # releases the lock
