"""A manifest that lies about its shards, served on the session's cluster: refused in one line
before any answer is given."""
import json
import pathlib
import subprocess
import sys

import pytest

from cluster_helpers import tie_free, write_vectors
from quorant_cluster import ManifestError, split_fvecs

pytestmark = pytest.mark.timeout(600)


@pytest.fixture
def relabelled(tmp_path):
    """24 vectors of dimension 4 in 2 shards, described as 9-d: 240 bytes hold 12 records of 20
    bytes or 6 of 40, so sizes fit counts and the checksums match."""
    src = write_vectors(tmp_path / "base.fvecs", tie_free(24, 4, seed=5))
    mpath = split_fvecs(src, str(tmp_path / "shards"), 2)
    body = json.loads(pathlib.Path(mpath).read_text())
    for s in body["shards"]:
        s["offset"], s["count"] = 6 * (s["offset"] // 12), 6
    body["dimension"], body["count"] = 9, 12
    pathlib.Path(mpath).write_text(json.dumps(body))
    return mpath


def test_relabelled_dimension_refused_before_any_shard_serves(relabelled, serve):
    with pytest.raises(ManifestError, match=r"^The manifest gives dimension 9, but .* holds "
                                            r"vectors of dimension 4\.$"):
        serve(relabelled)


def test_query_with_a_relabelled_manifest_fails_in_one_line(relabelled, ray_cluster, tmp_path):
    queries = write_vectors(tmp_path / "q.fvecs", tie_free(3, 9, seed=4))
    r = subprocess.run([sys.executable, "-m", "quorant_cluster", "query", relabelled, queries,
                        str(tmp_path / "ids"), "--num-cpus", "0.1", "--timeout", "60",
                        "--address", ray_cluster.address],
                       capture_output=True, text=True, timeout=240)
    assert r.returncode == 1
    # Ray logs its connection on stderr too; ours is the one error line.
    errors = [line for line in r.stderr.splitlines() if line.startswith("error: ")]
    assert len(errors) == 1 and errors[0].startswith("error: The manifest gives dimension 9"), \
        r.stderr
    assert not (tmp_path / "ids").exists()
