"""The manifest: one JSON file naming every shard's files with their sizes and checksums, so
that a shard can never serve the wrong or a damaged file."""
from __future__ import annotations

import json
import os
from dataclasses import asdict, dataclass, field
from typing import List, Optional

from quorant_cluster.files import ShardFileError, sha256_of
from quorant_cluster.util import one_line

MANIFEST_VERSION = 1
MANIFEST_NAME = "manifest.json"


class ManifestError(ValueError):
    """A manifest that cannot be read or contradicts itself; one line naming the manifest."""


@dataclass(frozen=True)
class FileEntry:
    """A file beside the manifest. Only a plain file name is accepted, so a manifest can never
    steer a shard to a path outside its own folder."""

    name: str
    size: int
    sha256: str

    @classmethod
    def of(cls, path: str) -> "FileEntry":
        return cls(os.path.basename(path), os.path.getsize(path), sha256_of(path))

    def verify(self, directory: str) -> str:
        """The file's path once its size and checksum match; ShardFileError naming it if not."""
        return self.verify_at(os.path.join(directory, self.name))

    def verify_at(self, path: str) -> str:
        try:
            size = os.path.getsize(path)
        except OSError:
            raise ShardFileError(f"Shard file is missing: {path}") from None
        if size != self.size:
            raise ShardFileError(f"Shard file has {size} bytes, the manifest says {self.size}: {path}")
        if sha256_of(path) != self.sha256:
            raise ShardFileError(f"Shard file does not match its checksum: {path}")
        return path


@dataclass(frozen=True)
class Shard:
    offset: int  # global id of the shard's first vector
    count: int
    vectors: FileEntry
    index: Optional[FileEntry] = None


@dataclass(frozen=True)
class IndexInfo:
    clusters: int
    epochs: int
    metric: str
    simd: bool
    trained_on: int  # vectors K-Means saw: all of them, or a sample


@dataclass
class Manifest:
    dimension: int
    count: int
    shards: List[Shard]
    source: Optional[FileEntry] = None
    source_path: Optional[str] = None
    index: Optional[IndexInfo] = None
    directory: str = field(default=".", compare=False)

    @property
    def trained(self) -> bool:
        return self.index is not None

    def shard_of(self, global_id: int) -> int:
        """The shard holding a global id; out-of-range ids go to the nearest end shard."""
        lo, hi = 0, len(self.shards) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self.shards[mid].offset <= global_id:
                lo = mid
            else:
                hi = mid - 1
        return lo

    def save(self, path: str) -> None:
        body = asdict(self)
        del body["directory"]
        body = {"version": MANIFEST_VERSION, **body}
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(body, f, indent=1)
            f.write("\n")
        os.replace(tmp, path)

    @classmethod
    def load(cls, path: str) -> "Manifest":
        try:
            with open(path) as f:
                body = json.load(f)
        except FileNotFoundError:
            raise ManifestError(f"No such manifest: {path}") from None
        except (OSError, ValueError) as e:
            raise ManifestError(f"Cannot read manifest {path}: {one_line(e)}") from None
        try:
            if body.pop("version") != MANIFEST_VERSION:
                raise ValueError("unsupported version")
            m = cls(
                dimension=int(body["dimension"]),
                count=int(body["count"]),
                shards=[
                    Shard(
                        offset=int(s["offset"]),
                        count=int(s["count"]),
                        vectors=_file_entry(s["vectors"]),
                        index=_file_entry(s["index"]) if s.get("index") else None,
                    )
                    for s in body["shards"]
                ],
                source=_file_entry(body["source"]) if body.get("source") else None,
                source_path=body.get("source_path"),
                index=IndexInfo(**body["index"]) if body.get("index") else None,
                directory=os.path.dirname(os.path.abspath(path)),
            )
            m._check()
        except (KeyError, TypeError, ValueError) as e:
            raise ManifestError(f"Invalid manifest {path}: {one_line(e)}") from None
        return m

    def _check(self) -> None:
        if self.dimension <= 0 or not self.shards:
            raise ValueError("no shards or no dimension")
        expected = 0
        for s in self.shards:
            if s.offset != expected or s.count <= 0:
                raise ValueError(f"shard at offset {s.offset} does not follow id {expected}")
            if s.vectors.size != s.count * (4 * self.dimension + 4):
                raise ValueError(f"{s.vectors.name} cannot hold {s.count} vectors of dimension "
                                 f"{self.dimension}")
            if (s.index is None) != (self.index is None):
                raise ValueError(f"{s.vectors.name} and the index disagree on training")
            expected += s.count
        if expected != self.count:
            raise ValueError(f"shards hold {expected} vectors, not {self.count}")


def _file_entry(body: dict) -> FileEntry:
    entry = FileEntry(str(body["name"]), int(body["size"]), str(body["sha256"]))
    name = entry.name
    if not name or name in (".", "..") or "/" in name or "\\" in name or "\0" in name:
        raise ValueError(f"file name {name!r} is not a plain name beside the manifest")
    return entry
