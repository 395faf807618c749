"""A Ray cluster of several nodes on this machine, every node a process tree of its own started
as docs/cluster-ops.md starts one (`python -m quorant_cluster.node ... --block`), bound to
127.0.0.1, with a temporary folder of its own; stopped by the pids it started, workers first."""
from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def descendants(root: int) -> List[int]:
    """root and every process whose chain of parents leads to it."""
    children: Dict[int, List[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def tree_rss_kb(root: int) -> Dict[str, int]:
    """RssAnon and RssFile summed over a node's processes, in kB (file pages mapped by several
    processes count once per process)."""
    out = {"RssAnon": 0, "RssFile": 0}
    for pid in descendants(root):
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
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            with open(log, errors="replace") as f:
                if "Ray runtime started." in f.read():
                    return
            if p.poll() is not None:
                with open(log, errors="replace") as f:
                    raise RuntimeError(f"node {name} ended: {f.read()[-1000:]}")
            time.sleep(0.3)
        raise TimeoutError(f"node {name} did not start within {self.timeout} s")

    def worker_pid(self, i: int) -> int:
        return self.pids[1 + i]

    def stop(self, timeout: float = 90.0) -> None:
        """SIGTERM to each node, workers first; a node alive after timeout has its own process
        group killed."""
        for pid in reversed(self.pids):
            if not _running(pid):
                continue
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + timeout
            while _running(pid) and time.monotonic() < deadline:
                time.sleep(0.3)
            if _running(pid):
                os.killpg(pid, signal.SIGKILL)
        self.pids = []
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self) -> "LoopbackNodes":
        return self

    def __exit__(self, *exc: Optional[object]) -> None:
        self.stop()
