"""What a new user meets first: the plain install's dependencies, the commands without Ray, the
README's code run as written, and the command line's help and progress."""
import argparse
import importlib.metadata
import json
import os
import pty
import re
import select
import subprocess
import sys
import time

import numpy as np
import pytest

from cluster_helpers import tie_free, write_vectors
from doc_helpers import CHECKOUT, fenced, run_in
from quorant_cluster.files import read_fvecs, read_ivecs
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
    guide's Python blocks over the same files: each as written, in a new folder."""
    (tmp_path / "readme.py").write_text("".join(fenced("README.md", "python")))
    out = run_in(tmp_path, [sys.executable, "readme.py"], timeout=300)
    assert "[(0, 0.0), (2, 2.0)]" in out and "(1000, 10)" in out
    (shards,) = fenced("README.md", "sh", containing="quorant-cluster ")
    run_in(tmp_path, ["bash", "-e", "-c", shards], timeout=300)
    ids = np.fromfile(tmp_path / "ids.ivecs", dtype="<i4").reshape(100, 11)
    assert (ids[:, 0] == 10).all() and ((ids[:, 1:] >= 0) & (ids[:, 1:] < 20_000)).all()
    (tmp_path / "guide.py").write_text("".join(fenced("docs/cluster.md", "python")))
    out = run_in(tmp_path, [sys.executable, "guide.py"], timeout=300)
    assert "(100, 10) (100, 64)" in out


# -- the command line's help, progress and outputs -------------------------------------------

def options_of(command):
    from quorant_cluster.cli import parser

    sub = next(a for a in parser()._actions if isinstance(a, argparse._SubParsersAction))
    return sub.choices[command]


@pytest.mark.parametrize("command", ["split", "train", "order", "query"])
def test_help_explains_every_argument_and_shows_its_default(command):
    p = options_of(command)
    text = " ".join(p.format_help().split())
    for action in p._actions:
        if isinstance(action, argparse._HelpAction):
            continue
        assert action.help, f"{command} {action.dest} has no help text"
        shown = " ".join(action.help.split())
        assert shown in text
        if action.option_strings and action.default not in (None, False):
            assert f"{shown} (default: {action.default})" in text, action.dest


def test_query_writes_the_distances_beside_the_ids_on_request(base, tmp_path):
    from quorant_cluster import InProcessIndex, split_fvecs, train_shards

    manifest = split_fvecs(base, str(tmp_path / "shards"), 3)
    train_shards(manifest, 4, epochs=3)
    queries = write_vectors(tmp_path / "q.fvecs", tie_free(7, 8, seed=6))
    plain, both, dists = (tmp_path / n for n in ("plain.ivecs", "ids.ivecs", "d.fvecs"))
    common = ["query", manifest, queries, "-k", 5, "--nprobe", 2, "--in-process"]
    r, done = run_plain([common[:3] + [plain] + common[3:],
                         common[:3] + [both] + common[3:] + ["--distances", dists]])
    assert done["codes"] == [0, 0], r.stderr
    assert plain.read_bytes() == both.read_bytes()  # the ids as without the option
    with InProcessIndex(manifest) as index:
        want_ids, want_d = index.search_batch(read_fvecs(queries), 5, 2)
    np.testing.assert_array_equal(read_ivecs(str(both)), want_ids)
    assert read_fvecs(str(dists)).tobytes() == want_d.tobytes()


def test_query_refuses_distances_onto_an_input_or_the_ids(base, tmp_path):
    from quorant_cluster import split_fvecs

    manifest = split_fvecs(base, str(tmp_path / "shards"), 2)
    ids = tmp_path / "ids.ivecs"
    for target, expect in ((base, f"error: The output {base} is the input {base}; nothing was "
                                  f"written."),
                           (ids, f"error: The distances and the ids would both go to {ids}; "
                                 f"nothing was written.")):
        r, done = run_plain([["query", manifest, base, ids, "--in-process",
                              "--distances", target]])
        assert done["codes"] == [1]
        assert r.stderr.splitlines() == [expect]
    assert not ids.exists()


def on_a_terminal(argv, timeout=120):
    """argv with standard error on a pseudo-terminal (standard output a pipe): what the terminal
    showed, carriage returns as line breaks."""
    primary, secondary = pty.openpty()
    try:
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=secondary, text=True)
        os.close(secondary)
        shown = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([primary], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(primary, 65536)
                except OSError:  # the child closed the terminal
                    break
                if not chunk:
                    break
                shown += chunk
            elif p.poll() is not None:
                break
        else:
            p.kill()
            pytest.fail(f"still running after {timeout} s (killed)")
        p.communicate(timeout=30)
        assert p.returncode == 0, shown.decode()
        return shown.decode().replace("\r", "\n")
    finally:
        os.close(primary)


@pytest.mark.parametrize("extra", [
    pytest.param([], id="lists-cut-from-one-training"),
    pytest.param(["--sample", 120], id="sample-then-filing"),
])
def test_train_on_a_terminal_shows_epochs_and_filing_with_their_totals(base, tmp_path, extra):
    shards = tmp_path / "shards"
    r, done = run_plain([["split", base, shards, "--shards", 3]])
    assert done["codes"] == [0], r.stderr
    shown = on_a_terminal([sys.executable, "-m", "quorant_cluster", "train", str(
                           shards / "manifest.json"), "--clusters", "4", "--epochs", "3",
                           *map(str, extra)])
    lines = [" ".join(line.split()) for line in shown.splitlines()]
    for name, total in (("k-means", 3), ("file", 300)):
        bar = [line for line in lines if line.startswith(f"{name}:")]
        assert any(re.search(rf" 0(\.00)?/{total} ", line) for line in bar), shown  # a total...
        assert any(f"100% {total}/{total} " in line for line in bar), shown  # ...reached


# -- benchmarks before `make bench-setup` ----------------------------------------------------

BLOCKED_BENCH = """
    import runpy, sys
    for name in ("faiss", "hnswlib", "matplotlib", "threadpoolctl"):
        sys.modules[name] = None
    sys.argv = [sys.argv[1], *sys.argv[2:]]
    runpy.run_module(sys.argv[0], run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize("module", ["benchmarks.bench_train", "benchmarks.bench_search",
                                    "benchmarks.bench_batch", "benchmarks.bench_ordered",
                                    "benchmarks.bench_codes", "benchmarks.report"])
def test_benchmarks_before_bench_setup_say_what_to_run(module):
    if not (CHECKOUT / "benchmarks").is_dir():
        pytest.skip("the benchmarks are not beside the tests")
    helped = run_isolated(BLOCKED_BENCH, module, "--help", cwd=CHECKOUT)
    assert helped.returncode == 0 and "usage:" in helped.stdout, helped.stderr
    r = run_isolated(BLOCKED_BENCH, module, cwd=CHECKOUT)
    assert r.returncode == 1
    assert r.stderr.splitlines() == [
        "error: faiss is not installed; run `make bench-setup` first (the benchmarks' peers and "
        "tools), then this benchmark again."]
