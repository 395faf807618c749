"""Ray nodes as processes of their own on this machine: a free loopback port, a process's
descendants under /proc, waiting for a node to start and stopping it by its pid. The standard
library only: the benchmarks, which run without pytest, start their nodes with these too."""
from __future__ import annotations

import os
import signal
import socket
import time
from typing import Dict, List, Optional, Set

# What a node started with `--block` logs once it runs.
NODE_STARTED = "Ray runtime started."


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on (at the time of asking)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def running(pid: int) -> bool:
    """Whether pid is a process that has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def descendants(root: int) -> Set[int]:
    """Every process whose chain of parents leads to root (root itself excluded)."""
    children: Dict[int, List[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry))
    found: Set[int] = set()
    todo = [root]
    while todo:
        pid = todo.pop()
        for c in children.get(pid, []):
            if c not in found:
                found.add(c)
                todo.append(c)
    return found


def wait_started(log: str, pid: int, timeout: float, name: Optional[str] = None) -> None:
    """Returns once the node's log holds NODE_STARTED. RuntimeError with the log's end if the
    process pid ends first, TimeoutError once timeout seconds have passed."""
    name = name or os.path.basename(log)
    deadline = time.monotonic() + timeout
    while True:
        text = _read(log)
        if NODE_STARTED in text:
            return
        if not running(pid):
            raise RuntimeError(f"node {name} ended: {_read(log)[-2000:]}")
        if time.monotonic() >= deadline:
            raise TimeoutError(f"node {name} did not start within {timeout} s")
        time.sleep(0.3)


def stop_node(pid: int, group: Optional[int] = None, timeout: float = 90.0) -> bool:
    """kill -TERM pid, as docs/cluster-ops.md stops a node, and waits for it to end; a node
    still running after timeout seconds has its own process group (group, by default pid's
    when the node leads one) killed. Returns whether the node ended by itself."""
    if not running(pid):
        return True
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.3)
    if not running(pid):
        return True
    os.killpg(pid if group is None else group, signal.SIGKILL)
    return False


def _read(path: str) -> str:
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
