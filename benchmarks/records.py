"""The benchmarks' results as typed records: each bench_* module returns these, and report.py
renders them. Every figure is measured once, in this process's CPU time unless a field says
otherwise."""
import json
import typing
from dataclasses import dataclass, field, fields, is_dataclass
from typing import List, Optional


@dataclass
class Machine:
    cpu: str
    cores: int
    python: str
    numpy: str
    faiss: str
    hnswlib: str
    date: str
    load_before: str
    load_after: str = ""


@dataclass
class DatasetInfo:
    name: str  # as printed: "clustered 100k", "real 100k"
    slug: str  # in file names: "clustered-100k"
    n: int
    dim: int
    queries: int
    clusters: int
    source: str


@dataclass
class ExhaustiveRow:
    """One method's single-query throughput over the untrained index (exact search)."""
    data: str
    method: str
    storage: str
    threads: int
    qps: float
    scan_gbs: float
    of_bandwidth: float
    recall: float
    queries: int
    context: bool = False  # two threads, all queries in one call, wall time: not a fair peer


@dataclass
class Exhaustive:
    data: str
    setup: str
    rows: List[ExhaustiveRow]


@dataclass
class TrainingRow:
    """build_index's time per epoch against faiss K-Means's time per iteration, same data."""
    data: str
    n: int
    dim: int
    clusters: int
    epochs: int
    quorant_s_per_epoch: float
    faiss_s_per_iter: float
    pair_elements_per_s: float
    # Share of the exact distances that training skipped, per epoch, when the library reports it.
    skipped_per_epoch: Optional[List[float]] = None


@dataclass
class SweepPoint:
    param: int  # nprobe or ef
    recall: float
    qps: float


@dataclass
class HnswBuild:
    M: int
    ef_construction: int
    threads: int
    build_wall_s: float
    cached: bool


@dataclass
class IvfSweep:
    """Recall@10 against queries per second: quorant and faiss IndexIVFFlat over nprobe, hnswlib
    over ef, one thread and one query per call; faiss on two threads batched as context (wall)."""
    data: str
    setup: str
    quorant: List[SweepPoint] = field(default_factory=list)
    faiss: List[SweepPoint] = field(default_factory=list)
    hnswlib: List[SweepPoint] = field(default_factory=list)
    faiss_2t_batched: List[SweepPoint] = field(default_factory=list)
    hnsw: Optional[HnswBuild] = None


@dataclass
class GatherRow:
    """One probing depth of quorant_bench_gather: the reference loop's cost per candidate and
    search's cost per added candidate (slope from nprobe 1), thread CPU time, best of rounds."""
    data: str
    mode: str  # "memory" or "mapped"
    n: int
    dim: int
    clusters: int
    nprobe: int
    queries: int
    candidates: int  # over all queries
    reference_ns: float
    reference_prefetch: str
    quorant_marginal_ns: Optional[float]  # None at nprobe 1, the slope's base
    search_ns: float  # whole search time per candidate, ranking included
    same_results: bool
    rss_kb: int
    anon_huge_kb: int
    file_pmd_kb: int
    # The contiguous reference: as many records scored as runs, one per probed list, where the
    # list would lie in cluster order; runs_are_lists when those are the probed records (a
    # cluster-ordered store).
    contiguous_ns: Optional[float] = None
    contiguous_ahead: Optional[int] = None  # records prefetched ahead, 0 for none
    runs_are_lists: Optional[bool] = None
    order: str = "id"  # "id" or "cluster": the store's record order

    @property
    def ratio(self):
        if self.quorant_marginal_ns is None:
            return None
        return self.quorant_marginal_ns / self.reference_ns

    @property
    def contiguous_ratio(self):
        if self.quorant_marginal_ns is None or not self.contiguous_ns:
            return None
        return self.quorant_marginal_ns / self.contiguous_ns


@dataclass
class LoadRow:
    n: int
    dim: int
    file_bytes: int
    load_fvecs_ms: float
    load_fvecs_min_ms: float
    np_memmap_ms: float
    np_fromfile_ms: float


@dataclass
class Report:
    machine: Machine
    bandwidth_gbs: float
    bandwidth_repeats: int
    train_setup: str
    load_repeats: int
    datasets: List[DatasetInfo] = field(default_factory=list)
    exhaustive: List[Exhaustive] = field(default_factory=list)
    training: List[TrainingRow] = field(default_factory=list)
    ivf: List[IvfSweep] = field(default_factory=list)
    gather: List[GatherRow] = field(default_factory=list)
    load: List[LoadRow] = field(default_factory=list)


def _from_json(tp, value):
    """`value`, as json.load gives it, turned back into the type `tp` of a record's field."""
    if value is None:
        return None
    if is_dataclass(tp):
        hints = typing.get_type_hints(tp)
        return tp(**{f.name: _from_json(hints[f.name], value[f.name]) for f in fields(tp)
                     if f.name in value})
    args = [a for a in typing.get_args(tp) if a is not type(None)]
    if typing.get_origin(tp) is list:
        return [_from_json(args[0], v) for v in value]
    if typing.get_origin(tp) is typing.Union:
        return _from_json(args[0], value)
    return value


def load_report(path):
    """A Report from the report.json that an earlier run wrote."""
    with open(path) as f:
        return _from_json(Report, json.load(f))
