"""Running tasks on Dask for brevanta-sweep and brevanta-bench: the client, of a running
scheduler or of a local cluster set up one way for both, and the summary a run prints.

A local cluster has single-threaded worker processes (a worker holds one task's data at a
time), no dashboard, and a scheduler whose HTTP server takes a free port rather than 8787,
which another cluster on this host may hold. A task whose worker dies runs once more
elsewhere, then counts as lost. Every worker runs `dask_setup` as it starts.
"""

from __future__ import annotations

import contextlib
import logging
import signal
from collections.abc import Iterator
from dataclasses import dataclass, field

import dask
from distributed import Client, LocalCluster

__all__ = ["MAX_WORKERS", "Summary", "dask_client", "dask_setup", "quiet_dask", "scheduler_address"]

MAX_WORKERS = 1024  # of a local cluster
# How many times a task may lose its worker: once more elsewhere, then it counts as lost.
ALLOWED_FAILURES = 1


@contextlib.contextmanager
def dask_client(scheduler: str | None, workers: int) -> Iterator[Client]:
    """A `distributed.Client` of the scheduler at `scheduler`, or of a local cluster of
    `workers` single-threaded worker processes (see the module's description), closed with the block.

    Raises
    ------
    OSError
        When the scheduler cannot be reached.
    """
    if scheduler:
        with Client(scheduler) as client:  # type: ignore[no-untyped-call]  # distributed is not annotated
            yield client
        return
    with dask.config.set({"distributed.scheduler.allowed-failures": ALLOWED_FAILURES}), \
            LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                         dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                         preload=[__name__]) as cluster, \
            Client(cluster) as client:  # type: ignore[no-untyped-call]
        yield client


def scheduler_address(client: Client) -> str:
    """The address of the scheduler of a client that has connected."""
    assert client.scheduler is not None, "a client connects as it is made"
    return str(client.scheduler.address)


def dask_setup(worker: object) -> None:
    """Run by every worker of a local cluster as it starts (a Dask preload of this module).
    Ctrl-C at a terminal reaches the whole process group, but only the command acts on it: it
    cancels the tasks and stops the workers itself. The command reports every task's outcome,
    so the workers log only memory warnings and critical errors: no tracebacks when the
    cluster closes under a running task."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    logging.getLogger("distributed.worker.memory").setLevel(logging.WARNING)


def quiet_dask() -> None:
    """Silences Dask's log in this process while a stopped run closes: the cluster cancels
    running tasks and reconnection attempts and kills busy workers, and logs each with a
    traceback or warning, when the command already said why it stopped."""
    for name in ("distributed", "distributed.client"):
        logging.getLogger(name).setLevel(logging.CRITICAL)


@dataclass
class Summary:
    """What a run did: per stage the tasks it ran and those it kept from an earlier run, the
    files and rows its tasks wrote, what failed, why it stopped early if it did, its wall time
    and, for the bench, the method calls' time summed over the workers."""

    tasks: dict[str, int] = field(default_factory=dict)  # run (or to run) per stage
    kept: dict[str, int] = field(default_factory=dict)  # kept from an earlier run, per stage
    stage_seconds: dict[str, float] = field(default_factory=dict)  # wall time per stage
    files: int = 0  # written by tasks that finished
    rows: int | None = None  # in those files, when the run counts them
    failures: list[str] = field(default_factory=list)  # one line each: what failed and why
    stopped: str | None = None  # why the run ended before every task did, if it did
    seconds: float = 0.0
    method_seconds: float | None = None  # the bench's method calls, summed over the workers

    @property
    def not_run(self) -> int:
        """Tasks that neither wrote their file nor failed: cancelled by Ctrl-C or a lost scheduler."""
        return sum(self.tasks.values()) - self.files - len(self.failures)

    def __str__(self) -> str:
        parts = []
        if len(self.tasks) > 1:  # a run of several stages says what each ran
            parts.append(", ".join(f"{stage} {count} run" + (f" + {self.kept[stage]} kept" if self.kept.get(stage)
                                                                else "") for stage, count in self.tasks.items()))
        if self.rows is not None:
            rate = self.rows / self.seconds if self.seconds > 0 else 0.0
            parts.append(f"{self.files} files, {self.rows:,} rows in {self.seconds:.2f} s ({rate:,.0f} rows per "
                         "second)")
        else:
            parts.append(f"{self.seconds:.1f} s")
        if self.method_seconds is not None:
            parts[-1] += f", method calls {self.method_seconds:.1f} s (summed over the workers)"
        if self.stopped and self.not_run:
            parts.append(f"{self.not_run} of {sum(self.tasks.values())} tasks not run")
        text = "; ".join(parts)
        if self.failures:
            text += f"\n{len(self.failures)} failed:\n" + "\n".join(f"  {line}" for line in self.failures)
        return text
