"""The client: one actor per shard on a Ray cluster, every answer merged by (distance, global
id) into what one index over all the vectors returns."""
from __future__ import annotations

import contextlib
import json
import operator
import os
import pickle
import platform
import socket
import subprocess
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from quorant_cluster.front import Calls, ShardFront, query_rows
from quorant_cluster.lists import ListRouter
from quorant_cluster.manifest import Manifest
from quorant_cluster.serve import (ShardServer, answer_width, merge_answers, merge_batches,
                                   one_line_exception)
from quorant_cluster.util import check_metric, check_timeout, import_ray, one_line

DEFAULT_TIMEOUT = 120.0
# How calls reach the shards: a compiled graph where Ray can build one ("auto" falls back to
# classic actor calls where it cannot), or classic actor calls only.
FANOUTS = ("auto", "compiled", "classic")
# Batches of at most this many rows go through the compiled graph; larger ones are put into
# the object store once and read there by every shard.
COMPILED_BATCH_ROWS = 64
# Seconds after a compiled graph broke (an actor died) before one is built again.
RECOMPILE_PAUSE = 2.0
# Seconds a compiled run may take before classic calls take over the call: a graph whose actor
# was lost with its node waits for an answer that never comes, where a classic call fails.
COMPILED_WAIT = 1.0
# A call whose actor dies under it (a killed process, a lost node) is sent again to the restarted
# actor, until the actor has died this many more times during the call: then the call is refused,
# so that a call that kills its actor every time is not retried for ever.
TASK_RETRIES = 1
# Seconds between sending a call again while its actor is being restarted.
RETRY_PAUSE = 0.2

# Run in a child process that is killed at the deadline: Ray's own GCS client retries a listener
# that never answers for far longer than any timeout, and cannot be abandoned in-process.
_PROBE = """
import json, sys
from ray._raylet import GcsClient
try:
    client = GcsClient(address=sys.argv[1])
    meta = client.internal_kv_get(b"CLUSTER_METADATA", b"cluster", timeout=float(sys.argv[2]))
    print(json.dumps({"metadata": (meta or b"{}").decode()}))
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": " ".join(str(e).split())}))
"""


class ClusterUnavailableError(ConnectionError):
    """No Ray cluster answers at the given address, or it refuses this client; the message says
    which, on one line."""


class ShardPlacementError(RuntimeError):
    """The cluster has no room for every shard actor; the message says what each asks for and
    what the cluster has."""


def connect(address: Optional[str] = None, timeout: float = DEFAULT_TIMEOUT) -> bool:
    """Joins the Ray cluster at address ("host:port" of its head), or starts a new local one on
    127.0.0.1 without a dashboard when address is None (never one found on the machine). Joining
    waits at most timeout seconds and presents Ray's authentication token when the cluster asks
    for one; a refusal is a one-line ClusterUnavailableError saying why. Returns whether this
    call started or joined Ray (False when the process was already connected); the caller then
    owns the connection and ends it with ray.shutdown()."""
    timeout = check_timeout(timeout)
    ray = import_ray()
    if ray.is_initialized():
        return False
    if address is None:
        # "local" starts a new cluster even where a running one left its address file behind.
        # Ray starts workers at niceness 15, so on a busy machine the shards would get a fraction
        # of the CPU that the caller's own process gets.
        ray.init(address="local", include_dashboard=False, log_to_driver=False,
                 _node_ip_address="127.0.0.1", _system_config={"worker_niceness": 0})
        return True
    if address != "auto" and not address.startswith("ray://"):
        _probe(address, timeout)
    try:
        ray.init(address=address, log_to_driver=False)
    except (ConnectionError, RuntimeError) as e:
        raise ClusterUnavailableError(f"No Ray cluster at {address}: {one_line(e)}") from None
    return True


def _probe(address: str, timeout: float) -> None:
    """Returns once the GCS at address answers this client within timeout, with this process's
    Ray and Python versions; switches this process to token authentication when that is what
    made the cluster answer. Otherwise ClusterUnavailableError saying why."""
    deadline = time.monotonic() + timeout
    host, _, port = address.rpartition(":")
    try:
        with socket.create_connection((host.strip("[]"), int(port)), timeout=timeout):
            pass
    except ValueError:
        raise ClusterUnavailableError(f"Not a host:port address: {address}") from None
    except ConnectionRefusedError:
        raise ClusterUnavailableError(f"No Ray cluster at {address}: nothing listens there.") \
            from None
    except socket.timeout:
        raise ClusterUnavailableError(f"No Ray cluster answered at {address} within {timeout} s.") \
            from None
    except OSError as e:
        raise ClusterUnavailableError(f"No Ray cluster at {address}: {one_line(e)}") from None
    answer = _run_probe(address, timeout, deadline, dict(os.environ))
    token_mode = os.environ.get("RAY_AUTH_MODE", "").lower() == "token"
    present_token = answer.get("error") == "AuthenticationError" \
        and "RAY_AUTH_MODE" not in os.environ and _token_available()
    if present_token:  # Ray presents a token only in token mode, even when it has one
        answer = _run_probe(address, timeout, deadline, {**os.environ, "RAY_AUTH_MODE": "token"})
    if answer.get("error") == "AuthenticationError":
        if (token_mode or present_token) and _token_available():
            raise ClusterUnavailableError(f"Ray at {address} refused this client's "
                                          "authentication token.")
        raise ClusterUnavailableError(
            f"Ray at {address} requires an authentication token and this client has none "
            "(set RAY_AUTH_TOKEN or RAY_AUTH_TOKEN_PATH, or put it in ~/.ray/auth_token).")
    if "error" in answer:
        raise ClusterUnavailableError(f"No Ray cluster at {address}: {answer['message'][:300]}")
    check_versions(address, answer["metadata"])
    if present_token:
        _enable_token_auth()


def _run_probe(address: str, timeout: float, deadline: float, env: Dict[str, str]) -> dict:
    """The probe's answer: {"metadata": JSON text} or {"error": type name, "message": text}."""
    left = max(0.0, deadline - time.monotonic())
    try:
        done = subprocess.run([sys.executable, "-c", _PROBE, address, str(left)], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=left)
        return json.loads(done.stdout.strip().splitlines()[-1])
    except subprocess.TimeoutExpired:
        raise ClusterUnavailableError(f"No Ray cluster answered at {address} within {timeout} s.") \
            from None
    except (IndexError, ValueError):
        raise ClusterUnavailableError(f"No Ray cluster at {address}: the probe failed: "
                                      f"{' '.join(done.stderr.split())[:300]}") from None


def check_versions(address: str, metadata: str) -> None:
    """ClusterUnavailableError unless the cluster's Ray and Python versions (its GCS metadata,
    JSON) are ones this process can join, by Ray's own rule."""
    ray = import_ray()
    from ray._private.utils import check_version_info

    try:
        meta = json.loads(metadata)
        if "ray_version" in meta:
            check_version_info(meta, "this process")
    except Exception as e:  # Ray's message spans lines
        raise ClusterUnavailableError(f"Ray at {address} does not match this process "
                                      f"(Ray {ray.__version__}, Python "
                                      f"{platform.python_version()}): {one_line(e)}") from None


def _token_available() -> bool:
    from ray._raylet import AuthenticationTokenLoader  # type: ignore[attr-defined]

    return AuthenticationTokenLoader.instance().has_token(ignore_auth_mode=True)


def _enable_token_auth() -> None:
    # As Ray does for a cluster it finds itself: the mode is read from the environment, and the
    # cached configuration must be refreshed for this process to see it.
    from ray._raylet import Config  # type: ignore[attr-defined]

    os.environ["RAY_AUTH_MODE"] = "token"
    Config.initialize("")


class _SharedConnection:
    """The connection ShardedIndex opened, shared by every client that found it open and ended
    by the last of them to close; a connection the caller opened is never ended here."""
    owned = False
    users = 0

    @classmethod
    def acquire(cls, address: Optional[str], timeout: float) -> bool:
        ray = import_ray()
        if ray.is_initialized():
            if not cls.owned:
                return False
        else:
            cls.owned = connect(address, timeout)
            cls.users = 0
        cls.users += 1
        return True

    @classmethod
    def release(cls) -> None:
        cls.users -= 1
        if cls.users == 0 and cls.owned:
            cls.owned = False
            import_ray().shutdown()


class CompiledFanout:
    """One compiled Ray graph over every shard actor, for single queries and small batches: a
    run costs a fraction of a classic actor call. Each run gives every actor its pickled call
    or None; answers and a shard's exceptions come back in band (see
    ShardServer.run_compiled), so a refused query never breaks the graph. One run at a time:
    callers take lock, and a caller that finds it taken uses classic calls instead."""

    def __init__(self, ray: Any, actors: Sequence[Any]) -> None:
        from ray.dag import InputNode, MultiOutputNode

        with InputNode() as inp:
            dag = MultiOutputNode([a.run_compiled.bind(inp[s]) for s, a in enumerate(actors)])
        self._ray = ray
        self._graph = dag.experimental_compile()
        self._count = len(actors)
        self.lock = threading.Lock()

    def call(self, method: str, calls: Sequence[Tuple[int, tuple]], timeout: float) -> list:
        """method(*args) on shard s for each (s, args), results in order. _InBand carries a
        shard's exception; anything else raised is the graph's own failure."""
        requests: List[Optional[bytes]] = [None] * self._count
        try:
            for s, args in calls:
                requests[s] = pickle.dumps((method, args), protocol=pickle.HIGHEST_PROTOCOL)
        except Exception:
            raise _Unpicklable() from None
        answers = self._ray.get(self._graph.execute(*requests), timeout=timeout)
        results = []
        for s, _ in calls:
            ok, value = pickle.loads(answers[s])
            if not ok:
                raise _InBand(value)
            results.append(value)
        return results

    def close(self) -> None:
        with contextlib.suppress(Exception):  # an actor already gone needs no stopping
            self._graph.teardown()


class _Unpicklable(Exception):
    """Arguments that only Ray's serializer can send: classic calls send them."""


class _InBand(Exception):
    """A shard's own exception, carried out of a compiled graph's run."""

    def __init__(self, error: BaseException) -> None:
        super().__init__(str(error))
        self.error = error


class ShardedIndex(ShardFront):
    """Serves the shards named by a manifest, one Ray actor each, and answers like one
    VectorIndex over all their vectors. Uses this process's Ray connection when there is one;
    otherwise joins the cluster at address, or starts a local one on 127.0.0.1 when address is
    None. Every wait, connecting included, is bounded by timeout seconds. The shard files must
    be at the manifest's path on every node that may host an actor (a shared or copied
    folder). fanout: "auto" sends single queries and small batches through a compiled Ray
    graph where Ray can build one (classic actor calls otherwise), "compiled" requires the
    graph, "classic" never builds it. Shards of whole lists get only the queries whose probed
    lists they hold."""

    def __init__(self, manifest_path: str, address: Optional[str] = None, *, simd: bool = True,
                 num_cpus: float = 1.0, max_restarts: int = -1,
                 timeout: float = DEFAULT_TIMEOUT,
                 actor_options: Optional[Dict[str, Any]] = None, fanout: str = "auto") -> None:
        if fanout not in FANOUTS:
            raise ValueError(f'Fanout must be "auto", "compiled" or "classic", not {fanout!r}.')
        self.actors: List[Any] = []
        self.router: Optional[ListRouter] = None
        self.fanout = fanout
        self._compiled: Optional[CompiledFanout] = None
        self._compiled_broke = 0.0
        self._compile_lock = threading.Lock()
        self.compile_error: Optional[str] = None
        self._shared = False
        self._closed = False
        self.timeout = timeout
        self.manifest = Manifest.load(manifest_path)
        ray = self._ray = import_ray()
        # actor_options (Ray's actor options: resources, scheduling, runtime_env...) override
        # these defaults. Ray checks them here, before anything is started.
        options: Dict[str, Any] = {**dict(num_cpus=num_cpus, max_restarts=max_restarts,
                                          max_task_retries=0,
                                          scheduling_strategy="SPREAD"),
                                   **(actor_options or {})}
        actor = ray.remote(ShardServer).options(**options)
        self._shared = _SharedConnection.acquire(address, self.timeout)
        try:
            check_room(ray, options, len(self.manifest.shards))
            # A batch runs on as many threads as the actor has whole CPUs reserved.
            threads = max(1, int(options.get("num_cpus") or 1))
            self.actors = [actor.remote(self.manifest.directory, shard, simd, threads)
                           for shard in self.manifest.shards]
            try:
                self._call("ping")
            except TimeoutError:
                raise ShardPlacementError(_unplaced_message(ray, options, self.timeout)) from None
            if self.manifest.layout == "lists":
                self.router = ListRouter(self._call("centroids"), simd)
            if fanout != "classic":
                self._compile(required=fanout == "compiled")
        except BaseException:
            self.close()
            raise

    @property
    def timeout(self) -> float:
        """Seconds any one call waits for the shards; a finite number > 0."""
        return self._timeout

    @timeout.setter
    def timeout(self, value: float) -> None:
        self._timeout = check_timeout(value)

    # -- queries --------------------------------------------------------------------------

    def search(self, query: Sequence[float], k: int = 1, nprobe: int = 1,
               metric: str = "eucl") -> List[Tuple[int, float]]:
        """Up to k (global id, distance) pairs, nearest first: one index's answer."""
        check_metric(metric)
        method, calls = self._query_calls("search", query, k, nprobe, metric, (metric,))
        parts = self._call_compiled(method, calls)
        if parts is None:
            # Arguments and answer pickled into one bytes object each (see search_pickled).
            try:
                pickled = [(s, (pickle.dumps(args, protocol=pickle.HIGHEST_PROTOCOL),))
                           for s, args in calls]
            except Exception:  # what only Ray's serializer can send goes the general way
                parts = self._call_each(method, calls)
            else:
                parts = [pickle.loads(p) for p in self._call_each(method + "_pickled", pickled)]
        return merge_answers(parts, k)

    def search_batch(self, queries: np.ndarray, k: int = 1, nprobe: int = 1,
                     metric: str = "eucl") -> Tuple[np.ndarray, np.ndarray]:
        """Row r of the (n, dimension) array answered as search(queries[r], ...): int64 ids and
        float32 distances of shape (n, min(k, num_vectors)), padded with -1 and +inf where an
        answer is shorter. The array is put into the object store once and read there by every
        shard."""
        self._open()
        check_metric(metric)
        return self._search_batch("search_batch", queries, k, nprobe, metric, (metric,))

    def search_codes(self, query: Sequence[float], k: int = 1, nprobe: int = 1,
                     rerank: Optional[int] = None, filter: Any = None) -> List[Tuple[int, float]]:
        """Up to k (global id, distance) pairs, nearest first, found on the shards' compact
        codes (quorant_batch.search_codes on each shard, rerank candidates pooled per shard,
        the codes' metric): every distance is what one index's search reports for that id, and
        equal distances come by ascending id. filter: the global ids that may be returned, as
        quorant_batch.search_codes takes ids (a 1-D boolean array, or an iterable of ids)."""
        return self._search_codes(query, k, nprobe, rerank, filter)

    def _answers(self, method: str, calls: Calls) -> list:
        parts = self._call_compiled(method, calls)
        return self._call_in_band(method, calls) if parts is None else parts

    def _batch_answers(self, method: str, queries: np.ndarray,
                       calls: Callable[[Any], Calls]) -> list:
        # A small batch goes through the compiled graph; a larger one is put into the object
        # store once and read there by every shard.
        answers = self._call_compiled(method, calls(queries)) \
            if len(queries) <= COMPILED_BATCH_ROWS else None
        if answers is None:
            answers = self._call_each(method, calls(self._ray.put(queries)))
        return answers

    def build_graphs(self, degree: int = 32, ef_construction: int = 200, metric: str = "eucl",
                     seed: int = 0, bits: int = 4) -> None:
        """Builds a proximity graph (quorant_batch.Graph) over each shard's vectors in its
        actor, all shards at once; search_graph and search_graph_batch walk them. The graphs
        live in the actors' memory: an actor that restarts answers "The graph is not built."
        until this is called again."""
        check_metric(metric)
        self._call("build_graph", degree, ef_construction, metric, seed, bits)

    def search_graph(self, query: Sequence[float], k: int = 10, ef: int = 64,
                     rerank: Optional[int] = None) -> List[Tuple[int, float]]:
        """Up to k (global id, distance) pairs, nearest first: every shard's graph answer for
        the query (each distance exact, as search reports it), merged."""
        return merge_answers(self._call("search_graph", query, k, ef, rerank), k)

    def search_graph_batch(self, queries: np.ndarray, k: int = 10, ef: int = 64,
                           rerank: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]:
        """search_graph for each row, shaped as search_batch answers."""
        self._open()
        queries = np.ascontiguousarray(query_rows(queries), dtype=np.float32)
        parts = self._call("search_graph_batch", self._ray.put(queries), k, ef, rerank)
        return merge_batches(parts, answer_width(k, self.num_vectors))

    def get_vector(self, global_id: int) -> List[float]:
        """A copy of vector global_id (an int, or any integer with __index__ such as NumPy's)
        from the shard that holds it."""
        self._open()
        gid = None
        if not isinstance(global_id, bool):
            with contextlib.suppress(TypeError):
                gid = operator.index(global_id)
        if self.router is not None and gid is not None and 0 <= gid < self.num_vectors:
            found = [v for v in self._call("get_global", gid) if v is not None]
            return found[0]
        if self.router is not None:
            s, local = 0, global_id  # refused by a shard's module as one index refuses it
        elif gid is not None and -2**31 <= gid < 2**31:
            s = self.manifest.shard_of(gid)
            # A negative id is refused by the shard exactly as by one index.
            local = gid if gid < 0 else gid - self.manifest.shards[s].offset
        else:
            s, local = 0, global_id  # the shard's own conversion raises the usual error
        return self._call("get_vector", local, shards=[s])[0]

    def process_info(self) -> List[dict]:
        """Per shard: the serving process's pid, node id and resident memory (kB)."""
        return self._call("process_info")

    # -- lifetime -------------------------------------------------------------------------

    def close(self) -> None:
        """Stops the shard actors, and Ray itself only when this client started or joined it
        (a connection the caller opened stays open). Every later call is refused."""
        actors, self.actors = self.actors, []
        self._closed = True
        compiled, self._compiled = self._compiled, None
        if compiled is not None:
            with compiled.lock:
                compiled.close()
        for a in actors:
            with contextlib.suppress(Exception):  # an actor already gone needs no stopping
                self._ray.kill(a, no_restart=True)
        if self._shared:
            self._shared = False
            _SharedConnection.release()

    def __enter__(self) -> "ShardedIndex":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _open(self) -> List[Any]:
        if self._closed:
            raise RuntimeError("This ShardedIndex is closed.")
        return self.actors

    # -- fan-out ----------------------------------------------------------------------------

    @property
    def compiled(self) -> bool:
        """Whether calls currently go through a compiled graph."""
        return self._compiled is not None

    def _compile(self, required: bool = False) -> None:
        """Builds the compiled graph; where Ray cannot, classic calls stay (or, when required,
        RuntimeError saying why)."""
        try:
            self._compiled = CompiledFanout(self._ray, self._open())
            self.compile_error = None
        except Exception as e:
            self.compile_error = one_line(e)
            if required:
                raise RuntimeError(f"Ray cannot compile the shards' graph: "
                                   f"{self.compile_error}") from None

    def _call_compiled(self, method: str, calls: Sequence[Tuple[int, tuple]]) -> Optional[list]:
        """method on the shards through the compiled graph; None when there is none, another
        thread is running it, or it broke (an actor died): the caller then makes classic calls,
        which retry a restarted actor, and the graph is built again a little later."""
        compiled = self._compiled
        if compiled is None:
            if (self._compiled_broke and time.monotonic() - self._compiled_broke > RECOMPILE_PAUSE
                    and self._compile_lock.acquire(blocking=False)):
                try:
                    self._compiled_broke = 0.0
                    self._call("ping")  # every actor is back before the graph binds them
                    self._compile()
                except Exception:  # not yet: classic calls go on, and it is tried again later
                    self._compiled_broke = time.monotonic()
                finally:
                    self._compile_lock.release()
            return None
        if not compiled.lock.acquire(blocking=False):
            return None
        try:
            if self._compiled is not compiled:  # closed or dropped meanwhile
                return None
            return compiled.call(method, calls, min(self.timeout, COMPILED_WAIT))
        except _InBand as e:
            raise e.error from None
        except _Unpicklable:
            return None
        except (TimeoutError, self._ray.exceptions.GetTimeoutError):
            self._drop_compiled(compiled)
            if self.timeout <= COMPILED_WAIT:  # the caller's whole wait has passed
                raise TimeoutError(f"No answer from the shards within {self.timeout} s.") \
                    from None
            if all(_actor_state(a)[0] == "ALIVE" for a in self._open()):
                # Slow, not broken: calls this long gain nothing from the graph.
                self._compiled_broke = 0.0
                self.compile_error = f"a compiled run took over {COMPILED_WAIT} s"
            return None
        except Exception:
            self._drop_compiled(compiled)
            return None
        finally:
            compiled.lock.release()

    def _drop_compiled(self, compiled: CompiledFanout) -> None:
        self._compiled = None
        self._compiled_broke = time.monotonic()
        compiled.close()

    def _call_in_band(self, method: str, calls: Sequence[Tuple[int, tuple]]) -> list:
        """method(*args) on shard s for each (s, args) by classic calls to run_compiled: the
        arguments and answers pickled into one bytes object each, which for one small query
        costs less than Ray's serialization of each of them."""
        try:
            pickled = [(s, (pickle.dumps((method, args), protocol=pickle.HIGHEST_PROTOCOL),))
                       for s, args in calls]
        except Exception:  # what only Ray's serializer can send goes the general way
            return self._call_each(method, calls)
        results = []
        for answer in self._call_each("run_compiled", pickled):
            ok, value = pickle.loads(answer)
            if not ok:
                raise value
            results.append(value)
        return results

    def _call(self, method: str, *args: Any, shards: Optional[Sequence[int]] = None) -> list:
        """method(*args) on each shard's actor (every shard by default); see _call_each."""
        shards = range(len(self._open())) if shards is None else shards
        return self._call_each(method, [(s, args) for s in shards])

    def _call_each(self, method: str, calls: Sequence[Tuple[int, tuple]]) -> list:
        """method(*args) on shard s's actor for each (s, args): every result in order.
        Otherwise the first failure as the shard raised it (its own type, its message on one
        line), once every answer has been collected so that none is left to be reported later;
        or TimeoutError once the timeout has passed, with every call still running cancelled.
        A call whose actor died is sent again once the actor is back, unless the actor died
        more than TASK_RETRIES times more during the call: then it fails, naming the shard."""
        ray = self._ray
        actors = self._open()
        deadline = time.monotonic() + self.timeout
        refs = [getattr(actors[s], method).remote(*args) for s, args in calls]
        try:
            return ray.get(refs, timeout=self.timeout)
        except ray.exceptions.GetTimeoutError:
            self._cancel(refs)
            raise TimeoutError(f"No answer from the shards within {self.timeout} s.") from None
        except (ray.exceptions.RayTaskError, ray.exceptions.RayActorError):
            pass  # collected one by one below, to raise the first shard's failure
        results, failure = [], None
        for i, (s, args) in enumerate(calls):
            restarts_at_failure = None
            while True:
                try:
                    results.append(ray.get(refs[i],
                                           timeout=max(0.0, deadline - time.monotonic())))
                    break
                except ray.exceptions.GetTimeoutError:
                    self._cancel(refs)
                    raise TimeoutError(f"No answer from the shards within {self.timeout} s.") \
                        from None
                except ray.exceptions.RayTaskError as e:
                    failure = failure or _unwrap(e)
                    break
                except ray.exceptions.RayActorError:
                    if self._closed:  # closed by another thread while this call was running
                        failure = failure or RuntimeError("This ShardedIndex is closed.")
                        break
                    state, restarts = _actor_state(actors[s])
                    if restarts_at_failure is None:
                        restarts_at_failure = restarts
                    # Ray may report the first death before or after it counts the restart,
                    # so deaths after the first failure are what the bound counts.
                    if state == "DEAD" or restarts - restarts_at_failure > TASK_RETRIES:
                        failure = failure or RuntimeError(
                            f"Shard {s} ({self.manifest.shards[s].vectors.name}) died "
                            "answering this call, also when it was retried.")
                        break
                    # Until Ray notices a lost node, a call sent again fails at once.
                    time.sleep(min(RETRY_PAUSE, max(0.0, deadline - time.monotonic())))
                    refs[i] = getattr(actors[s], method).remote(*args)
        if failure is not None:
            raise failure
        return results

    def _cancel(self, refs: list) -> None:
        # A queued call is dropped; a running batch stops at its next block (see serve.py).
        for r in refs:
            with contextlib.suppress(Exception):  # best effort: the answers are abandoned
                self._ray.cancel(r)


def _actor_state(actor: Any) -> Tuple[str, int]:
    """The actor's state by Ray's name ("ALIVE", "RESTARTING", "DEAD"...) and how many times it
    has been restarted."""
    from ray._private.state import actors

    info = actors(actor._actor_id.hex())
    return info.get("State", "DEAD"), info.get("NumRestarts", 0)


def _requested(options: Dict[str, Any]) -> Dict[str, float]:
    """What one shard actor asks of a node, by Ray's resource names."""
    need = {"CPU": options.get("num_cpus"), "GPU": options.get("num_gpus"),
            "memory": options.get("memory"), **(options.get("resources") or {})}
    return {name: float(v) for name, v in need.items() if v}


def _amounts(resources: Dict[str, float], names: Sequence[str]) -> str:
    return ", ".join(f"{resources.get(n, 0):g} {n}" for n in names)


def check_room(ray: Any, options: Dict[str, Any], shards: int) -> None:
    """ShardPlacementError at once when the cluster's nodes, however empty, cannot hold every
    shard actor. Placement groups and node affinity are left to Ray."""
    if not isinstance(options.get("scheduling_strategy"), str):
        return
    need = _requested(options)
    if not need:
        return
    nodes = [n["Resources"] for n in ray.nodes() if n.get("Alive")]
    # Ray counts resources in units of 1/10000.
    room = sum(min(round(res.get(r, 0) * 1e4) // round(v * 1e4) for r, v in need.items())
               for res in nodes)
    if room < shards:
        total = {r: sum(res.get(r, 0) for res in nodes) for r in need}
        raise ShardPlacementError(
            f"The cluster has room for {room} of {shards} shards: each asks for "
            f"{_amounts(need, list(need))}, and its {len(nodes)} nodes have "
            f"{_amounts(total, list(need))}.")


def _unplaced_message(ray: Any, options: Dict[str, Any], timeout: float) -> str:
    need = _requested(options)
    free, total = ray.available_resources(), ray.cluster_resources()
    names = list(need) or ["CPU"]
    return (f"Not every shard started within {timeout} s: each asks for "
            f"{_amounts(need, names)}; the cluster has {_amounts(free, names)} free of "
            f"{_amounts(total, names)}.")


def _unwrap(e: Exception) -> BaseException:
    """The exception a shard raised, without Ray's remote traceback around it."""
    cause = getattr(e, "cause", None)
    if not isinstance(cause, BaseException):
        return RuntimeError(one_line(e))
    return one_line_exception(cause)

