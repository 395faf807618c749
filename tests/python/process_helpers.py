"""Running code in a fresh interpreter: another Python version, or a call that could crash or
hang the test run."""
import os
import socket
import subprocess
import sys
import textwrap

import pytest


def pyenv_interpreter(minor):
    """Path of a pyenv-provided python3.<minor>, or None."""
    roots = [os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv")]
    for root in filter(None, roots):
        versions = os.path.join(root, "versions")
        if not os.path.isdir(versions):
            continue
        for name in sorted(os.listdir(versions)):
            exe = os.path.join(versions, name, "bin", f"python3.{minor}")
            if name.startswith(f"3.{minor}.") and os.access(exe, os.X_OK):
                return exe
    return None


def run_isolated(code, *args, timeout=60, text=True, cwd=None):
    """Runs `code` in a fresh interpreter, so that a crash or a hang fails the test instead of
    ending or freezing the test run. Returns the CompletedProcess, its output as str (or bytes
    when not `text`); a run that outlives `timeout` seconds is killed and fails the test."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                              capture_output=True, text=text, timeout=timeout, cwd=cwd)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s (killed)")


def run_python(*args, cwd, timeout=600):
    """Runs `python ARGS...` in cwd with this interpreter, for tools such as mypy; a run that
    outlives `timeout` seconds is killed and fails the test."""
    try:
        return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s (killed)")


def _ip(hex_address):
    """An address of /proc/net/{tcp,udp}[6] as text; an IPv4-mapped IPv6 one as its IPv4."""
    raw = bytes.fromhex(hex_address)
    if len(raw) == 4:
        return ".".join(str(b) for b in raw[::-1])
    words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
    if words[:12] == b"\0" * 10 + b"\xff\xff":
        return ".".join(str(b) for b in words[12:])
    return socket.inet_ntop(socket.AF_INET6, words)


def socket_inodes(pids):
    """The inode numbers (as /proc/net lists them) of every socket one of pids holds open."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            continue
    return inodes


def inet_sockets(pids):
    """(protocol, local ip, remote ip) of every TCP and UDP socket held by one of pids; the
    remote ip is None for a listening or unconnected socket."""
    inodes = socket_inodes(pids)
    found = []
    for table in ("tcp", "tcp6", "udp", "udp6"):
        with open(f"/proc/net/{table}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes:
                    (local, _), (remote, port) = (a.split(":") for a in fields[1:3])
                    far = None if int(port, 16) == 0 else _ip(remote)
                    found.append((table, _ip(local), far))
    return found
