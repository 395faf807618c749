"""The shard tools used carelessly or against themselves: outputs onto inputs, a split refused
halfway or racing another, a file swapped in during a shard's check, temporaries open to others,
FIFOs given as inputs, and manifests that lie. Each case checks that the process survives, the
files on disk, and that the refusal is one line. No Ray needed: shard servers run in-process."""
import dataclasses
import json
import os
import pathlib
import stat
import subprocess
import sys

import numpy as np
import pytest

from cluster_helpers import tie_free, write_vectors
from process_helpers import run_isolated
from quorant_cluster import Manifest, ManifestError, ShardFileError, split_fvecs, train_shards
from quorant_cluster import files
from quorant_cluster.files import ReplacingFile, folder_lock, write_ivf
from quorant_cluster.serve import ShardServer

N, DIM = 23, 4


def cli(*args, timeout=60):
    """The command line in a child process: a crash or a hang fails the test, not the run."""
    try:
        return subprocess.run([sys.executable, "-m", "quorant_cluster", *map(str, args)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s (killed)")


def one_line_error(result, *parts):
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: "), result.stderr
    for part in parts:
        assert part in lines[0]


def folder_state(directory):
    """Every name in the folder with its bytes (what a refused command must leave alone)."""
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(directory).iterdir())
            if p.is_file()}


def assert_serves_whole(manifest_path):
    """The folder's manifest loads and every file it names matches it."""
    m = Manifest.load(str(manifest_path))
    for s in m.shards:
        for f in s.files():
            f.verify(m.directory)
    return m


@pytest.fixture
def x():
    return tie_free(N, DIM, seed=3)


@pytest.fixture
def split(tmp_path, x):
    """base.fvecs split into 2 shards under out/; returns (source, manifest path)."""
    src = write_vectors(tmp_path / "base.fvecs", x)
    return src, split_fvecs(src, str(tmp_path / "out"), 2)


# Outputs onto inputs

def link_manifest_to_input(tmp_path, src, kind):
    out = tmp_path / "re"
    out.mkdir()
    if kind == "symlink":
        (out / "manifest.json").symlink_to(src)
    else:
        os.link(src, out / "manifest.json")
    return out


def test_resplitting_a_shard_of_the_folder_keeps_that_shard(split):
    """The old manifest's files are removed once the new one is current, but never the input."""
    _, mpath = split
    old = Manifest.load(mpath)
    src = os.path.join(old.directory, old.shards[0].vectors.name)
    before = pathlib.Path(src).read_bytes()
    new = Manifest.load(split_fvecs(src, old.directory, 2))
    assert pathlib.Path(src).read_bytes() == before
    assert not os.path.exists(os.path.join(old.directory, old.shards[1].vectors.name))
    assert (new.count, new.source_path) == (old.shards[0].count, src)
    assert_serves_whole(mpath)


@pytest.mark.parametrize("kind", ["symlink", "hardlink"])
def test_split_refuses_a_manifest_that_is_its_input(tmp_path, x, kind):
    src = write_vectors(tmp_path / "base.fvecs", x)
    out = link_manifest_to_input(tmp_path, src, kind)
    before = pathlib.Path(src).read_bytes()
    one_line_error(cli("split", src, out, "--shards", 2), "is the input", "nothing was written")
    assert pathlib.Path(src).read_bytes() == before
    assert sorted(os.listdir(out)) == ["manifest.json"]


def test_split_of_a_file_inside_its_own_output_folder_keeps_it(tmp_path, x):
    """cp base.fvecs re/shard-000.fvecs; split re/shard-000.fvecs re: the shards get names of
    their own, so the input is read whole and stays as it was."""
    out = tmp_path / "re"
    out.mkdir()
    src = write_vectors(out / "shard-000.fvecs", x)
    before = pathlib.Path(src).read_bytes()
    r = cli("split", src, out, "--shards", 2)
    assert r.returncode == 0, r.stderr
    assert pathlib.Path(src).read_bytes() == before
    m = assert_serves_whole(out / "manifest.json")
    joined = b"".join((out / s.vectors.name).read_bytes() for s in m.shards)
    assert joined == before


@pytest.mark.parametrize("target", [
    pytest.param(lambda q, m, shard: q, id="queries-same-path"),
    pytest.param(lambda q, m, shard: m, id="manifest"),
    pytest.param(lambda q, m, shard: shard, id="served-shard"),
    pytest.param("symlink-to-queries", id="symlink-to-queries"),
    pytest.param("hardlink-to-shard", id="hardlink-to-shard"),
])
def test_query_refuses_an_output_that_is_an_input(split, tmp_path, target):
    """Refused before any cluster is started: no address is given, and none is needed."""
    _, mpath = split
    queries = write_vectors(tmp_path / "q.fvecs", tie_free(3, DIM, seed=4))
    m = Manifest.load(mpath)
    shard = os.path.join(m.directory, m.shards[1].vectors.name)
    if target == "symlink-to-queries":
        out = tmp_path / "ids.ivecs"
        out.symlink_to(queries)
    elif target == "hardlink-to-shard":
        out = tmp_path / "ids.ivecs"
        os.link(shard, out)
    else:
        out = target(queries, mpath, shard)
    before = folder_state(tmp_path), folder_state(m.directory)
    one_line_error(cli("query", mpath, queries, out, "--timeout", 5), "is the input")
    assert (folder_state(tmp_path), folder_state(m.directory)) == before


# A split refused halfway, racing another, or replacing a served folder

def test_split_refused_halfway_leaves_the_old_shards_whole(split, tmp_path, x):
    """A bad record in the second shard's range: the first shard of the new split was complete,
    but the old manifest and every file it names are as they were, and nothing is left over."""
    _, mpath = split
    before = folder_state(os.path.dirname(mpath))
    bad = write_vectors(tmp_path / "bad.fvecs", x[::-1])
    with open(bad, "r+b") as f:
        f.seek(20 * (4 * DIM + 4))
        f.write(np.int32(DIM + 1).tobytes())
    r = cli("split", bad, os.path.dirname(mpath), "--shards", 2)
    one_line_error(r, "Record 20 does not have dimension 4")
    assert folder_state(os.path.dirname(mpath)) == before
    assert_serves_whole(mpath)


def test_split_while_another_writes_the_folder_is_refused(split, tmp_path):
    src, mpath = split
    directory = os.path.dirname(mpath)
    before = folder_state(directory)
    with folder_lock(directory):
        with pytest.raises(ShardFileError, match="^Another command is writing the shards in "):
            split_fvecs(src, directory, 3)
    assert folder_state(directory) == before
    assert len(Manifest.load(split_fvecs(src, directory, 3)).shards) == 3


RESPLIT_WHILE_SERVING = """
    import sys
    from quorant_cluster import Manifest, split_fvecs
    from quorant_cluster.serve import ShardServer
    manifest_path, other = sys.argv[1:]
    old = Manifest.load(manifest_path)
    server = ShardServer(old.directory, old.shards[1], simd=False)
    assert server.error is None
    split_fvecs(other, old.directory, 3)
    print("still", server.get_vector(0))
"""


def test_resplitting_a_served_folder_keeps_the_served_shard_answering(split, tmp_path, x):
    """Run in a child: a shard rewritten in place under its server's mapping would kill the
    process with SIGBUS."""
    src, mpath = split
    old = Manifest.load(mpath)
    other = write_vectors(tmp_path / "other.fvecs", -x)
    result = run_isolated(RESPLIT_WHILE_SERVING, mpath, other)
    assert result.returncode == 0, result.stderr
    # The server still reads the file it mapped; the old files' names are gone, and the new
    # manifest's files match it.
    assert f"still {x[old.shards[1].offset].tolist()}" in result.stdout
    assert not {f.name for s in old.shards for f in s.files()} & set(os.listdir(old.directory))
    new = assert_serves_whole(mpath)
    assert (len(new.shards), new.source_path) == (3, other)


@pytest.mark.parametrize("shards", [24, 10**12], ids=["one-more-than-vectors", "huge"])
def test_impossible_shard_counts_are_refused_before_any_work(tmp_path, x, shards):
    src = write_vectors(tmp_path / "base.fvecs", x)
    with pytest.raises(ValueError, match=f"shard {shards - 1} would be empty"):
        split_fvecs(src, str(tmp_path / "out"), shards)
    assert not (tmp_path / "out").exists()


# A file swapped in while a shard checks its files

def swap_while_hashing(monkeypatch, path, replacement):
    """The checksum of the file at path renames replacement over path as it starts, once."""
    real = files.sha256_of_fd
    swapped = []

    def hash_and_swap(fd, *args):
        if not swapped and os.path.samestat(os.fstat(fd), os.stat(path)):
            os.rename(replacement, path)
            swapped.append(path)
        return real(fd, *args)

    monkeypatch.setattr(files, "sha256_of_fd", hash_and_swap)
    return swapped


def test_vectors_swapped_in_during_the_check_are_never_served(split, tmp_path, x, monkeypatch):
    _, mpath = split
    m = Manifest.load(mpath)
    shard = m.shards[0]
    path = os.path.join(m.directory, shard.vectors.name)
    swapped = swap_while_hashing(monkeypatch, path,
                                 write_vectors(tmp_path / "evil.fvecs", x[:shard.count] + 100))
    server = ShardServer(m.directory, shard, simd=False)
    assert swapped == [path]
    assert server.error is None  # the file mapped is the file hashed, and it matches
    assert server.get_vector(0) == x[0].tolist()
    # A server started now sees the swapped file and refuses it.
    monkeypatch.undo()
    again = ShardServer(m.directory, shard, simd=False)
    assert isinstance(again.error, ShardFileError) and "checksum" in str(again.error)


def test_index_swapped_in_during_the_check_is_never_loaded(split, tmp_path, monkeypatch,
                                                           native_out):
    _, mpath = split
    m = train_shards(mpath, 3, epochs=2)
    shard = m.shards[0]
    path = os.path.join(m.directory, shard.index.name)
    evil = str(tmp_path / "evil.ivf")
    write_ivf(evil, np.zeros((2, DIM), np.float32),
              [np.arange(shard.count, dtype=np.int32), np.empty(0, np.int32)])
    swap_while_hashing(monkeypatch, path, evil)
    native_out()
    server = ShardServer(m.directory, shard, simd=False)
    assert server.error is None
    assert "Index loaded: 3 clusters\n" in native_out()


# Temporaries: no access for others until complete, names checked first

@pytest.fixture
def umask_000():
    old = os.umask(0)
    yield
    os.umask(old)


@pytest.mark.parametrize("old_mode, expected", [
    pytest.param(None, 0o666, id="new-file"),
    pytest.param(0o640, 0o640, id="existing-640"),
    pytest.param(0o606, 0o606, id="existing-606"),
])
def test_temporary_is_0600_until_it_replaces_the_target(tmp_path, umask_000, old_mode,
                                                        expected):
    target = tmp_path / "out.ivecs"
    if old_mode is not None:
        target.write_bytes(b"old")
        target.chmod(old_mode)
    out = ReplacingFile(str(target))
    out.write(b"new")
    (temp,) = [p for p in tmp_path.iterdir() if p.name != "out.ivecs"]
    assert temp.name.startswith(".out.ivecs.") and temp.name.endswith(".tmp")
    assert stat.S_IMODE(temp.stat().st_mode) == 0o600
    out.commit()
    assert target.read_bytes() == b"new"
    assert stat.S_IMODE(target.stat().st_mode) == expected
    assert os.listdir(tmp_path) == ["out.ivecs"]


def test_failed_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path):
    target = tmp_path / "out.ivf"
    target.write_bytes(b"old")
    with pytest.raises(KeyboardInterrupt):
        with ReplacingFile(str(target)) as out:
            out.write(b"partial")
            raise KeyboardInterrupt  # any failure while the block writes
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["out.ivf"]


def test_write_ivf_replaces_by_rename_so_an_open_reader_keeps_the_old_file(tmp_path):
    path = str(tmp_path / "a.ivf")
    write_ivf(path, np.ones((1, 2), np.float32), [np.arange(3, dtype=np.int32)])
    with open(path, "rb") as reader:
        first = pathlib.Path(path).read_bytes()
        out = write_ivf(path, np.zeros((1, 2), np.float32), [np.arange(1, dtype=np.int32)])
        assert reader.read() == first
    assert pathlib.Path(path).read_bytes() != first
    assert (out.size, out.sha256) == (os.path.getsize(path), files.sha256_of(path))


def test_name_too_long_is_refused_before_anything_is_written(tmp_path):
    with pytest.raises(ShardFileError, match="File name too long"):
        ReplacingFile(str(tmp_path / ("n" * 256)))
    assert os.listdir(tmp_path) == []


# Inputs that are not regular files

@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    return str(path)


@pytest.mark.parametrize("args", [
    pytest.param(lambda fifo, m, q, d: ["split", fifo, d, "--shards", 2], id="split-input"),
    pytest.param(lambda fifo, m, q, d: ["train", fifo, "--clusters", 2], id="train-manifest"),
    pytest.param(lambda fifo, m, q, d: ["train", m, "--clusters", 2, "--source", fifo],
                 id="train-source"),
    pytest.param(lambda fifo, m, q, d: ["query", fifo, q, d + "/ids"], id="query-manifest"),
    pytest.param(lambda fifo, m, q, d: ["query", m, fifo, d + "/ids"], id="query-queries"),
])
def test_fifo_inputs_are_refused_at_once(split, tmp_path, fifo, args):
    _, mpath = split
    queries = write_vectors(tmp_path / "q.fvecs", tie_free(3, DIM, seed=4))
    one_line_error(cli(*args(fifo, mpath, queries, str(tmp_path)), timeout=30),
                   f"Not a regular file: {fifo}")


def test_command_line_refuses_cluster_counts_below_one(split):
    r = cli("train", split[1], "--clusters", -3)
    assert r.returncode == 2
    assert "--clusters: must be at least 1, not -3" in r.stderr
    assert "vector::" not in r.stderr


# Manifests that lie

def rewrite(mpath, edit):
    path = pathlib.Path(mpath)
    body = json.loads(path.read_text())
    path.write_text(json.dumps(edit(body)) if callable(edit) else edit)


def relabel(body, dim):
    """The same files described as vectors of another dimension: counts and sizes agree."""
    record = 4 * dim + 4
    offset = 0
    for s in body["shards"]:
        s["offset"], s["count"] = offset, s["vectors"]["size"] // record
        offset += s["count"]
    body["dimension"], body["count"] = dim, offset
    return body


def shard_twice(body):
    body["shards"][1]["vectors"] = body["shards"][0]["vectors"]
    body["shards"][1]["count"] = body["shards"][0]["count"]
    body["count"] = 2 * body["shards"][0]["count"]
    return body


@pytest.mark.parametrize("edit, match", [
    pytest.param("5", "the manifest must be a JSON object, not an integer", id="top-level-5"),
    pytest.param("null", "must be a JSON object, not null", id="top-level-null"),
    pytest.param('"x"', "must be a JSON object, not a string", id="top-level-string"),
    pytest.param("[]", "must be a JSON object, not a list", id="top-level-list"),
    pytest.param("{", "Expecting property name", id="not-json"),
    pytest.param(lambda b: {**b, "count": 23.0}, "'count' must be an integer", id="count-float"),
    pytest.param(lambda b: {**b, "dimension": True}, "'dimension' must be an integer",
                 id="dimension-bool"),
    pytest.param(lambda b: {**b, "dimension": -4}, "'dimension' is -4, outside",
                 id="dimension-negative"),
    pytest.param(lambda b: {**b, "dimension": 2**40}, "outside [1, 2147483647]",
                 id="dimension-huge"),
    pytest.param(lambda b: {**b, "shards": {}}, "'shards' must be a list, not an object",
                 id="shards-object"),
    pytest.param(lambda b: {**b, "shards": []}, "no shards", id="shards-empty"),
    pytest.param(lambda b: {**b, "shards": [5]}, "shard 0 must be a JSON object",
                 id="shard-not-object"),
    pytest.param(lambda b: {**b, "version": "1"}, "'version' must be an integer",
                 id="version-string"),
    pytest.param(lambda b: {**b, "version": 4}, "unsupported version 4", id="version-4"),
    pytest.param(lambda b: (b["shards"][0]["vectors"].update(sha256="0" * 63), b)[1],
                 "is not a SHA-256 in hex", id="short-checksum"),
    pytest.param(lambda b: (b["shards"][0]["vectors"].update(size=-1), b)[1],
                 "'size' is -1, outside", id="negative-size"),
    pytest.param(lambda b: (b["shards"][0].update(count=None), b)[1],
                 "'count' must be an integer, not None", id="shard-count-null"),
    pytest.param(lambda b: (b["shards"][0]["vectors"].update(name=7), b)[1],
                 "'name' must be a string", id="name-not-string"),
    pytest.param(shard_twice, "is named twice", id="one-file-two-shards"),
])
def test_manifest_refusals_are_one_line_manifest_errors(split, edit, match):
    _, mpath = split
    rewrite(mpath, edit)
    with pytest.raises(ManifestError) as err:
        Manifest.load(mpath)
    assert match in str(err.value)
    assert "\n" not in str(err.value) and str(err.value).startswith("Invalid manifest ")


@pytest.mark.parametrize("count, match", [
    pytest.param("1e400", "'count' must be an integer, not inf", id="count-1e400"),
    pytest.param("NaN", "NaN is not a number a manifest holds", id="count-nan"),
    pytest.param("-Infinity", "-Infinity is not a number", id="count-minus-infinity"),
])
def test_manifest_numbers_json_cannot_hold_as_integers_are_refused(split, count, match):
    _, mpath = split
    text = pathlib.Path(mpath).read_text()
    pathlib.Path(mpath).write_text(text.replace(f'"count": {N},', f'"count": {count},', 1))
    with pytest.raises(ManifestError) as err:
        Manifest.load(mpath)
    assert match in str(err.value) and "\n" not in str(err.value)


def relabelled(mpath, dim):
    """The split's files described as vectors of dimension dim; counts and sizes agree."""
    path = pathlib.Path(mpath)
    path.write_text(json.dumps(relabel(json.loads(path.read_text()), dim)))


@pytest.fixture
def split24(tmp_path):
    """24 vectors of dimension 4 in 2 shards: 240 bytes each, which hold 12 records of 20 bytes
    or 6 of 40 (dimension 9), so a relabelled manifest's sizes fit its counts."""
    src = write_vectors(tmp_path / "base24.fvecs", tie_free(24, DIM, seed=5))
    return split_fvecs(src, str(tmp_path / "relabelled"), 2)


def test_relabelled_dimension_is_refused_when_the_manifest_loads(split24):
    relabelled(split24, 9)
    m_dir = os.path.dirname(split24)
    with pytest.raises(ManifestError) as err:
        Manifest.load(split24)
    first = sorted(n for n in os.listdir(m_dir) if n.startswith("shard-000."))[0]
    assert str(err.value) == (f"The manifest gives dimension 9, but {m_dir}/{first} holds "
                              f"vectors of dimension 4.")


def test_relabelled_dimension_is_refused_by_the_shard(split24):
    """A shard checks its own file too: its client may have loaded the manifest where the
    files are not."""
    m = Manifest.load(split24)
    shard = dataclasses.replace(m.shards[0], count=6)  # 240 bytes as 6 records of dimension 9
    assert shard.dimension == 9
    server = ShardServer(m.directory, shard, simd=False)
    assert isinstance(server.error, ManifestError)
    assert str(server.error) == (f"The manifest gives dimension 9, but "
                                 f"{os.path.join(m.directory, shard.vectors.name)} holds "
                                 f"vectors of dimension 4.")
    with pytest.raises(ManifestError):
        server.get_vector(0)
