"""One method call in a process of its own: stopped at its timeout, measured, and unable to
take the calling process down with it.

A fresh interpreter per call cost more than a short method itself (pandas and tigramite alone
take a second or two to import on a busy machine), so each calling process keeps one method
server, `python -m brevanta_tools.bench.isolate`, started on first use. The server imports those
libraries once and forks a child per call. The child runs in a session of its own; the caller
kills its process group when the method outlives its timeout, and the server kills it when
its caller stops waiting (an exception in the calling thread). The server ends as soon as the
calling process goes (its end of their socket closes), kills the groups of the calls still
running, and every child also dies with the server, so a worker that is killed leaves no
method running. The child reports its own peak memory (the caller reads it at a timeout).

What a call starts ends with it, whether it returns, fails or is killed: the call's process
and the server are both child subreapers, so a process the method started that outlives its
parent (a subprocess, a joblib pool, a daemon that left for a session of its own) is adopted
by the call's process and, when that ends, by the server, which kills every process it
adopts. A call's standard output and error go through a pipe to the server, which keeps
only their last TAIL_BYTES. An optional memory limit caps the call's address space that much
above what its process maps when the method is called; a MemoryError then gives the status
"out of memory".

Each call has a socket pair of its own, handed to the server with the request. The child
sends "pid N" when it starts and "started" as it calls the method; the server sends "exit
CODE" and the tail of the output once it has reaped the child, or "error MESSAGE" when it
could not fork one.
"""

from __future__ import annotations

import contextlib
import ctypes
import importlib
import json
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import warnings
from collections.abc import Callable, Collection, Iterator
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

from brevanta_tools.model.config import approximate_size, proc_bytes
from brevanta_tools.files import write_atomic

__all__ = ["Outcome", "Request", "call", "peak_memory", "server_peak_memory"]

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
STDERR_TAIL = 2000  # characters of a crashed child's output kept in its outcome
TAIL_BYTES = 8192  # of a call's output, kept by the server
READ_BYTES = 65536
START_SECONDS = 300  # for the child to start and read its data, before the method's timeout runs
REAP_SECONDS = 30  # for a killed child to be reaped
MESSAGE_BYTES = 65536
# What the server imports once for all its children; a missing optional one is skipped.
PRELOAD = ("numpy", "pandas", "pyarrow.parquet", "pyarrow.dataset", "pyarrow.pandas_compat",
           "brevanta_tools.bench.methods", "tigramite.data_processing", "tigramite.independence_tests.parcorr",
           "tigramite.pcmci")


@dataclass(frozen=True)
class Request:
    """One call: the method's entry (built-in name or package.module:function) and keyword
    parameters, the Parquet file of its data, its context's fields, and where its result goes."""

    entry: str
    params: dict[str, Any]
    data: str
    context: dict[str, Any]
    kind: str  # discovery or root-cause
    truth: str  # the true graph's JSON, which reads an estimate's node names
    result: str  # where the method's result goes (see brevanta_tools.bench.methods.save_result)
    search: list[str] = field(default_factory=list)  # folders put first on sys.path to import the entry
    memory: int | None = None  # bytes of address space the call may map beyond its process's at the call


@dataclass(frozen=True)
class Outcome:
    """How a method call ended, how long it took and the most memory it held."""

    status: str  # ok | error | out of memory | timeout | crashed
    error: str = ""
    seconds: float = 0.0  # the call's own wall time; for a timeout, until it was stopped
    peak_memory: int | None = None  # bytes: the child's peak resident set (the preloaded libraries included)


def call(request: Request, timeout: float, scratch: Path) -> Outcome:
    """Runs the request in a child of this process's method server; stops it `timeout` seconds
    after the method is called (the child's start and reading the data do not count, up to
    START_SECONDS)."""
    scratch.mkdir(parents=True, exist_ok=True)
    request_path, status_path = scratch / "request.json", scratch / "status.json"
    write_atomic(request_path, json.dumps(asdict(request)).encode())
    status_path.unlink(missing_ok=True)
    job = {"request": str(request_path), "status": str(status_path)}
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    with mine:
        with theirs:
            _SERVER.submit(json.dumps(job).encode(), theirs)
        progress = _follow(mine, timeout)
        elapsed = time.monotonic() - progress.called if progress.called is not None else 0.0
        if progress.exit_code is None and progress.failure is None:
            peak = peak_memory(progress.pid) if progress.pid is not None else None
            _kill_group(progress.pid)
            _wait_reaped(mine)
            reason = (f"stopped after {timeout:g} s" if progress.called is not None
                      else f"did not start within {START_SECONDS} s")
            return Outcome("timeout", reason, elapsed, peak)
    if progress.failure is not None:
        return Outcome("crashed", progress.failure, elapsed)
    try:
        status = json.loads(status_path.read_text())
    except (OSError, json.JSONDecodeError):
        tail = progress.tail.strip()[-STDERR_TAIL:]
        code = progress.exit_code
        assert code is not None
        how = f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
        return Outcome("crashed", f"the method's process ended ({how}) without a result"
                       + (f": {tail.splitlines()[-1]}" if tail else ""), elapsed)
    return Outcome(status["status"], status.get("error", ""), status["seconds"], status["peak_memory"])


@dataclass
class _Progress:
    """What one call's messages have told so far."""

    pid: int | None = None
    called: float | None = None  # when the method was called (time.monotonic)
    exit_code: int | None = None
    tail: str = ""  # the end of the call's output
    failure: str | None = None


def _follow(connection: socket.socket, timeout: float) -> _Progress:
    """Reads one call's messages until the child is reaped, the server is gone, or time is up:
    START_SECONDS for the method to be called, then `timeout` for it to return (neither exit
    code nor failure then)."""
    progress = _Progress()
    deadline = time.monotonic() + START_SECONDS
    while (message := _receive(connection, deadline - time.monotonic())) is not None:
        kind, _, value = message.partition(" ")
        if kind == "pid":
            progress.pid = int(value)
        elif kind == "started":
            progress.called = time.monotonic()
            deadline = progress.called + timeout
        elif kind == "exit":
            code, _, progress.tail = value.partition("\n")
            progress.exit_code = int(code)
            break
        elif kind == "error":
            progress.failure = value
            break
        else:  # the server is gone: its children went with it
            progress.failure = "the method server ended during the call"
            break
    return progress


def _receive(connection: socket.socket, seconds: float) -> str | None:
    """The next message; "" when the other end is closed, None when none came within seconds."""
    if seconds <= 0 or not select.select([connection], [], [], seconds)[0]:
        return None
    try:
        return connection.recv(MESSAGE_BYTES).decode()
    except ConnectionResetError:
        return ""


def _wait_reaped(connection: socket.socket) -> None:
    """Waits (up to REAP_SECONDS) for a killed child's exit to be reported, so that a timed-out
    call leaves no process behind when it returns."""
    deadline = time.monotonic() + REAP_SECONDS
    while (message := _receive(connection, deadline - time.monotonic())) is not None:
        if not message or message.startswith("exit "):
            return


def _kill_group(pid: int | None) -> None:
    if pid is None:
        return
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class _Server:
    """This process's method server, started on first use and again if it has ended."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._process: subprocess.Popen[bytes] | None = None
        self._control: socket.socket | None = None

    def submit(self, job: bytes, reply: socket.socket) -> None:
        """Hands one call's job and its end of the call's socket to the server."""
        with self._lock:
            for attempt in range(2):
                control = self._running()
                try:
                    socket.send_fds(control, [job], [reply.fileno()])
                    return
                except OSError:  # it ended between the check and the send
                    if attempt:
                        raise
                    self._stop()

    def _running(self) -> socket.socket:
        if self._process is not None and self._process.poll() is not None:
            self._stop()
        if self._control is None:
            mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            with theirs:
                self._process = subprocess.Popen(
                    [sys.executable, "-m", "brevanta_tools.bench.isolate", str(theirs.fileno())],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, pass_fds=(theirs.fileno(),),
                    start_new_session=True,
                )
            self._control = mine
        return self._control

    def pid(self) -> int | None:
        with self._lock:
            return None if self._process is None else self._process.pid

    def forget(self) -> None:
        """In a forked copy of the calling process: the server belongs to the original."""
        self._lock = threading.Lock()
        if self._control is not None:
            self._control.close()
        self._process = self._control = None

    def _stop(self) -> None:
        if self._control is not None:
            self._control.close()
        if self._process is not None:
            self._process.wait()
        self._process = self._control = None


_SERVER = _Server()
os.register_at_fork(after_in_child=_SERVER.forget)


def peak_memory(pid: int | str = "self") -> int | None:
    """A process's peak resident set, in bytes; None when gone. For a forked child this counts
    from the fork, the pages it shares with its parent included. (Its resource usage would
    not do: it counts the parent's whole peak at the fork.)"""
    return proc_bytes(f"/proc/{pid}/status", "VmHWM:")


def server_peak_memory() -> int | None:
    """The peak resident set of this process's method server, in bytes; None when it has none."""
    pid = _SERVER.pid()
    return None if pid is None else peak_memory(pid)


def serve(control: socket.socket) -> None:
    """The server's loop: forks a child per job, keeps the tail of its output, reaps it and
    reports its exit code, until the calling process closes its end of `control`."""
    # The preloaded libraries start idle threads of their own (OpenBLAS's workers, jemalloc's
    # background thread), and both take their locks around a fork (pthread_atfork): that is what
    # makes forking here safe. Python cannot know it, and would warn at every call.
    warnings.filterwarnings("ignore", r"This process \(pid=\d+\) is multi-threaded", DeprecationWarning)
    for name in PRELOAD:
        try:
            importlib.import_module(name)
        except ImportError:
            pass
    _become_subreaper()
    server = os.getpid()
    running: dict[int, _Running] = {}  # by pidfd
    try:
        while True:
            watched = [call.reply.fileno() for call in running.values() if not call.abandoned]
            outputs = {call.output: call for call in running.values() if call.output is not None}
            ready = set(select.select([control.fileno(), *running, *watched, *outputs], [], [])[0])
            for descriptor in ready & set(outputs):
                outputs[descriptor].read_output()
            for pidfd in [fd for fd in running if fd in ready]:
                call = running.pop(pidfd)
                os.close(pidfd)
                code = os.waitstatus_to_exitcode(os.waitpid(call.pid, 0)[1])
                call.close_output()
                _kill_strays(keep=[other.pid for other in running.values()])
                _send(call.reply, f"exit {code}\n{call.tail.decode(errors='replace')}")
                call.reply.close()
            for call in running.values():
                if call.reply.fileno() in ready:  # the caller closed its end: nobody waits for this call
                    call.abandoned = True
                    _kill_group(call.pid)
            if control.fileno() in ready:
                message, fds, _, _ = socket.recv_fds(control, MESSAGE_BYTES, 1)
                if not message:
                    return
                if not fds:
                    continue
                reply = socket.socket(fileno=fds[0])
                output, child_output = os.pipe()
                try:
                    pid = os.fork()
                except OSError as error:
                    _send(reply, f"error cannot start the method's process: {error}")
                    reply.close()
                    os.close(output)
                    os.close(child_output)
                    continue
                if pid == 0:
                    os.close(output)
                    _run_child(json.loads(message), server, [control, *(call.reply for call in running.values())],
                               [*running, *outputs], reply, child_output)
                os.close(child_output)
                os.set_blocking(output, False)
                running[os.pidfd_open(pid)] = _Running(pid, reply, output)
    finally:
        for call in running.values():
            _kill_group(call.pid)
        _kill_strays(keep=())


def _become_subreaper() -> None:
    """Makes this process adopt the orphans of its descendants, rather than init."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)


def _children() -> Iterator[int]:
    """The processes whose parent is this one (the zombies among them included)."""
    me = str(os.getpid())
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            with contextlib.suppress(OSError, IndexError):
                with open(f"/proc/{entry.name}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[1] == me:
                        yield int(entry.name)


def _kill_strays(keep: Collection[int]) -> None:
    """Kills and reaps every child of this process but `keep`: the processes that ended calls
    left behind, which come here as this process is a subreaper. A stray's own children come
    here as it dies, and go in the next round."""
    while strays := [pid for pid in _children() if pid not in keep]:
        for pid in strays:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        for pid in strays:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, 0)


@dataclass
class _Running:
    """A call the server has forked and not yet reaped."""

    pid: int
    reply: socket.socket
    output: int | None  # the read end of the call's standard output and error; None once closed
    tail: bytes = b""  # the last TAIL_BYTES of that output
    abandoned: bool = False

    def read_output(self) -> None:
        """Reads what the call wrote, keeping the tail; closes the pipe at its end."""
        assert self.output is not None
        try:
            data = os.read(self.output, READ_BYTES)
        except BlockingIOError:
            return
        if data:
            self.tail = (self.tail + data)[-TAIL_BYTES:]
        else:
            self.close_output()

    def close_output(self) -> None:
        """Takes what is left in the pipe without waiting (a process the call started may hold it
        open), then closes it."""
        if self.output is None:
            return
        with contextlib.suppress(BlockingIOError):
            for _ in range(TAIL_BYTES // READ_BYTES + 16):
                data = os.read(self.output, READ_BYTES)
                if not data:
                    break
                self.tail = (self.tail + data)[-TAIL_BYTES:]
        os.close(self.output)
        self.output = None


def _send(connection: socket.socket, message: str) -> None:
    try:
        connection.send(message.encode())
    except OSError:  # the caller has gone; nobody is left to tell
        pass


def _run_child(job: dict[str, str], server: int, sockets: list[socket.socket], descriptors: list[int],
               reply: socket.socket, output: int) -> None:
    """The forked child, which closes the server's other sockets and descriptors: never returns."""
    code = 1
    try:
        for other in sockets:
            other.close()
        for descriptor in descriptors:
            os.close(descriptor)
        os.setsid()
        _die_with_parent(server)
        _become_subreaper()
        os.dup2(output, 1)
        os.dup2(output, 2)
        os.close(output)
        reply.send(f"pid {os.getpid()}".encode())
        _child(job["request"], job["status"], lambda: reply.send(b"started"))
        code = 0
    except BaseException:
        traceback.print_exc()
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        os._exit(code)


def _die_with_parent(parent: int) -> None:
    """Asks the kernel to kill this process when its parent ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:  # the parent ended before the request above took effect
        os._exit(1)


def _limit_memory(memory: int) -> None:
    """Caps the address space `memory` bytes above what this process maps now."""
    mapped = proc_bytes("/proc/self/status", "VmSize:") or 0
    resource.setrlimit(resource.RLIMIT_AS, (mapped + memory, resource.getrlimit(resource.RLIMIT_AS)[1]))


def _child(request_path: str, status_path: str, started: Callable[[], object]) -> None:
    import numpy as np
    import pandas as pd

    from brevanta_tools.bench.methods import RunContext, check_missing, resolve, save_result, scored_as_marks

    np.random.seed()  # a forked child would otherwise repeat the server's global draws in every call
    request = Request(**json.loads(Path(request_path).read_text()))
    seconds = 0.0
    start = time.perf_counter()
    try:
        function = resolve(request.entry, request.search)
        sys.path[:0] = request.search
        data = pd.read_parquet(request.data).set_index("time_step")
        check_missing(request.entry, function, data)
        context = RunContext(**{**request.context, "nodes": tuple(request.context["nodes"])})
        if request.memory is not None:
            _limit_memory(request.memory)
        started()
        start = time.perf_counter()
        value = function(data, context, **request.params)
        seconds = time.perf_counter() - start
        save_result(value, request.kind, Path(request.truth), Path(request.result),
                    marks=request.kind == "discovery" and scored_as_marks(request.entry, Path(request.truth)))
        status = {"status": "ok", "seconds": seconds}
    except MemoryError as error:
        limit = "" if request.memory is None else f"; its memory limit is {approximate_size(request.memory)}"
        status = {"status": "out of memory", "seconds": time.perf_counter() - start,
                  "error": f"MemoryError: {error or 'the method could not get more memory'}{limit}"}
    except Exception as error:  # a method's failure of any kind is its outcome, not ours
        status = {"status": "error", "error": f"{type(error).__name__}: {error}", "seconds": seconds}
    status["peak_memory"] = peak_memory()
    write_atomic(Path(status_path), json.dumps(status).encode())


if __name__ == "__main__":
    serve(socket.socket(fileno=int(sys.argv[1])))
