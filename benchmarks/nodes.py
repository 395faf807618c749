"""A Ray cluster of several nodes on this machine, every node a process tree of its own started
as docs/cluster-ops.md starts one (`python -m quorant_cluster.node ... --block`), bound to
127.0.0.1, with a temporary folder of its own; stopped by the pids it started, workers first."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from typing import Dict, List, Optional

# The helpers live with the tests, which run without the checkout's benchmarks (against an
# installed wheel too); appended, so that nothing of the tests hides another module.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "tests", "python"))
from node_helpers import descendants, free_port, stop_node, wait_started  # noqa: E402


def tree_rss_kb(root: int) -> Dict[str, int]:
    """RssAnon and RssFile summed over a node's processes, in kB (file pages mapped by several
    processes count once per process)."""
    out = {"RssAnon": 0, "RssFile": 0}
    for pid in [root, *descendants(root)]:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in out:
                        out[key] += int(value.split()[0])
        except OSError:
            continue
    return out


class LoopbackNodes:
    """A head with head_cpus CPUs and `workers` worker nodes of worker_cpus each; address is
    "127.0.0.1:PORT". Each worker node carries a resource "node<i>" of 1, so that callers can
    pin one shard to each."""

    def __init__(self, workers: int, worker_cpus: int, head_cpus: int = 0,
                 timeout: float = 120.0) -> None:
        self.home = tempfile.mkdtemp(prefix="qbn-")  # short: Ray's socket paths have a limit
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.pids: List[int] = []
        self.timeout = timeout
        env = {**os.environ, "HOME": self.home}
        for name in ("RAY_ADDRESS", "RAY_AUTH_MODE"):
            env.pop(name, None)
        common = ["--block", "--node-ip-address=127.0.0.1", "--disable-usage-stats",
                  f"--temp-dir={self.home}/ray"]
        try:
            self._start("head", [*common, "--head", f"--port={self.port}",
                                 f"--num-cpus={head_cpus}", "--include-dashboard=false"], env)
            for i in range(workers):
                self._start(f"worker{i}", [*common, f"--address={self.address}",
                                           f"--num-cpus={worker_cpus}",
                                           f'--resources={{"node{i}": 1}}'], env)
        except BaseException:
            self.stop()
            raise

    def _start(self, name: str, args: List[str], env: Dict[str, str]) -> None:
        log = os.path.join(self.home, f"{name}.log")
        with open(log, "wb") as out:
            p = subprocess.Popen([sys.executable, "-m", "quorant_cluster.node", *args],
                                 stdout=out, stderr=subprocess.STDOUT, env=env,
                                 start_new_session=True)
        self.pids.append(p.pid)
        wait_started(log, p.pid, self.timeout, name)

    def worker_pid(self, i: int) -> int:
        return self.pids[1 + i]

    def stop(self, timeout: float = 90.0) -> None:
        """SIGTERM to each node, workers first; a node alive after timeout has its own process
        group killed."""
        for pid in reversed(self.pids):
            stop_node(pid, timeout=timeout)
        self.pids = []
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self) -> "LoopbackNodes":
        return self

    def __exit__(self, *exc: Optional[object]) -> None:
        self.stop()
