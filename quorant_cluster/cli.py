"""Command line: split an .fvecs file into shards, train them (optionally into cluster order),
and answer a file of queries on a Ray cluster or in this process. Every failure is one line on
standard error and a non-zero exit code."""
from __future__ import annotations

import argparse
import contextlib
import os
import sys
from typing import Iterator, List, Optional

from quorant_cluster.files import (ReplacingFile, fvecs_records, fvecs_shape, map_fvecs,
                                   refuse_output_onto_inputs, write_ivecs)
from quorant_cluster.manifest import CODE_FAMILIES, Manifest
from quorant_cluster.util import check_metric

EXIT_FAILED = 1


@contextlib.contextmanager
def _progress(total: int, unit: str, desc: str) -> Iterator:
    """A bar on standard error when it is a terminal, moved by the update function yielded (None
    without tqdm)."""
    try:
        from tqdm import tqdm
    except ImportError:  # the bar is a nicety; the work is the same without it
        yield None
        return
    with tqdm(total=total, unit=unit, desc=desc, unit_scale=unit != "epoch", file=sys.stderr,
              disable=None) as bar:
        yield bar.update


def _split(args: argparse.Namespace) -> None:
    from quorant_cluster.split import split_fvecs

    total = fvecs_shape(args.input).count
    with _progress(total, "vec", "split") as update:
        path = split_fvecs(args.input, args.out_dir, args.shards, progress=update)
    m = Manifest.load(path)
    print(f"Wrote {len(m.shards)} shards of {m.count} vectors (dim={m.dimension}): {path}")


def _train(args: argparse.Namespace) -> None:
    from quorant_cluster.train import train_shards

    total = Manifest.load(args.manifest).count
    with _progress(args.epochs, "epoch", "k-means") as epoch_done, \
            _progress(total, "vec", "file") as update:
        m = train_shards(args.manifest, args.clusters, epochs=args.epochs, metric=args.metric,
                         simd=not args.no_simd, sample=args.sample, seed=args.seed,
                         source=args.source, progress=update, cluster_order=args.cluster_order,
                         on_ray=args.ray, address=args.address, epoch_progress=epoch_done,
                         layout=args.layout, codes=args.codes, codes_sub_dim=args.codes_sub_dim,
                         timeout=args.timeout)
    assert m.index is not None
    order = " in cluster order" if m.cluster_ordered else ""
    if m.layout == "lists":
        order = " of whole lists" + order
    if m.codes is not None:
        order += f", with {m.codes.family} codes"
    print(f"Trained {m.index.clusters} clusters on {m.index.trained_on} vectors; "
          f"wrote {len(m.shards)} shard index files{order}")


def _encode(args: argparse.Namespace) -> None:
    from quorant_cluster.codes import encode_shards

    total = Manifest.load(args.manifest).count
    with _progress(total, "vec", "encode") as update:
        m = encode_shards(args.manifest, args.family, args.sub_dim, args.seed, on_ray=args.ray,
                          address=args.address, progress=update)
    print(f"Encoded {m.count} vectors of {len(m.shards)} shards as {args.family} codes: "
          f"{args.manifest}")


def _order(args: argparse.Namespace) -> None:
    from quorant_cluster.order import order_shards

    total = Manifest.load(args.manifest).count
    with _progress(total, "vec", "order") as update:
        m = order_shards(args.manifest, keep=args.keep, progress=update, codes=args.codes,
                         codes_sub_dim=args.codes_sub_dim)
    print(f"{len(m.shards)} shards of {m.count} vectors are in cluster order: {args.manifest}")


def _query(args: argparse.Namespace) -> None:
    from quorant_cluster.client import ShardedIndex

    manifest = Manifest.load(args.manifest)
    shape, records = map_fvecs(args.queries)
    if shape.dimension != manifest.dimension:
        raise ValueError(f"Queries in {args.queries} have dimension {shape.dimension}, the "
                         f"shards {manifest.dimension}.")
    queries = records[:, 1:]
    # Refused before the shards are opened; the output replaces its target only once complete.
    inputs = [args.manifest, args.queries, *manifest.file_paths()]
    refuse_output_onto_inputs(args.out, inputs)
    if args.distances is not None:
        refuse_output_onto_inputs(args.distances, [*inputs, args.out])
        if os.path.realpath(args.distances) == os.path.realpath(args.out):
            raise ValueError(f"The distances and the ids would both go to {args.out}; nothing "
                             f"was written.")
    if args.in_process:
        from quorant_cluster.inprocess import InProcessIndex

        serving = InProcessIndex(args.manifest, simd=not args.no_simd)
    else:
        serving = ShardedIndex(args.manifest, args.address, simd=not args.no_simd,
                               num_cpus=args.num_cpus, timeout=args.timeout)
    with serving as index, \
            ReplacingFile(args.out, inputs) as out, \
            _optional_output(args.distances, inputs) as dist_out, \
            _progress(shape.count, "query", "query") as update:
        for start in range(0, shape.count, args.batch):
            block = queries[start:start + args.batch]
            if args.codes:
                ids, dists = index.search_codes_batch(block, args.k, args.nprobe, args.rerank)
            else:
                ids, dists = index.search_batch(block, args.k, args.nprobe, args.metric)
            write_ivecs(out, ids)
            if dist_out is not None:
                dist_out.write(fvecs_records(dists))
            if update:
                update(len(ids))
    print(f"Wrote the {args.k} nearest ids of {shape.count} queries to {args.out}")
    if args.distances is not None:
        print(f"Wrote their distances to {args.distances}")


@contextlib.contextmanager
def _optional_output(path: Optional[str], inputs: List[str]) -> Iterator:
    """The file at path, replaced whole when the block succeeds, or None without a path."""
    if path is None:
        yield None
        return
    with ReplacingFile(path, inputs) as out:
        yield out


def _positive(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, not {value}")
    return value


def _metric(text: str) -> str:
    try:
        return check_metric(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


class _WithDefaults(argparse.HelpFormatter):
    """Help that ends each option's text with its default, where it has one (not a flag's)."""

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        if action.option_strings and action.default is not None and action.default is not False \
                and action.default is not argparse.SUPPRESS:
            text += " (default: %(default)s)"
        return text


def _codes_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--codes", choices=CODE_FAMILIES,
                   help="also encode every shard's lists as compact codes of this family "
                   "(seeded by --seed where the command has one)")
    p.add_argument("--codes-sub-dim", type=_non_negative, default=0,
                   help="dimensions per pq4 code (0: the batch module's default)")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="quorant-cluster", description=__doc__)
    sub = p.add_subparsers(dest="command", required=True)

    def command(name: str, text: str) -> argparse.ArgumentParser:
        # Every option's help ends with its default.
        return sub.add_parser(name, help=text, description=text, formatter_class=_WithDefaults)

    s = command("split", "write shard .fvecs files of contiguous ids and a manifest")
    s.add_argument("input", help=".fvecs file to split")
    s.add_argument("out_dir", help="folder for the shard files and manifest.json")
    s.add_argument("--shards", type=_positive, required=True, help="number of shards")
    s.set_defaults(run=_split)

    t = command("train", "train K-Means once and write one .ivf per shard")
    t.add_argument("manifest", help="the shards' manifest.json")
    t.add_argument("--clusters", type=_positive, required=True,
                   help="number of K-Means clusters (inverted lists)")
    t.add_argument("--epochs", type=_non_negative, default=10, help="K-Means iterations")
    t.add_argument("--metric", type=_metric, default="eucl",
                   help='"eucl" for squared Euclidean, "cos" for cosine')
    t.add_argument("--sample", type=_positive,
                   help="train on this many vectors drawn from the shards, not on all of them")
    t.add_argument("--seed", type=_non_negative, default=0,
                   help="seed of K-Means's start, whichever way it runs, of the sample draw and "
                   "of the codes: the same seed trains the same index (below 2**32)")
    t.add_argument("--source", help="the split .fvecs file, if it has moved")
    t.add_argument("--no-simd", action="store_true", help="use the plain kernels")
    t.add_argument("--cluster-order", action="store_true",
                   help="rewrite each shard's vectors list by list, with an id map")
    t.add_argument("--layout", choices=("ids", "lists"), default="ids",
                   help="shards of id ranges, or of whole lists balanced by size (in cluster "
                   "order; a query then visits only the shards holding its probed lists)")
    t.add_argument("--ray", action="store_true",
                   help="file the shards as Ray tasks in parallel (a local cluster unless "
                   "--address)")
    t.add_argument("--address", help="host:port of a running Ray cluster's head to file on")
    t.add_argument("--timeout", type=float,
                   help="on Ray, seconds that each wait of K-Means across the shards (an epoch), "
                   "the filing and the encoding may take (default: no limit)")
    _codes_options(t)
    t.set_defaults(run=_train)

    e = command("encode", "encode every trained shard's lists as compact codes")
    e.add_argument("manifest", help="the trained shards' manifest.json")
    e.add_argument("--family", choices=CODE_FAMILIES, default="pq4", help="code family")
    e.add_argument("--sub-dim", type=_non_negative, default=0,
                   help="dimensions per pq4 code (0: the batch module's default)")
    e.add_argument("--seed", type=_non_negative, default=0, help="seed of the encoding")
    e.add_argument("--ray", action="store_true",
                   help="encode the shards as Ray tasks in parallel (a local cluster unless "
                   "--address)")
    e.add_argument("--address", help="host:port of a running Ray cluster's head to encode on")
    e.set_defaults(run=_encode)

    o = command("order", "rewrite trained shards in cluster order, with id maps")
    o.add_argument("manifest", help="the trained shards' manifest.json")
    o.add_argument("--keep", action="store_true", help="keep the id-ordered shard files")
    _codes_options(o)
    o.set_defaults(run=_order)

    q = command("query", "answer an .fvecs file of queries; ids go to an .ivecs file")
    q.add_argument("manifest", help="the shards' manifest.json")
    q.add_argument("queries", help=".fvecs file of queries")
    q.add_argument("out", help=".ivecs file for the ids (-1 where fewer than k exist)")
    q.add_argument("-k", type=int, default=10, help="neighbours per query")
    q.add_argument("--nprobe", type=int, default=1,
                   help="inverted lists scored per query (trained shards)")
    q.add_argument("--metric", type=_metric, default="eucl",
                   help='"eucl" for squared Euclidean, "cos" for cosine')
    q.add_argument("--distances", metavar="FVECS",
                   help=".fvecs file for the distances, row for row with the ids (+inf where "
                   "fewer than k exist)")
    q.add_argument("--address", help="host:port of a running Ray cluster's head; without it a "
                   "local cluster is started and stopped")
    q.add_argument("--batch", type=_positive, default=1024, help="queries per round trip")
    q.add_argument("--num-cpus", type=float, default=1.0, help="CPUs reserved per shard actor")
    q.add_argument("--timeout", type=float, default=120.0,
                   help="seconds to wait for the cluster, the shards and each batch")
    q.add_argument("--no-simd", action="store_true", help="use the plain kernels")
    q.add_argument("--in-process", action="store_true",
                   help="serve the shards in this process on every core, without Ray")
    q.add_argument("--codes", action="store_true",
                   help="scan the shards' compact codes and rescore exactly (the codes' metric)")
    q.add_argument("--rerank", type=_non_negative,
                   help="with --codes: candidates rescored per shard (default: the family's)")
    q.set_defaults(run=_query)
    return p


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # every failure is reported as one line
        print(f"error: {' '.join(str(e).split())}", file=sys.stderr)
        return EXIT_FAILED
    return 0
