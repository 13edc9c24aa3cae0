"""Fleets beyond one machine: ``propagate_fleet`` runs chunks of satellites as Dask tasks.

Each chunk is one task; inside it ``propagate_many`` propagates the chunk on the threads the
task may use. The trajectories come back to the caller, or, with ``output=`` a directory or an
fsspec URL, each task writes its chunk as one Parquet file (``morvantic.parquet``) and only a
summary comes back, so that the caller's memory does not grow with the fleet and a worker's
grows with its chunks in flight alone.

One run owns a fleet directory at a time (``_fleet.lock``, naming its process and host). Its
tasks stage their chunks under hidden names of the run's own (``.staged-<run>-part-00042.parquet``,
readers skip names starting with "." or "_"), each written under a temporary name and renamed
only while the run still owns the directory: a task that Dask runs again, after its worker died,
replaces its file with the same rows, and a task left running after its run ended writes
nothing. Only when every chunk is staged does the dataset change: the old ``_fleet.json`` goes,
the staged files replace the old parts, and the new ``_fleet.json`` is written last. A run that
fails, is interrupted or is terminated leaves the old dataset as it was; a directory without
``_fleet.json`` holds no complete fleet (``fleet_files`` says so).

Needs Dask's distributed scheduler and pyarrow: ``pip install 'morvantic[distributed]'``, on
the caller's machine and on every worker, with the same version of morvantic.
"""

import dataclasses
import errno
import json
import math
import os
import re
import secrets
import socket
import time
from typing import Any, Optional, Tuple

import numpy as np

from . import _arguments, _per_state, _variational
from ._checks import whole_number
from ._host import cores
from .epochs import scale_name
from .errors import PropagationError
from .frames import frame_name
from .propagation import _engine_seconds, propagate_many

__all__ = ["Failure", "FleetSummary", "fleet_files", "propagate_fleet"]

_OPTIONS = ("method", "step", "tol", "spacecraft", "max_points", "workers", "events", "impact", "forces", "stm",
            "stm_parameters", "covariance", "covariance_frame")
_SUMMARY = "_fleet.json"
_LOCK = "_fleet.lock"
_PROBE = ".morvantic-probe-"
_STAGED = ".staged-"
_PART = re.compile(r"part-[0-9]+\.parquet\Z")
# A chunk holds at most about this many points (64 bytes each, and as much again while it is written).
_POINTS_PER_CHUNK = 1 << 21
_CHUNKS_PER_THREAD = 16  # enough tasks that the last ones leave few workers idle
_ADAPTIVE_SECONDS_PER_POINT = 60.0  # a guess at an adaptive method's points, for the default chunk size
_CHUNK_SECONDS = 0.2  # the least work a task is given, by the package's estimate


@dataclasses.dataclass(frozen=True)
class Failure:
    """A satellite that could not be propagated: its ``index`` in the fleet, its ``id``, the kind
    of error ("PropagationError" or "MemoryError"), the ``reason`` and the last ``epoch`` reached
    (days, for a PropagationError)."""

    index: int
    id: Any
    kind: str
    reason: str
    epoch: Optional[float] = None


@dataclasses.dataclass(frozen=True)
class FleetSummary:
    """What a fleet written as Parquet holds: ``satellites`` in the fleet, ``written`` of them in
    ``files`` (names within ``output``) with ``points`` rows and ``bytes`` in all, the
    ``failures`` (in index order) and the wall-clock ``seconds`` of the run."""

    output: str
    satellites: int
    written: int
    points: int
    bytes: int
    files: Tuple[str, ...]
    failures: Tuple[Failure, ...]
    seconds: float

    def as_dict(self):
        result = dataclasses.asdict(self)
        result["files"], result["failures"] = list(self.files), [dataclasses.asdict(f) for f in self.failures]
        return result


def _distributed():
    try:
        import distributed
    except ImportError:
        raise ImportError("morvantic.distributed needs Dask's distributed scheduler: "
                          "pip install 'morvantic[distributed]'") from None
    return distributed


@dataclasses.dataclass(frozen=True)
class _Plan:
    """What every task of a fleet is given besides its satellites."""

    start: Any
    end: Any
    duration: Optional[float]
    every: Optional[float]
    options: dict
    workers: Optional[int]
    host_threads: dict
    store: Optional["_Store"]
    frame: str
    scale: str
    width: int
    raise_first: bool
    token: Optional[str] = None  # the run's: its chunks are staged, and written only while it owns the output


class _Store:
    """A directory on a file system fsspec reaches; local paths without fsspec's indirection."""

    def __init__(self, url, storage_options=None):
        self.storage_options = dict(storage_options or {})
        self.local = "://" not in url or url.startswith("file://")
        if self.local:
            self.root = os.path.abspath(url[len("file://"):] if url.startswith("file://") else url)
            self.url = self.root
        else:
            fs, root = self._fs_of(url)
            self.root, self.url = root.rstrip("/"), url.rstrip("/")
        self._fs = None

    def _fs_of(self, url):
        import fsspec

        return fsspec.core.url_to_fs(url, **self.storage_options)

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_fs"] = None
        return state

    @property
    def fs(self):
        if self._fs is None:
            self._fs = self._fs_of(self.url)[0]
        return self._fs

    def path(self, name):
        return os.path.join(self.root, name) if self.local else f"{self.root}/{name}"

    def make(self, probe):
        """Make the directory and write ``probe`` in it (for the workers to look for), or raise the
        OSError that keeps it from being written, naming it."""
        try:
            if self.local:
                if os.path.exists(self.root) and not os.path.isdir(self.root):
                    raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), self.root)
                os.makedirs(self.root, exist_ok=True)
            else:
                self.fs.makedirs(self.root, exist_ok=True)
            self.write(probe, lambda stream: stream.write(b"probe"))
        except OSError as exc:
            raise OSError(exc.errno, f"the output {self.url!r} cannot be written: {exc.strerror or exc}") from None

    def names(self):
        """The names in the directory; none while it does not exist."""
        try:
            if self.local:
                return os.listdir(self.root)
            return [entry.rstrip("/").rsplit("/", 1)[-1] for entry in self.fs.ls(self.root, detail=False)]
        except (FileNotFoundError, NotADirectoryError):
            return []

    def remove(self, name):
        try:
            if self.local:
                os.unlink(self.path(name))
            else:
                self.fs.rm(self.path(name))
        except FileNotFoundError:
            pass

    def exists(self, name):
        return os.path.exists(self.path(name)) if self.local else self.fs.exists(self.path(name))

    def write(self, name, write, allowed=None):
        """Call ``write(binary_file)`` on a temporary file and rename it to ``name``; the bytes
        written, or None (and nothing written) when ``allowed()`` says no before the rename."""
        temporary = f".{name}.{secrets.token_hex(6)}.tmp"
        try:
            if self.local:
                with open(self.path(temporary), "wb") as stream:
                    write(stream)
                size = os.path.getsize(self.path(temporary))
            else:
                with self.fs.open(self.path(temporary), "wb") as stream:
                    write(stream)
                size = self.fs.size(self.path(temporary))
            if allowed is not None and not allowed():
                self.remove(temporary)
                return None
            self.rename(temporary, name)
            if allowed is not None and not allowed():
                # The run ended between the check and the rename, and its cleanup may have
                # listed the directory before the rename: what is left here is this task's to take.
                self.remove(name)
                return None
        except BaseException:
            self.remove(temporary)
            raise
        return size

    def rename(self, old, new):
        if self.local:
            os.replace(self.path(old), self.path(new))
        else:
            self.fs.mv(self.path(old), self.path(new))

    def read(self, name):
        """The bytes of ``name``, or None when it is missing."""
        try:
            if self.local:
                with open(self.path(name), "rb") as stream:
                    return stream.read()
            with self.fs.open(self.path(name), "rb") as stream:
                return stream.read()
        except FileNotFoundError:
            return None

    def claim(self, token):
        """Make this run the directory's owner (``_fleet.lock``), or raise FileExistsError naming
        the run that owns it; a lock left by a process of this host that is gone is taken over."""
        record = json.dumps({"run": token, "pid": os.getpid(), "host": socket.gethostname(),
                             "since": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}).encode()
        for _ in range(2):
            if self.local:
                try:
                    descriptor = os.open(self.path(_LOCK), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                except FileExistsError:
                    pass
                else:
                    with os.fdopen(descriptor, "wb") as stream:
                        stream.write(record)
                    return
            elif not self.fs.exists(self.path(_LOCK)):  # an object store has no exclusive create
                self.write(_LOCK, lambda stream: stream.write(record))
                return
            owner = _owner(self.read(_LOCK))
            if owner is not None and owner.get("host") == socket.gethostname() and not _alive(owner.get("pid")):
                self.remove(_LOCK)  # its process died without releasing it
                continue
            break
        owner = owner or {}
        raise FileExistsError(errno.EEXIST, f"the output {self.url!r} is being written by another run (process "
                                            f"{owner.get('pid', '?')} on {owner.get('host', '?')} since "
                                            f"{owner.get('since', '?')}); wait for it to end, or remove "
                                            f"{self.path(_LOCK)} if no such run is left", self.path(_LOCK))

    def owned_by(self, token):
        owner = _owner(self.read(_LOCK))
        return owner is not None and owner.get("run") == token

    def release(self, token):
        if self.owned_by(token):
            self.remove(_LOCK)


def _owner(data):
    try:
        owner = json.loads(data) if data is not None else None
    except ValueError:
        return None
    return owner if isinstance(owner, dict) else None


def _alive(pid):
    if not isinstance(pid, int) or pid <= 0:
        return True  # not a process this host can look for
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _part(number, width):
    return f"part-{number:0{width}d}.parquet"


def _staged(token, name):
    return f"{_STAGED}{token}-{name}"


def _is_ours(name):
    """A part or the summary: what a run replaces."""
    return bool(_PART.match(name)) or name == _SUMMARY


def _is_leftover(name):
    """A temporary or staged file of a part, of any run: what no dataset holds."""
    return name.startswith(_STAGED) or (name.startswith((".part-", "." + _STAGED)) and name.endswith(".tmp"))


def _foreign(store):
    """Entries of the directory that readers of the dataset would read beside its parts."""
    found = []
    for name in store.names():
        if name.startswith((".", "_")) or _PART.match(name):
            continue
        if name.lower().endswith(".parquet") or (store.local and os.path.isdir(store.path(name))):
            found.append(name)
    return sorted(found)


def _reindexed(error, index):
    """A chunk's error of ``propagate_many`` with its index in the whole fleet."""
    local = getattr(error, "index", None)
    message = str(error)
    if local is not None and message.startswith(f"states[{local}]: "):
        message = message[len(f"states[{local}]: "):]
    if isinstance(error, PropagationError):
        return PropagationError(f"states[{index}]: {message}", error.epoch, index)
    again = type(error)(f"states[{index}]: {message}")
    again.index = index
    return again


def _failure(error, index, name):
    reason = str(error).removeprefix(f"states[{index}]: ")
    return Failure(index, name, type(error).__name__, reason, getattr(error, "epoch", None))


def _threads(plan):
    """Threads for a task: the worker's share of this machine's cores."""
    if plan.workers is not None:
        return plan.workers
    try:
        from distributed import get_worker
        from distributed.comm import get_address_host

        worker = get_worker()
        share = plan.host_threads.get(get_address_host(worker.address), worker.state.nthreads)
    except (ImportError, ValueError):  # not in a worker
        share = 1
    return max(1, cores() // max(share, 1))


def _run_chunk(plan, number, first, rows, ids, epochs=None, covariance=None):
    """One task: propagate ``rows`` (fleet indices from ``first``) and return the trajectories, or
    write them and return what was written. ``epochs`` is the chunk's (start, end, duration), each
    one per state or None for the plan's own, where the fleet has epochs per state; ``covariance``
    the chunk's covariances, one a state, where the fleet has them."""
    threads = _threads(plan)
    start, end, duration = plan.start, plan.end, plan.duration
    if epochs is not None:
        start, end, duration = (mine if mine is not None else shared
                                for mine, shared in zip(epochs, (start, end, duration)))
    results = propagate_many(rows, start, end, duration=duration, every=plan.every,
                             workers=None if threads >= cores() else threads, on_error="skip",
                             **plan.options, **({} if covariance is None else {"covariance": covariance}))
    names = ids if ids is not None else list(range(first, first + len(rows)))
    failures = []
    for k, result in enumerate(results):
        if isinstance(result, BaseException):
            results[k] = _reindexed(result, first + k)
            failures.append(_failure(results[k], first + k, names[k]))
    if plan.store is None:
        return number, results, failures, 0, 0, None
    kept = [(name, result) for name, result in zip(names, results) if not isinstance(result, BaseException)]
    if not kept or (failures and plan.raise_first):
        return number, 0, failures, 0, 0, None
    if plan.token is not None and not plan.store.owned_by(plan.token):
        return number, 0, failures, 0, 0, None  # its run has ended: nothing to write for
    from .parquet import write_trajectories

    name = _part(number, plan.width) if plan.token is None else _staged(plan.token, _part(number, plan.width))
    rows_written = [0]

    def write(stream):
        rows_written[0] = write_trajectories(stream, [trajectory for _, trajectory in kept],
                                             [identifier for identifier, _ in kept], frame=plan.frame,
                                             time_system=plan.scale, tol=plan.options.get("tol"),
                                             every=plan.every, start=kept[0][1].epoch if epochs is None else None,
                                             covariance_frame=plan.options.get("covariance_frame"))

    allowed = None if plan.token is None else (lambda: plan.store.owned_by(plan.token))
    size = plan.store.write(name, write, allowed)
    if size is None:  # the run has ended: its dataset takes nothing more
        return number, 0, failures, 0, 0, None
    return number, len(kept), failures, rows_written[0], size, _part(number, plan.width)


def _probe(store, token):
    """On a worker: its morvantic version, whether it has pyarrow, and what keeps it from
    writing the output (None if nothing)."""
    import morvantic

    problem = None
    try:
        import pyarrow  # noqa: F401
        has_pyarrow = True
    except ImportError:
        has_pyarrow = False
    if store is not None:
        try:
            if not store.exists(_PROBE + token):
                problem = f"it does not see {store.url!r} as the caller does (no shared file system?)"
            else:
                mine = f"{_PROBE}{token}-{secrets.token_hex(4)}"
                store.write(mine, lambda stream: stream.write(b"probe"))
                store.remove(mine)
        except OSError as exc:
            problem = f"it cannot write there: {exc}"
    return {"version": morvantic.__version__, "pyarrow": has_pyarrow, "problem": problem}


def _connect(client, timeout):
    """(client, what to close at the end: the client and cluster made here)."""
    distributed = _distributed()
    if client is None:
        try:
            return distributed.get_client(), ()
        except ValueError:  # no client yet: a cluster of this machine's cores
            client = "local"
    if isinstance(client, distributed.Client):
        return client, ()
    if not isinstance(client, str):
        raise TypeError(f"client must be a distributed.Client, a scheduler address or 'local', got "
                        f"{type(client).__name__}")
    if client == "local":
        # Processes, one thread each: the interpreter lock then limits no worker (threads in
        # one process reach about 0.6 of linear speed-up here, processes about 0.86).
        # Everything on the loopback interface, the dashboard too (":0" would bind it to all).
        cluster = distributed.LocalCluster(n_workers=cores(), threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address="127.0.0.1:0")
        try:
            connected = distributed.Client(cluster, timeout=timeout)
            return connected, (connected, cluster)
        except BaseException:
            cluster.close()
            raise
    try:
        connected = distributed.Client(client, timeout=timeout)
    except (OSError, TimeoutError) as exc:
        raise ConnectionError(f"cannot reach the Dask scheduler at {client!r} within {timeout:g} s: {exc}") from None
    return connected, (connected,)


def _check_workers(client, store, token, timeout):
    """Wait for a worker, then refuse workers that cannot run or write the fleet, before any task."""
    import morvantic

    try:
        client.wait_for_workers(1, timeout=timeout)
    except TimeoutError:
        raise TimeoutError(f"no Dask worker joined the scheduler at {client.scheduler.address!r} within "
                           f"{timeout:g} s") from None
    answers = client.run(_probe, store, token, on_error="return")
    for address, answer in sorted(answers.items()):
        if isinstance(answer, BaseException):
            raise RuntimeError(f"the Dask worker {address} cannot run morvantic: {answer!r} (install "
                               f"'morvantic[distributed]' there)")
        if answer["version"] != morvantic.__version__:
            raise RuntimeError(f"the Dask worker {address} runs morvantic {answer['version']}, this process "
                               f"{morvantic.__version__}: their results need not agree; install one version")
        if store is not None and not answer["pyarrow"]:
            raise ImportError(f"the Dask worker {address} has no pyarrow to write Parquet: pip install "
                              f"'morvantic[distributed]' there")
        if answer["problem"] is not None:
            raise PermissionError(f"the Dask worker {address} cannot write the output: {answer['problem']}")


def _host_threads(client):
    from distributed.comm import get_address_host

    threads = {}
    for address, worker in client.scheduler_info(n_workers=-1)["workers"].items():
        host = get_address_host(address)
        threads[host] = threads.get(host, 0) + worker["nthreads"]
    return threads


def _ids(ids, count):
    if ids is None:
        return None
    if isinstance(ids, (str, bytes)):
        raise TypeError("ids must be a sequence of strings or integers, one a satellite, not one string")
    values = np.asarray(ids).tolist() if isinstance(ids, np.ndarray) else list(ids)
    if len(values) != count:
        raise ValueError(f"ids: got {len(values)} for {count} satellites")
    if not (all(isinstance(v, str) for v in values)
            or all(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)) for v in values)):
        raise TypeError("ids must be all strings or all integers")
    values = [str(v) if isinstance(v, str) else int(v) for v in values]
    if len(set(values)) != len(values):
        seen = set()
        repeated = next(v for v in values if v in seen or seen.add(v))
        raise ValueError(f"ids must be unique: {repeated!r} repeats")
    return values


def _points_per_satellite(job, every):
    if job.h0 == 0.0:
        return 1
    if every is not None:
        return math.floor(job.span / every) + 2
    if job.method.fixed_step:
        return (job.steps if job.steps is not None else math.ceil(job.span / job.h0)) + 2
    return math.ceil(job.span / _ADAPTIVE_SECONDS_PER_POINT) + 2


def default_chunk_size(job, every, satellites, threads):
    """Satellites a task: enough tasks for ``threads`` to share them evenly at the end, each at
    least some tenths of a second of work (the scheduler spends about a millisecond on a task),
    and at most about 2**21 points (128 MB) in memory."""
    largest = max(1, _POINTS_PER_CHUNK // _points_per_satellite(job, every))
    balanced = math.ceil(satellites / (_CHUNKS_PER_THREAD * max(threads, 1)))
    worth_a_task = math.ceil(_CHUNK_SECONDS / max(_engine_seconds(job), 1e-6))
    return max(1, min(largest, max(balanced, worth_a_task)))


def _progress(progress, total):
    """(update(count), close()) of a progress argument: a bar over satellites, a callable or nothing."""
    if callable(progress):
        return progress, lambda: None
    if not progress:
        return (lambda count: None), lambda: None
    try:
        from tqdm import tqdm
    except ImportError:
        raise ImportError("progress=True needs the optional dependency tqdm (pip install tqdm)") from None
    bar = tqdm(total=total, unit="satellite")
    return bar.update, bar.close


def propagate_fleet(states, start, end=None, *, duration=None, client=None, ids=None, chunk_size=None, output=None,
                    every=None, on_error="skip", frame="GCRF", time_system=None, overwrite=False,
                    storage_options=None, progress=False, timeout=10.0, **options):
    """Propagate every state of ``states`` on a Dask cluster, in chunks of ``chunk_size`` satellites.

    ``states``, ``start``, ``end``, ``duration``, ``every`` and ``options`` (``method``, ``step``,
    ``tol``, ``spacecraft``, ``max_points``) are those of ``propagate_many``, and every result
    is bit for bit that of ``propagate``. ``options["workers"]`` sets the threads of each task
    (default: the worker's share of its machine's cores). ``client`` is a ``distributed.Client``,
    a scheduler address ("tcp://host:8786") or "local"; None takes the current client, or starts
    a ``LocalCluster`` of one single-threaded process per core, closed at the end. ``ids``
    names the satellites (strings or integers, unique; default: their indices).

    Without ``output``: the list of trajectories in input order, a failed satellite's place
    holding its error (``on_error="skip"``). With ``output`` a directory or an fsspec URL that
    every worker reaches (a shared file system or an object store): each chunk is written as
    ``part-NNNNN.parquet`` there, states in ``frame`` and Julian dates in ``time_system``
    (default: the start's scale), and a ``FleetSummary`` is returned (also written as
    ``_fleet.json``). A directory that holds parts already is refused unless ``overwrite``,
    which removes them first. ``on_error="raise"``: the first failure cancels the chunks not
    started and is raised (the files of chunks written stay; a chunk with a failure is not
    written). ``progress`` is True (a bar over satellites, needs tqdm) or a callable given the
    number of satellites finished. ``timeout`` (s) bounds connecting and waiting for a worker.

    Refused before any task is submitted: bad arguments (TypeError, ValueError), no Dask
    (ImportError naming the extra), an unreachable scheduler (ConnectionError naming the
    address), an output that cannot be written, or that a worker cannot write or does not see
    (OSError), workers without morvantic, pyarrow or of another version.
    """
    distributed = _distributed()
    began = time.perf_counter()
    unknown = sorted(set(options) - set(_OPTIONS))
    if unknown:
        raise TypeError(f"propagate_fleet got unexpected keyword arguments {', '.join(unknown)} (options: "
                        f"{', '.join(_OPTIONS)})")
    from .gp import dispatch as _gp

    epochs = None
    _variational.passed_on(options.get("stm", False), options.get("stm_parameters", ()), options.get("method"))
    if _gp.wanted(states, options.get("method")):  # GP element sets: SGP4, or their states at the start
        rows, job = _gp.fleet(states, start, end, duration, every, options)
        _arguments.output(job, every, "points", options.get("max_points"))
    else:
        rows = np.asarray(_arguments.states(states), dtype=np.float64).reshape(-1, 6)
        per_state, job = _per_state.jobs(len(rows), start, end, duration, options.get("method", "rk1012"),
                                         options.get("step"), options.get("tol"), options.get("spacecraft"),
                                         options.get("forces"))
        if per_state is not None:
            epochs = tuple(_per_state._per_state(name, value, len(rows)) if value is not None else None
                           for name, value in (("start", start), ("end", end), ("duration", duration)))
            job = max(per_state, key=lambda each: each.span)  # the longest sizes the chunks
        options["tol"] = job.tol  # the method's own where None: what the files record
        for each in {id(each): each for each in (per_state or [job])}.values():
            _arguments.output(each, every, "points", options.get("max_points"))
            _variational.request(options.get("stm", False), options.get("stm_parameters", ()), each)
    names = _ids(ids, len(rows))
    covariances = None
    from . import covariance as _covariance

    _covariance.unused_frame(options.get("covariance"), options.get("covariance_frame", "GCRF"))
    if options.get("covariance") is not None:  # one a satellite, each checked now and sent with its chunk
        _covariance.require_method(options.get("method", "rk1012"))
        given = options.pop("covariance")
        covariances = np.array([_covariance.check(value, _covariance.name_of(given, k))
                                for k, value in enumerate(_covariance.per_state(given, len(rows)))])
        _covariance.frame_of(options.get("covariance_frame", "GCRF"))
    if on_error not in ("raise", "skip"):
        raise ValueError(f"on_error must be 'raise' or 'skip', got {on_error!r}")
    workers = options.pop("workers", None)
    if workers is not None:
        workers = whole_number("workers", workers)
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
    if chunk_size is not None:
        chunk_size = whole_number("chunk_size", chunk_size)
        if chunk_size < 1:
            raise ValueError(f"chunk_size must be at least 1, got {chunk_size}")
    frame = frame_name(frame)
    scale = scale_name(time_system if time_system is not None else (job.epoch.scale if job.epoch is not None else "TT"),
                       "time_system")
    timeout = float(timeout)
    store, token = None, secrets.token_hex(8)
    if output is not None:
        from .parquet import pyarrow_modules

        pyarrow_modules()
        if not isinstance(output, (str, os.PathLike)):
            raise TypeError(f"output must be a directory or an fsspec URL, got {type(output).__name__}")
        store = _Store(os.fspath(output), storage_options)
        existing = sorted(name for name in store.names() if _is_ours(name))
        if existing and not overwrite:
            raise FileExistsError(f"output {store.url!r} holds a fleet already ({existing[0]} ...); give "
                                  f"overwrite=True to replace it")
        foreign = _foreign(store)
        if foreign:
            raise FileExistsError(f"output {store.url!r} holds {', '.join(foreign[:3])}"
                                  f"{' ...' if len(foreign) > 3 else ''}, which no fleet wrote: readers of the "
                                  f"dataset would read it with the parts; remove it or give another directory")
        store.make(_PROBE + token)
        try:
            store.claim(token)
        except BaseException:
            store.remove(_PROBE + token)
            raise

    connected, owned = None, ()
    futures = []
    committed = False
    try:
        connected, owned = _connect(client, timeout)
        _check_workers(connected, store, token, timeout)
        host_threads = _host_threads(connected)
        if chunk_size is None:
            chunk_size = default_chunk_size(job, every, len(rows), sum(host_threads.values()))
        count = max(math.ceil(len(rows) / chunk_size), 1)
        plan = _Plan(start, end, duration, every, dict(options), workers, host_threads, store, frame, scale,
                     max(5, len(str(count - 1))), on_error == "raise", token if store is not None else None)
        update, close = _progress(progress, len(rows))
        try:
            for number in range(count):
                first = number * chunk_size
                mine = None if epochs is None else tuple(
                    None if each is None else each[first:first + chunk_size] for each in epochs)
                futures.append(connected.submit(_run_chunk, plan, number, first, rows[first:first + chunk_size],
                                                None if names is None else names[first:first + chunk_size], mine,
                                                None if covariances is None else
                                                covariances[first:first + chunk_size],
                                                key=f"morvantic-fleet-{token}-{number}", pure=False))
            outcome = _collect(distributed, connected, futures, len(rows), chunk_size, store is None, update,
                               on_error == "raise", _address(connected, client), store)
        finally:
            close()
        if store is None:
            return outcome
        written, points, size, files, failures = outcome
        summary = FleetSummary(store.url, len(rows), written, points, size, tuple(sorted(files)),
                               tuple(sorted(failures, key=lambda f: f.index)), time.perf_counter() - began)
        _commit(store, token, summary)
        committed = True
        return summary
    finally:
        if futures and connected is not None:
            connected.cancel(futures)
        if store is not None:
            # Released first: a task still running then renames nothing, and what this run
            # staged goes; the old dataset stays as it was.
            store.release(token)
            if not committed:
                if futures and connected is not None:
                    _settle(connected, token, timeout)
                for name in store.names():
                    if name.startswith((_staged(token, ""), f".{_staged(token, '')}")):
                        store.remove(name)
            store.remove(_PROBE + token)
        for each in owned:
            each.close()


def _running(dask_worker, prefix):
    """On a worker: the keys of a run's tasks it still executes (a cancelled task runs to its end)."""
    return [key for key, task in dask_worker.state.tasks.items()
            if str(key).startswith(prefix) and task.state in ("executing", "cancelled", "resumed", "long-running")]


def _settle(client, token, timeout):
    """Wait, up to ``timeout`` seconds, for the tasks of a failed run that workers still execute:
    a chunk being staged when the run failed would otherwise land after its cleanup."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            busy = client.run(_running, prefix=f"morvantic-fleet-{token}-", on_error="ignore")
            if not any(isinstance(keys, list) and keys for keys in busy.values()):
                return
            time.sleep(0.02)
        except KeyboardInterrupt:  # a second Ctrl-C: stop waiting, but still clean up
            return
        except Exception:  # workers gone or unreachable: nothing to wait for that can be seen
            return


def _commit(store, token, summary):
    """Every chunk staged: the old dataset gives way to the new one, its summary written last."""
    if not store.owned_by(token):
        raise FileExistsError(errno.EEXIST, f"the output {store.url!r} was taken over by another run while this "
                                            f"one ran; this run's chunks were not kept", store.path(_LOCK))
    store.remove(_SUMMARY)  # from here until the new one is written, no complete fleet
    new = set(summary.files)
    for name in summary.files:
        store.rename(_staged(token, name), name)
    for name in store.names():
        if (_is_ours(name) and name not in new and name != _SUMMARY) or _is_leftover(name):
            store.remove(name)  # the old run's parts, and what killed workers or runs left behind
    store.write(_SUMMARY, lambda stream: stream.write(json.dumps(summary.as_dict(), indent=1).encode()))


def fleet_files(output, storage_options=None):
    """The parts of the complete fleet in ``output`` (paths or URLs), from its ``_fleet.json``;
    FileNotFoundError when there is none (a run never finished there, or is still running)."""
    store = _Store(os.fspath(output), storage_options)
    data = store.read(_SUMMARY)
    if data is None:
        raise FileNotFoundError(errno.ENOENT, f"no complete fleet in {store.url!r}: it has no {_SUMMARY} (no run "
                                              f"finished there, or one is running)", store.path(_SUMMARY))
    files = json.loads(data)["files"]
    missing = [name for name in files if not store.exists(name)]
    if missing:
        raise FileNotFoundError(errno.ENOENT, f"the fleet in {store.url!r} lacks {missing[0]}, which its "
                                              f"{_SUMMARY} lists", store.path(missing[0]))
    return [store.path(name) for name in files]


def _address(client, given):
    try:
        return client.scheduler.address
    except AttributeError:
        return given


def _collect(distributed, client, futures, total, chunk_size, gather, update, raise_first, address=None, store=None):
    """The trajectories in input order, or (written, points, bytes, files, failures) of the chunks written."""
    results = [None] * total if gather else None
    written = points = size = 0
    files, failures = [], []
    for future in distributed.as_completed(futures):
        try:
            number, kept, chunk_failures, rows, nbytes, name = future.result()
        except Exception as exc:
            if future.status == "error":  # the task's own: a write that failed
                if isinstance(exc, OSError) and store is not None:
                    raise OSError(exc.errno, f"a worker could not write a chunk there: {exc.strerror or exc}",
                                  store.url) from None
                raise
            raise ConnectionError(f"the Dask scheduler at {address!r} lost the fleet's tasks ({type(exc).__name__}: "
                                  f"{exc}); is it still running?") from None
        future.release()  # the worker may drop the chunk's result now
        first = number * chunk_size
        if raise_first and chunk_failures:
            client.cancel(futures)
            failure = chunk_failures[0]
            if gather:
                raise kept[failure.index - first]
            if failure.kind == "PropagationError":
                raise PropagationError(f"states[{failure.index}]: {failure.reason}", failure.epoch, failure.index)
            error = MemoryError(f"states[{failure.index}]: {failure.reason}")
            error.index = failure.index
            raise error
        if gather:
            results[first:first + len(kept)] = kept
            update(len(kept))
            continue
        failures += chunk_failures
        written, points, size = written + kept, points + rows, size + nbytes
        if name is not None:
            files.append(name)
        update(kept + len(chunk_failures))
    return results if gather else (written, points, size, files, failures)
