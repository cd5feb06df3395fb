"""One method call in a child process of its own: stopped at its timeout, measured, and unable
to take the calling process down with it.

The caller (a Dask worker's task) writes a request, starts `python -m brevanta_tools.isolate
REQUEST`, and waits for the child up to the timeout; past it, the child's process group is
killed. The child reports its own peak memory (the caller reads it at a timeout). The child
dies with the thread that started it, so a worker that is killed leaves no method running.
"""

from __future__ import annotations

import ctypes
import json
import os
import select
import signal
import subprocess
import sys
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path

__all__ = ["Outcome", "Request", "call"]

PR_SET_PDEATHSIG = 1
STDERR_TAIL = 2000  # characters of a crashed child's standard error kept in its outcome
START_SECONDS = 300  # for the child to start and read its data, before the method's timeout runs


@dataclass(frozen=True)
class Request:
    """One call: the method's entry (built-in name or package.module:function) and keyword
    parameters, the Parquet file of its data, its context's fields, and where its result goes."""

    entry: str
    params: dict
    data: str
    context: dict
    kind: str  # discovery or root-cause
    truth: str  # the true graph's JSON, which reads an estimate's node names
    result: str  # where the method's result goes (see brevanta_tools.methods.save_result)
    search: list[str] = field(default_factory=list)  # folders put first on sys.path to import the entry


@dataclass(frozen=True)
class Outcome:
    status: str  # ok | error | timeout | crashed
    error: str = ""
    seconds: float = 0.0  # the call's own wall time; for a timeout, until it was stopped
    peak_memory: int | None = None  # bytes: the child's peak resident set (its interpreter's included)


def call(request: Request, timeout: float, scratch: Path) -> Outcome:
    """Runs the request in a child process; stops it `timeout` seconds after the method is
    called (the child's start, its imports and reading the data do not count, up to
    START_SECONDS)."""
    scratch.mkdir(parents=True, exist_ok=True)
    request_path, status_path = scratch / "request.json", scratch / "status.json"
    request_path.write_text(json.dumps(asdict(request)))
    status_path.unlink(missing_ok=True)
    started_read, started_write = os.pipe()
    with open(scratch / "stderr.txt", "w+b") as stderr:
        try:
            child = subprocess.Popen(
                [sys.executable, "-m", "brevanta_tools.isolate", str(request_path), str(status_path),
                 str(os.getpid()), str(started_write)],
                stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr, start_new_session=True,
                pass_fds=(started_write,),
            )
        finally:
            os.close(started_write)
        pidfd = os.pidfd_open(child.pid)
        try:
            # The child writes one byte as it calls the method; the pipe ends empty if it never does.
            ready = select.select([started_read, pidfd], [], [], START_SECONDS)[0]
            start = time.monotonic()
            called = started_read in ready and os.read(started_read, 1) == b"s"
            finished = bool(ready) and (not called or bool(select.select([pidfd], [], [], timeout)[0]))
            peak = None
            if not finished:
                peak = peak_memory(child.pid)
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        finally:
            os.close(pidfd)
            os.close(started_read)
        elapsed = time.monotonic() - start
        if not finished:
            reason = f"stopped after {timeout:g} s" if called else f"did not start within {START_SECONDS} s"
            return Outcome("timeout", reason, elapsed, peak)
        try:
            status = json.loads(status_path.read_text())
        except (OSError, json.JSONDecodeError):
            stderr.seek(0)
            tail = stderr.read().decode("utf-8", "replace").strip()[-STDERR_TAIL:]
            code = child.returncode
            how = f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
            return Outcome("crashed", f"the method's process ended ({how}) without a result"
                           + (f": {tail.splitlines()[-1]}" if tail else ""), elapsed, peak)
    return Outcome(status["status"], status.get("error", ""), status["seconds"], status["peak_memory"])


def peak_memory(pid: int | str = "self") -> int | None:
    """A process's peak resident set since it started its program, in bytes; None when gone.
    (Its resource usage would not do: it counts the parent's resident set at the fork too.)"""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _die_with_parent(parent: int) -> None:
    """Asks the kernel to kill this process when the thread that started it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:  # the parent ended before the request above took effect
        os._exit(1)


def _child(request_path: str, status_path: str, started: int) -> None:
    # Imported here, in the child only: the caller needs none of this.
    import pandas as pd

    from brevanta_tools.methods import RunContext, resolve, save_result

    request = Request(**json.loads(Path(request_path).read_text()))
    seconds = 0.0
    try:
        function = resolve(request.entry, request.search)
        sys.path[:0] = request.search
        data = pd.read_parquet(request.data).set_index("time_step")
        context = RunContext(**{**request.context, "nodes": tuple(request.context["nodes"])})
        os.write(started, b"s")
        os.close(started)
        start = time.perf_counter()
        value = function(data, context, **request.params)
        seconds = time.perf_counter() - start
        save_result(value, request.kind, Path(request.truth), Path(request.result))
        status = {"status": "ok", "seconds": seconds}
    except Exception as error:  # a method's failure of any kind is its outcome, not ours
        status = {"status": "error", "error": f"{type(error).__name__}: {error}", "seconds": seconds}
    status["peak_memory"] = peak_memory()
    temporary = Path(f"{status_path}.part")
    temporary.write_text(json.dumps(status))
    os.replace(temporary, status_path)


if __name__ == "__main__":
    _die_with_parent(int(sys.argv[3]))
    _child(sys.argv[1], sys.argv[2], int(sys.argv[4]))
