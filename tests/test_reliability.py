"""What keeps a caller's interpreter and data safe: memory pressure, signals, forks,
re-initialisation and output order. Each risky case runs in a child process with a
bounded wait."""

import re
import subprocess
import sys
import textwrap

import pytest

import brevanta
from helpers import UNDER_ASAN, interrupt_when_started, run_script

# AddressSanitizer reserves terabytes of address space and cannot run under RLIMIT_AS.
needs_address_limit = pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer cannot run under RLIMIT_AS")

CONSTANTS = "".join(f"n{i:02d}:\n  kernel: {{type: constant, value: 1}}\n  dependencies:\n" for i in range(100))
UNIFORM = "u:\n  kernel: {type: uniform, sample_domain: [" + ", ".join(map(str, range(1000))) + "]}\n  dependencies:\n"

# Shared by the child scripts: cap the address space at `headroom` bytes above what the
# process maps now.
PRELUDE = """
import json, os, resource, signal, sys, time
import brevanta

def mapped():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

def cap_address_space(headroom):
    limit = mapped() + headroom
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    return limit
"""


def run_child(code, *args, timeout=120):
    """Runs the script after PRELUDE in a fresh interpreter; returns its last stdout line as JSON."""
    return run_script(PRELUDE + textwrap.dedent(code), *args, timeout=timeout)


@pytest.fixture
def constants(config):
    return config(CONSTANTS)


# A signal handler takes all but a few MiB of the address space while the simulator
# works, so that its next allocation fails: in the run itself, or in building the
# result (run(-1) appends a few hundred entries, then converts the whole history).
MEMORY_RUNS_OUT = """
path, phase = sys.argv[1], sys.argv[2]
sim = brevanta.Ostrane(path)
if phase == "result":
    sim.run(30000)
limit = cap_address_space(2 << 30)
ballast = []
def take_memory(signum, frame):
    ballast.append(bytearray(max(limit - mapped() - (8 << 20), 0)))
signal.signal(signal.SIGALRM, take_memory)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    sim.run(100000 if phase == "run" else -1)
    outcome = "returned"
except MemoryError:
    outcome = "MemoryError"
signal.setitimer(signal.ITIMER_REAL, 0)
ballast.clear()
first = sim.run(1)
second = sim.run(1)
print(json.dumps({
    "outcome": outcome, "handler_ran": True,
    "rows": [len(first), len(second)],
    "full_tail": all(len(row) == 100 for row in second[-16:]),
    "prefix_kept": second[:len(first)] == first,
}))
"""


@needs_address_limit
@pytest.mark.parametrize("phase", ["run", "result"])
def test_memory_exhaustion_leaves_a_working_simulator(constants, phase):
    figures = run_child(MEMORY_RUNS_OUT, constants, phase)
    assert figures["outcome"] == "MemoryError"
    first, second = figures["rows"]
    assert second == first + 8  # six warm-up steps and two main steps more
    assert figures["full_tail"] and figures["prefix_kept"]


# A run estimated at about half the cap runs; one at about twice the cap is refused at
# once, and appends nothing.
RUN_AGAINST_CAP = """
sim = brevanta.Ostrane(sys.argv[1])
cap_address_space(int(sys.argv[2]))
start = time.perf_counter()
try:
    rows = len(sim.run(int(sys.argv[3])))
    outcome = "returned"
except MemoryError as error:
    rows, outcome = 0, str(error)
seconds = time.perf_counter() - start
print(json.dumps({"outcome": outcome, "rows": rows, "seconds": seconds, "after": len(sim.run(-1))}))
"""


@needs_address_limit
def test_run_that_fits_runs_and_one_that_cannot_is_refused_at_once(constants):
    cap = 1 << 30
    # About 86 bytes per entry with the result: 100 nodes x 60,000 steps is about 0.5 GiB.
    fits = run_child(RUN_AGAINST_CAP, constants, cap, 60000)
    assert fits["outcome"] == "returned" and fits["rows"] == 60007
    refused = run_child(RUN_AGAINST_CAP, constants, cap, 250000)
    assert re.fullmatch(
        r"run\(250000\) would hold 25,000,700 entries, about [\d.]+ GiB with its result; about [\d.]+ [GM]iB is available",
        refused["outcome"],
    ), refused["outcome"]
    assert refused["after"] == 6  # nothing was appended: the next call's warm-up is all there is
    assert refused["seconds"] < fits["seconds"]


def memory_available():
    with open("/proc/meminfo") as meminfo:
        return next(int(line.split()[1]) * 1024 for line in meminfo if line.startswith("MemAvailable:"))


@needs_address_limit
def test_run_far_beyond_the_machine_is_refused(constants):
    # The cap, just under what the machine has available, only keeps a faulty build from
    # bringing the machine to its out-of-memory killer.
    figures = run_child(RUN_AGAINST_CAP, constants, memory_available() * 9 // 10, 10**8)
    assert re.fullmatch(r"run\(100000000\) would hold 10,000,000,700 entries, about \d+ GiB with its result; "
                        r"about [\d.]+ [GMT]iB is available", figures["outcome"]), figures["outcome"]
    assert figures["after"] == 6


LOAD_AGAINST_CAP = """
cap_address_space(64 << 20)
try:
    brevanta.Ostrane(sys.argv[1])
    outcome = "loaded"
except MemoryError as error:
    outcome = str(error)
print(json.dumps({"outcome": outcome}))
"""


@needs_address_limit
def test_file_too_large_to_parse_is_refused_before_parsing(tmp_path):
    # Parsing takes about 165 bytes per byte of YAML: 1 MB needs about 160 MiB.
    big = tmp_path / "big.yaml"
    big.write_text("a:\n  kernel: {type: constant, value: 1}\n  dependencies: {1: [" + "b, " * 350000 + "b]}\n")
    outcome = run_child(LOAD_AGAINST_CAP, big)["outcome"]
    assert outcome.startswith(f"Configuration file {big} holds about 1.0 MiB of YAML; parsing it takes about 16")
    small = tmp_path / "small.yaml"
    small.write_text(CONSTANTS)
    assert run_child(LOAD_AGAINST_CAP, small)["outcome"] == "loaded"


# The parent sends the signal, as Ctrl-C does; the child reports when it arrived
# (CLOCK_MONOTONIC is shared by all processes) and whether the simulator still works.
INTERRUPTED = """
sim = brevanta.Ostrane(sys.argv[1])
if sys.argv[2] == "result":
    sim.run(60000)
if sys.argv[3] == "alarm":
    def time_out(signum, frame):
        raise TimeoutError("run took too long")
    signal.signal(signal.SIGALRM, time_out)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
print("started", flush=True)
start = time.monotonic()
try:
    sim.run(1000000 if sys.argv[2] == "run" else -1)
    outcome = "returned"
except (KeyboardInterrupt, TimeoutError) as error:
    outcome = type(error).__name__
arrived = time.monotonic()
first = sim.run(0)
second = sim.run(0)
print(json.dumps({"outcome": outcome, "start": start, "arrived": arrived,
                  "works": len(second) == len(first) + 7 and second[:len(first)] == first}))
"""


@pytest.mark.parametrize("phase", ["run", "result"])
@pytest.mark.parametrize("how", ["SIGINT", "alarm"])
def test_signal_stops_a_long_call_promptly(constants, phase, how):
    figures, sent = interrupt_when_started(PRELUDE + INTERRUPTED, constants, phase, how,
                                           delay=0.2 if how == "SIGINT" else None)
    sent = sent or figures["start"] + 0.2  # the alarm was set just before the call
    assert figures["outcome"] == ("KeyboardInterrupt" if how == "SIGINT" else "TimeoutError")
    # Checked every thousand draws: the delay is about a millisecond (a whole
    # run(1000000) of 100 nodes would take tens of seconds). The bound leaves room for
    # a loaded machine and the sanitizers.
    assert figures["arrived"] - sent < 2.0
    assert figures["works"]


FORKED = """
sim = brevanta.Ostrane(sys.argv[1])
read_end, write_end = os.pipe()
children = []
for _ in range(2):
    pid = os.fork()
    if pid == 0:
        os.write(write_end, (json.dumps([row["u"] for row in sim.run(60)]) + "\\n").encode())
        os._exit(0)
    children.append(pid)
streams = [[row["u"] for row in sim.run(60)]]
for pid in children:
    os.waitpid(pid, 0)
os.close(write_end)
with os.fdopen(read_end) as pipe:
    streams += [json.loads(line) for line in pipe]
print(json.dumps(streams))
"""


def test_forked_processes_draw_different_streams(config):
    streams = run_child(FORKED, config(UNIFORM))
    assert len(streams) == 3
    # 61 main draws from 1000 values: three streams equal by chance has probability 1e-183.
    assert len({tuple(stream[6:]) for stream in streams}) == 3


def test_second_init_replaces_the_simulator_only_when_it_succeeds(config):
    sim = brevanta.Ostrane(config(CONSTANTS))
    history = sim.run(0)
    with pytest.raises(RuntimeError, match="bad file"):
        sim.__init__("/nonexistent")
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        sim.__init__(3)
    assert sim.run(0)[:7] == history  # the old simulator, untouched
    sim.__init__(config("x:\n  kernel: {type: constant, value: 5}\n  dependencies:\n"))
    assert sim.run(0) == [{"x": 5.0}] * 7
    fresh = brevanta.Ostrane.__new__(brevanta.Ostrane)
    fresh.__init__(config(CONSTANTS))
    assert len(fresh.run(0)) == 7


OUTPUT_ORDER = """
sim = brevanta.Ostrane(sys.argv[1])
print("before the report")
sim.print_dependencies("a")
print("before the run")
sim.run(1000000)
print(json.dumps(None))
"""


def test_python_output_comes_before_the_simulator_s(config):
    path = config("a:\n  kernel: {type: constant, value: 1}\n  dependencies: {1: [a]}\n")
    done = subprocess.run([sys.executable, "-c", PRELUDE + OUTPUT_ORDER, path], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "before the report\nDependencies for a:\n  Time step 1: a \nbefore the run\n"
        "Graph vector reallocated. Previous capacity: 1000000, New capacity: 2000000\nnull\n"
    )
