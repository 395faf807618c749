"""Per-call cost of passing a vector argument: the same 128 floats given to search and add_vector
as a Python list, a float32 array and a float64 array. The index is tiny, so the call's own work
is small and the argument conversion shows.

    python -m benchmarks.bench_convert [--n 10] [--calls 20000]
"""
import argparse
import time

import numpy as np

from benchmarks.common import DIM, clustered_vectors, queries_like, run_main, setup_line


def per_call_us(call, arg, calls, repeats):
    """Best of `repeats` runs of `calls` calls, in microseconds per call."""
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        for _ in range(calls):
            call(arg)
        best = min(best, time.perf_counter() - t)
    return best / calls * 1e6


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10,
                        help="vectors in the index (default: %(default)s)")
    parser.add_argument("--dim", type=int, default=DIM, help="dimension (default: %(default)s)")
    parser.add_argument("--calls", type=int, default=20_000,
                        help="calls per timing (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=5,
                        help="timings per form, the best kept (default: %(default)s)")
    args = parser.parse_args(argv)
    import quorant

    base = clustered_vectors(args.n, args.dim)
    query = queries_like(base, 1)[0]
    forms = [
        ("list", query.tolist()),
        ("float32 array", query.astype(np.float32)),
        ("float64 array", query.astype(np.float64)),
    ]

    idx = quorant.VectorIndex()
    for v in base:
        idx.add_vector(v.tolist())
    answers = {idx.search(arg, k=5) == idx.search(forms[0][1], k=5) for _, arg in forms}
    assert answers == {True}, "every form of the query must give the same answer"

    setup = setup_line(n=args.n, dim=args.dim, k=5, clusters=0, nprobe=1, simd="off",
                       calls=args.calls, repeats=args.repeats)

    def search(q):
        idx.search(q, 5)

    rows = []
    for form, arg in forms:
        rows.append(("search", form, per_call_us(search, arg, args.calls, args.repeats)))
    for form, arg in forms:
        sink = quorant.VectorIndex()  # grows by calls * repeats vectors, freed after the form
        cost = per_call_us(sink.add_vector, arg, args.calls, args.repeats)
        rows.append(("add_vector", form, cost))
        del sink

    print(f"setup: {setup}")
    for op in ("search", "add_vector"):
        times = {form: us for o, form, us in rows if o == op}
        list_us = times["list"]
        for form, us in times.items():
            print(f"{op:10s} {form:14s} {us:8.2f} us/call  list/this = {list_us / us:5.2f}x")


if __name__ == "__main__":
    run_main(main)
