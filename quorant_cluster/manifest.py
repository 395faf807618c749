"""The manifest: one JSON file naming every shard's files with their sizes and checksums, so
that a shard can never serve the wrong or a damaged file. A manifest is checked whole before
anything uses it: every field's type and range, ids that follow on from shard to shard, sizes
that fit the counts, and no file named twice."""
from __future__ import annotations

import contextlib
import json
import os
import re
import struct
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, Iterable, Iterator, List, Optional

from quorant_cluster import files
from quorant_cluster.files import IDS_DTYPE, ReplacingFile, ShardFileError
from quorant_cluster.util import one_line

MANIFEST_VERSION = 1
# Shards of whole lists are written as version 2, which a reader of version 1 refuses rather than
# serve them as id ranges.
LISTS_VERSION = 2
# Shards with compact codes, of either layout (named), are written as version 3; manifests
# without codes keep the version they have always had, so older readers still read them.
CODES_VERSION = 3
# How vectors are spread over shards: consecutive id ranges, or whole inverted lists.
LAYOUTS = ("ids", "lists")
# The batch module's code families.
CODE_FAMILIES = ("pq4", "rabitq")
MANIFEST_NAME = "manifest.json"
# What one shard's module can hold: its ids and dimension are 32-bit.
_INT32_MAX = 2**31 - 1
_INT64_MAX = 2**63 - 1
_SHA256 = re.compile(r"[0-9a-f]{64}")


class ManifestError(ValueError):
    """A manifest that cannot be read or contradicts itself or its files; one line naming the
    manifest or the file."""


@dataclass(frozen=True)
class FileEntry:
    """A file beside the manifest. Only a plain file name is accepted, so a manifest can never
    steer a shard to a path outside its own folder."""

    name: str
    size: int
    sha256: str

    @classmethod
    def of(cls, path: str) -> "FileEntry":
        """The entry of a file as it is now: size and checksum through one open."""
        with files.reading(path) as fd:
            return cls(os.path.basename(path), os.fstat(fd).st_size, files.sha256_of_fd(fd))

    @classmethod
    def written(cls, out: ReplacingFile) -> "FileEntry":
        """The entry of a file just written, from the size and checksum taken while writing."""
        return cls(os.path.basename(out.path), out.size, out.sha256)

    def verify(self, directory: str) -> str:
        """The file's path once its size and checksum match; ShardFileError naming it if not."""
        return self.verify_at(os.path.join(directory, self.name))

    def verify_at(self, path: str) -> str:
        with self.verified_at(path):
            pass
        return path

    @contextlib.contextmanager
    def verified(self, directory: str, dimension: Optional[int] = None,
                 dimension_at: int = 0, alongside: bool = False) -> Iterator[str]:
        """See verified_at; the file is the one beside the manifest."""
        with self.verified_at(os.path.join(directory, self.name), dimension,
                              dimension_at, alongside) as path:
            yield path

    @contextlib.contextmanager
    def verified_at(self, path: str, dimension: Optional[int] = None,
                    dimension_at: int = 0, alongside: bool = False) -> Iterator[str]:
        """Opens the file once and yields a path to that open file (/proc/self/fd/N): what the
        block maps or loads through it is that file, even if another is renamed over path
        meanwhile. Before the block: a regular file of the manifest's size whose int32 at
        dimension_at (when dimension is given) is the manifest's dimension. After the block, the
        same open file is hashed, so the bytes the block took are the bytes checked; a block
        that fails on a file that does not match is reported as the mismatch. With alongside,
        the hashing runs on a second thread while the block runs and the check still comes when
        the block ends: whatever the block makes from the file must not be used before then.
        Errors are one line naming path, never the /proc name."""
        try:
            fd = files.open_regular(path)
        except FileNotFoundError:
            raise ShardFileError(f"Shard file is missing: {path}") from None
        except OSError as e:
            raise ShardFileError(f"Cannot read shard file {path}: {e.strerror}") from None
        proc_path = f"/proc/self/fd/{fd}"
        try:
            size = os.fstat(fd).st_size
            if size != self.size:
                raise ShardFileError(f"Shard file has {size} bytes, the manifest says "
                                     f"{self.size}: {path}")
            if dimension is not None:
                _check_dimension(fd, path, dimension, dimension_at)
            mismatch = ShardFileError(f"Shard file does not match its checksum: {path}")
            hashing = files.HashingThread(fd) if alongside else None

            def digest() -> str:
                return hashing.result() if hashing else files.sha256_of_fd(fd)

            try:
                yield proc_path
            except Exception as e:
                # A damaged file is reported as such, not as whatever the loader made of it.
                if digest() != self.sha256:
                    raise mismatch from None
                if proc_path in str(e):
                    _reraise_naming(e, proc_path, path)
                raise
            finally:
                if hashing:  # the thread reads fd: it is closed only after the thread ends
                    with contextlib.suppress(Exception):
                        hashing.result()
            if digest() != self.sha256:
                raise mismatch
        finally:
            os.close(fd)


def _check_dimension(fd: int, path: str, dimension: int, at: int) -> None:
    head = os.pread(fd, 4, at)
    found = struct.unpack("<i", head)[0] if len(head) == 4 else None
    if found != dimension:
        raise ManifestError(f"The manifest gives dimension {dimension}, but {path} holds vectors "
                            f"of dimension {found}.")


def _reraise_naming(e: Exception, proc_path: str, path: str) -> None:
    """Raises e again with path in place of the /proc name of its open file, where e's type can
    be made from a message alone."""
    try:
        renamed = type(e)(str(e).replace(proc_path, path))
    except Exception:
        return
    raise renamed from None


@dataclass(frozen=True)
class Shard:
    # Global id of the shard's first vector; with the lists layout, the shard's first position
    # in the shards' vectors taken in order.
    offset: int
    count: int
    vectors: FileEntry
    index: Optional[FileEntry] = None
    # In cluster order only: the global id of the vector at each position of the shard's file.
    ids: Optional[FileEntry] = None
    # The lists layout only: the global lists the shard holds, ascending (its .ivf holds their
    # centroids and lists in that order).
    lists: Optional[List[int]] = None
    # With codes: the compact codes of the shard's lists, encoded from its .ivf and vectors.
    codes: Optional[FileEntry] = None

    @property
    def dimension(self) -> int:
        """The dimension the shard's .fvecs entry implies (its size fits its count)."""
        return (self.vectors.size // self.count - 4) // 4

    def files(self) -> List[FileEntry]:
        return [f for f in (self.vectors, self.index, self.ids, self.codes) if f is not None]


@dataclass(frozen=True)
class IndexInfo:
    clusters: int
    epochs: int
    metric: str
    simd: bool
    trained_on: int  # vectors K-Means saw: all of them, or a sample


@dataclass(frozen=True)
class CodesInfo:
    """How every shard's codes were encoded (quorant_batch.encode's parameters; the metric is
    the index's)."""
    family: str
    sub_dim: int
    seed: int


@dataclass
class Manifest:
    dimension: int
    count: int
    shards: List[Shard]
    source: Optional[FileEntry] = None
    source_path: Optional[str] = None
    index: Optional[IndexInfo] = None
    layout: str = "ids"
    codes: Optional[CodesInfo] = None
    directory: str = field(default=".", compare=False)

    @property
    def trained(self) -> bool:
        return self.index is not None

    @property
    def cluster_ordered(self) -> bool:
        """Whether every shard's vectors are stored list by list, with an id map."""
        return self.shards[0].ids is not None

    @property
    def list_owner(self) -> List[int]:
        """With the lists layout, the shard holding each global list."""
        owner = [0] * (self.index.clusters if self.index else 0)
        for s, shard in enumerate(self.shards):
            for c in shard.lists or ():
                owner[c] = s
        return owner

    def shard_of(self, global_id: int) -> int:
        """The shard holding a global id (the ids layout); out-of-range ids go to the nearest end
        shard."""
        lo, hi = 0, len(self.shards) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self.shards[mid].offset <= global_id:
                lo = mid
            else:
                hi = mid - 1
        return lo

    def file_paths(self) -> List[str]:
        """Every file the manifest names, its own source included."""
        paths = [os.path.join(self.directory, f.name) for s in self.shards for f in s.files()]
        return paths + ([self.source_path] if self.source_path else [])

    def to_json(self) -> str:
        body = asdict(self)
        del body["directory"]
        version = MANIFEST_VERSION
        for shard in body["shards"]:
            for key in ("lists", "codes"):
                if shard[key] is None:
                    del shard[key]
        if self.codes is not None:
            version = CODES_VERSION
        else:  # the text versions 1 and 2 have always had
            del body["codes"]
            if self.layout == "ids":
                del body["layout"]
            else:
                version = LISTS_VERSION
        return json.dumps({"version": version, **body}, indent=1) + "\n"

    def save(self, path: str, inputs: Iterable[str] = ()) -> None:
        """Replaces path whole (by rename), once the text to be written passes every check that
        load makes of it; else ManifestError naming path, and the file stays as it was."""
        try:
            text = self.to_json()
            self._parse(json.loads(text, parse_constant=_refuse_constant), self.directory)._check()
        except (ValueError, TypeError, RecursionError) as e:
            raise ManifestError(f"Refusing to write an invalid manifest {path}: "
                                f"{one_line(e)}") from None
        with ReplacingFile(path, inputs) as out:
            out.write(text.encode())

    @classmethod
    def load(cls, path: str) -> "Manifest":
        try:
            text = files.read_all(path)
        except FileNotFoundError:
            raise ManifestError(f"No such manifest: {path}") from None
        except ShardFileError as e:
            raise ManifestError(f"Cannot read manifest {path}: {e}") from None
        except OSError as e:
            raise ManifestError(f"Cannot read manifest {path}: {e.strerror}") from None
        try:
            body = json.loads(text, parse_constant=_refuse_constant)
            m = cls._parse(body, os.path.dirname(os.path.abspath(path)))
            m._check()
        except (ValueError, RecursionError) as e:
            raise ManifestError(f"Invalid manifest {path}: {one_line(e)}") from None
        m._check_local_files()
        return m

    def _check_local_files(self) -> None:
        """The dimension against the first record of every shard file found here (a client need
        not hold the files; each shard checks its own again as it loads them)."""
        for s in self.shards:
            for entry, at in ((s.vectors, 0), (s.index, files.IVF_DIMENSION_AT)):
                if entry is None:
                    continue
                path = os.path.join(self.directory, entry.name)
                try:
                    with files.reading(path) as fd:
                        _check_dimension(fd, path, self.dimension, at)
                except (OSError, ShardFileError):
                    continue  # missing or unreadable here: the shard reports it

    @classmethod
    def _parse(cls, body: Any, directory: str) -> "Manifest":
        body = _object(body, "the manifest")
        version = _int(body, "version", 0, _INT32_MAX)
        if version not in (MANIFEST_VERSION, LISTS_VERSION, CODES_VERSION):
            raise ValueError(f"unsupported version {version}")
        codes = None
        if version == CODES_VERSION:
            layout = _str(body, "layout")
            if layout not in LAYOUTS:
                raise ValueError(f"no layout {_show(layout)}")
            info = _object(_field(body, "codes"), "'codes'")
            codes = CodesInfo(family=_str(info, "family"),
                              sub_dim=_int(info, "sub_dim", 0, _INT32_MAX),
                              seed=_int(info, "seed", 0, 2**64 - 1))
            if codes.family not in CODE_FAMILIES:
                raise ValueError(f"no code family {_show(codes.family)}")
        else:
            layout = "lists" if version == LISTS_VERSION else "ids"
            if body.get("layout", "ids") != layout:
                raise ValueError(f"version {version} has no layout {_show(body.get('layout'))}")
            if body.get("codes") is not None:
                raise ValueError(f"version {version} has no codes")
        shards = body.get("shards")
        if not isinstance(shards, list):
            raise ValueError(f"'shards' must be a list, not {_kind(shards)}")
        index = None
        if body.get("index") is not None:
            info = _object(body["index"], "'index'")
            index = IndexInfo(clusters=_int(info, "clusters", 1, _INT32_MAX),
                              epochs=_int(info, "epochs", 0, _INT32_MAX),
                              metric=_str(info, "metric"),
                              simd=_bool(info, "simd"),
                              trained_on=_int(info, "trained_on", 1, _INT64_MAX))
        source_path = body.get("source_path")
        if source_path is not None and (not isinstance(source_path, str) or not source_path
                                        or "\0" in source_path):
            raise ValueError(f"'source_path' must be a path, not {_show(source_path)}")
        return cls(
            dimension=_int(body, "dimension", 1, _INT32_MAX),
            count=_int(body, "count", 1, _INT64_MAX),
            shards=[_shard(_object(s, f"shard {i}")) for i, s in enumerate(shards)],
            source=_file_entry(body["source"]) if body.get("source") is not None else None,
            source_path=source_path,
            index=index,
            layout=layout,
            codes=codes,
            directory=directory,
        )

    def _check(self) -> None:
        if not self.shards:
            raise ValueError("no shards")
        expected = 0
        names: Dict[str, str] = {}
        for s in self.shards:
            if s.offset != expected:
                raise ValueError(f"shard at offset {s.offset} does not follow id {expected}")
            if s.vectors.size != s.count * (4 * self.dimension + 4):
                raise ValueError(f"{s.vectors.name} cannot hold {s.count} vectors of dimension "
                                 f"{self.dimension}")
            if (s.index is None) != (self.index is None):
                raise ValueError(f"{s.vectors.name} and the index disagree on training")
            if (s.ids is None) != (self.shards[0].ids is None) or (s.ids and not s.index):
                raise ValueError(f"{s.vectors.name}: cluster order needs an id map for every "
                                 f"trained shard")
            if s.ids and s.ids.size != s.count * IDS_DTYPE.itemsize:
                raise ValueError(f"{s.ids.name} cannot map {s.count} vectors")
            for f in s.files():
                if f.name in names or f.name == MANIFEST_NAME:
                    raise ValueError(f"{f.name} is named twice")
                names[f.name] = f.name
            if (s.codes is None) != (self.codes is None) or (s.codes and not s.index):
                raise ValueError(f"{s.vectors.name}: codes need a trained index, and every "
                                 f"shard its codes")
            if (s.lists is not None) != (self.layout == "lists"):
                raise ValueError(f"{s.vectors.name}: lists are named by the lists layout only")
            expected += s.count
        if expected != self.count:
            raise ValueError(f"shards hold {expected} vectors, not {self.count}")
        if self.layout == "lists":
            self._check_lists()

    def _check_lists(self) -> None:
        """Whole lists on shards: trained, in cluster order, and every list on one shard."""
        if self.index is None or self.shards[0].ids is None:
            raise ValueError("the lists layout needs trained shards in cluster order")
        held = sorted(c for s in self.shards for c in s.lists or ())
        if held != list(range(self.index.clusters)):
            raise ValueError(f"the shards' lists are not each of the {self.index.clusters} "
                             f"lists once")
        for s in self.shards:
            if s.lists != sorted(s.lists or ()):
                raise ValueError(f"{s.vectors.name}: its lists are not in ascending order")


def _shard(body: Dict[str, Any]) -> Shard:
    return Shard(offset=_int(body, "offset", 0, _INT64_MAX),
                 count=_int(body, "count", 1, _INT32_MAX),
                 vectors=_file_entry(body.get("vectors")),
                 index=_file_entry(body["index"]) if body.get("index") is not None else None,
                 ids=_file_entry(body["ids"]) if body.get("ids") is not None else None,
                 lists=_lists(body["lists"]) if body.get("lists") is not None else None,
                 codes=_file_entry(body["codes"]) if body.get("codes") is not None else None)


def _lists(value: Any) -> List[int]:
    if not isinstance(value, list) or not all(type(c) is int and 0 <= c <= _INT32_MAX
                                              for c in value):
        raise ValueError(f"'lists' must be a list of list numbers, not {_show(value)}")
    return value


def _file_entry(body: Any) -> FileEntry:
    body = _object(body, "a file entry")
    entry = FileEntry(_str(body, "name"), _int(body, "size", 0, _INT64_MAX), _str(body, "sha256"))
    name = entry.name
    if not name or name in (".", "..") or "/" in name or "\\" in name or "\0" in name:
        raise ValueError(f"file name {_show(name)} is not a plain name beside the manifest")
    if not _SHA256.fullmatch(entry.sha256):
        raise ValueError(f"{name}: {_show(entry.sha256)} is not a SHA-256 in hex")
    return entry


def _object(value: Any, what: str) -> Dict[str, Any]:
    if not isinstance(value, dict):
        raise ValueError(f"{what} must be a JSON object, not {_kind(value)}")
    return value


def _field(body: Dict[str, Any], key: str) -> Any:
    if key not in body:
        raise ValueError(f"missing key {key!r}")
    return body[key]


def _int(body: Dict[str, Any], key: str, low: int, high: int) -> int:
    value = _field(body, key)
    if type(value) is not int:  # neither a bool nor a float such as 1e400
        raise ValueError(f"{key!r} must be an integer, not {_show(value)}")
    if not low <= value <= high:
        raise ValueError(f"{key!r} is {_show(value)}, outside [{low}, {high}]")
    return value


def _str(body: Dict[str, Any], key: str) -> str:
    value = _field(body, key)
    if not isinstance(value, str):
        raise ValueError(f"{key!r} must be a string, not {_show(value)}")
    return value


def _bool(body: Dict[str, Any], key: str) -> bool:
    value = _field(body, key)
    if not isinstance(value, bool):
        raise ValueError(f"{key!r} must be true or false, not {_show(value)}")
    return value


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a number a manifest holds")


def _kind(value: Any) -> str:
    return {dict: "an object", list: "a list", str: "a string", bool: "a boolean",
            int: "an integer", float: "a number", type(None): "null"}.get(type(value),
                                                                          type(value).__name__)


def _show(value: Any, limit: int = 40) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[:limit - 3] + "..."
