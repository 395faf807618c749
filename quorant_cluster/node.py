"""`python -m quorant_cluster.node ARGS...` is Ray's own `ray start ARGS...` for a node that keeps
its address as given, 127.0.0.1 included, head or worker alike.

Ray keeps a loopback --node-ip-address (and a loopback --address of the head) only with
RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0; without it Ray replaces 127.0.0.1 by the machine's outward
address. The same setting makes `ray start` refuse every worker node ("Multi-node Ray clusters
are not supported on Windows and OSX"), so a cluster of several nodes bound to loopback cannot be
started by `ray start` alone. Here the setting is made and that refusal alone is lifted; every
other option, check and message is `ray start`'s. An address that is not a loopback one is kept
as given either way."""
from __future__ import annotations

import os
import sys
import types
from typing import List, Optional


def main(argv: Optional[List[str]] = None) -> int:
    from quorant_cluster.util import import_ray

    os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"  # before Ray reads it; children too
    try:
        import_ray()
    except ModuleNotFoundError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    import ray._private.ray_constants as constants
    from ray.scripts import scripts

    # `ray start` alone sees clusters enabled; address resolution (services) keeps its view.
    view = types.ModuleType(constants.__name__, constants.__doc__)
    view.__dict__.update(vars(constants))
    view.ENABLE_RAY_CLUSTER = True
    scripts.ray_constants = view  # type: ignore[attr-defined]
    args = sys.argv[1:] if argv is None else argv
    try:
        scripts.cli.main(args=["start", *args], prog_name="python -m quorant_cluster.node")
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
