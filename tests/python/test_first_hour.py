"""What a new user meets first: the plain install's dependencies, the commands without Ray, the
README's code run as written, and the command line's help and progress."""
import importlib.metadata
import json
import re
import sys

import numpy as np
import pytest

from cluster_helpers import tie_free, write_vectors
from doc_helpers import fenced, run_in
from process_helpers import run_isolated
from quorant_cluster.util import RAY_MISSING

# A child that runs the command line as a plain install has it: Ray and tqdm cannot be imported.
PLAIN_CLI = """
    import json, sys
    sys.modules["ray"] = None
    sys.modules["tqdm"] = None
    from quorant_cluster.cli import main
    codes = [main(args) for args in json.loads(sys.argv[1])]
    names = {m.split(".")[0] for m, v in sys.modules.items() if v is not None}
    names -= {"__main__", *sys.stdlib_module_names}
    print(json.dumps({"codes": codes, "modules": sorted(names)}))
"""


def run_plain(commands, timeout=120):
    r = run_isolated(PLAIN_CLI, json.dumps([[str(a) for a in c] for c in commands]),
                     timeout=timeout)
    return r, (json.loads(r.stdout.splitlines()[-1]) if r.returncode == 0 else None)


def required_packages():
    """The distributions a plain install of quorant brings (no extra), as module names."""
    plain = [r for r in importlib.metadata.requires("quorant") or [] if "extra ==" not in r]
    return {re.split(r"[<>=!~;\[ ]", r, maxsplit=1)[0].lower().replace("-", "_") for r in plain}


@pytest.fixture
def base(tmp_path):
    return write_vectors(tmp_path / "base.fvecs", tie_free(300, 8, seed=5))


def test_a_plain_install_splits_trains_and_queries_in_process(base, tmp_path):
    shards, out = tmp_path / "shards", tmp_path / "ids.ivecs"
    r, done = run_plain([["split", base, shards, "--shards", 2],
                         ["train", shards / "manifest.json", "--clusters", 4, "--epochs", 2],
                         ["query", shards / "manifest.json", base, out, "-k", 3,
                          "--in-process"]])
    assert r.returncode == 0, r.stderr
    assert done["codes"] == [0, 0, 0], r.stderr
    assert out.stat().st_size == 300 * 4 * 4
    # Every third-party module those commands imported is one the plain install brings.
    third_party = set(done["modules"]) - {"quorant", "quorant_batch", "quorant_cluster"}
    assert "numpy" in third_party
    assert third_party <= required_packages() | {"_distutils_hack"}, required_packages()


@pytest.mark.parametrize("command", [
    pytest.param(["query", "{m}", "{q}", "{out}"], id="query"),
    pytest.param(["train", "{m}", "--clusters", 4, "--ray"], id="train-on-ray"),
])
def test_ray_commands_without_ray_name_the_extra_in_one_line(base, tmp_path, command):
    split, _ = run_plain([["split", base, tmp_path / "shards", "--shards", 2]])
    assert split.returncode == 0, split.stderr
    names = dict(m=tmp_path / "shards" / "manifest.json", q=base, out=tmp_path / "ids.ivecs")
    r, done = run_plain([[str(a).format(**names) for a in command]])
    assert r.returncode == 0, r.stderr
    assert done["codes"] == [1]
    assert r.stderr.splitlines() == [f"error: {RAY_MISSING}"]
    assert "pip install 'quorant[cluster]'" in RAY_MISSING
    assert not (tmp_path / "ids.ivecs").exists()


def test_the_readme_runs_as_written_in_an_empty_folder(tmp_path):
    """The README's Python blocks as one program, then its shard commands, then the cluster
    guide's Python example over the same files: each as written, in a new folder."""
    (tmp_path / "readme.py").write_text("".join(fenced("README.md", "python")))
    out = run_in(tmp_path, [sys.executable, "readme.py"], timeout=300)
    assert "[(0, 0.0), (2, 2.0)]" in out and "(1000, 10)" in out
    (shards,) = fenced("README.md", "sh", containing="quorant-cluster ")
    run_in(tmp_path, ["bash", "-e", "-c", shards], timeout=300)
    ids = np.fromfile(tmp_path / "ids.ivecs", dtype="<i4").reshape(100, 11)
    assert (ids[:, 0] == 10).all() and ((ids[:, 1:] >= 0) & (ids[:, 1:] < 20_000)).all()
    (guide,) = fenced("docs/cluster.md", "python", containing="ShardedIndex")
    (tmp_path / "guide.py").write_text(guide)
    run_in(tmp_path, [sys.executable, "guide.py"], timeout=300)
