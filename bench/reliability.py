"""Figures behind the simulator's reliability guarantees, each measured in a fresh process.

    python bench/reliability.py load [NODES]        # loading a same-step chain against independent nodes
    python bench/reliability.py interrupt [STEPS]   # SIGINT during run(STEPS) on the 100-node model
    python bench/reliability.py load-interrupt [NODES]  # SIGINT at several points of a load
    python bench/reliability.py refuse               # run(10**8) on the 100-node model, no memory cap
    python bench/reliability.py streams [COUNT]      # duplicate random streams among COUNT simulators

`load` writes two configurations of NODES constant nodes (default 100,000): one where every node
has the next as its lag-0 parent, and one of independent nodes; it times Ostrane(path) for each and
reads the child's peak resident set. `interrupt` sends SIGINT 0.3 s into run(STEPS) (default
500,000) and reports how long the KeyboardInterrupt took to arrive, and whether the simulator
still runs afterwards. `load-interrupt` sends SIGINT 0.3 s, 1 s, 2 s, ... into Ostrane(path) on a
file of NODES independent constant nodes (default 100,000) until the load ends first, and reports
each delay. `refuse` reports how a run far larger than the machine's memory ends.
`streams` builds COUNT simulators (default 400,000) of one node picking from 1000 values, draws
17 values from each and counts the streams that repeat an earlier one: with a 32-bit seed about
COUNT^2 / 2^33 of them do (about 19 for 400,000).
"""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

LOAD_CHILD = """
import json, sys, time
import brevanta
sys.path.insert(0, sys.argv[2])
from measure import peak_rss
start = time.perf_counter()
brevanta.Ostrane(sys.argv[1])
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak": peak_rss()}))
"""

# The signal comes from the parent, as Ctrl-C would: a thread of the child could not send it
# while run() holds the interpreter lock. CLOCK_MONOTONIC is shared by all processes.
INTERRUPT_CHILD = """
import json, sys, time
import brevanta
sim = brevanta.Ostrane(sys.argv[1])
print("started", flush=True)
start = time.monotonic()
try:
    sim.run(int(sys.argv[2]))
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
arrived = time.monotonic()
rows = len(sim.run(-1))
print(json.dumps({"outcome": outcome, "arrived": arrived, "call": arrived - start, "rows_after": rows}))
"""

LOAD_INTERRUPT_CHILD = """
import json, sys, time
import brevanta
print("started", flush=True)
start = time.monotonic()
try:
    brevanta.Ostrane(sys.argv[1])
    outcome = "loaded"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
arrived = time.monotonic()
print(json.dumps({"outcome": outcome, "arrived": arrived, "call": arrived - start}))
"""

REFUSE_CHILD = """
import json, sys, time
import brevanta
sim = brevanta.Ostrane(sys.argv[1])
start = time.perf_counter()
try:
    sim.run(10**8)
    outcome = "returned"
except MemoryError as error:
    outcome = f"MemoryError: {error}"
print(json.dumps({"outcome": outcome, "seconds": time.perf_counter() - start}))
"""


def child(code: str, *args: str, timeout: float = 600) -> dict:
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        return {"outcome": f"exit status {done.returncode}", "stderr": done.stderr[-500:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def node_yaml(name: str, parent: str | None) -> str:
    row = f"{{0: [{parent}]}}" if parent else ""
    return f"{name}:\n  kernel: {{type: constant, value: 1}}\n  dependencies: {row}\n"


def load(nodes: int) -> None:
    names = [f"n{i:06d}" for i in range(nodes)]
    with tempfile.TemporaryDirectory() as tmp:
        for kind in ("independent", "chain"):
            parents = names[1:] + [None] if kind == "chain" else [None] * nodes
            path = Path(tmp) / f"{kind}.yaml"
            path.write_text("".join(node_yaml(name, parent) for name, parent in zip(names, parents)))
            figures = child(LOAD_CHILD, str(path), str(HERE))
            print(f"{kind:12} {nodes} nodes: Ostrane(path) {figures['seconds']:.2f} s, "
                  f"peak RSS {figures['peak'] / 2**20:.0f} MiB")


def model_path(tmp: str) -> str:
    sys.path.insert(0, str(HERE))
    import models

    return str(models.write_models(Path(tmp))["model100"])


def interrupted(code: str, args: list[str], after: float) -> dict:
    """Runs the child, sends it SIGINT `after` seconds past its "started" line, and returns its
    figures with the delay from the signal to the exception's arrival."""
    process = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "started"
        time.sleep(after)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=600)
    finally:
        process.kill()
    figures = {"outcome": f"exit status {process.returncode}"}
    if process.returncode == 0:
        figures = json.loads(out.strip().splitlines()[-1])
        figures["delay"] = figures["arrived"] - sent
    return figures


def interrupt(steps: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        figures = interrupted(INTERRUPT_CHILD, [model_path(tmp), str(steps)], 0.3)
    if "delay" not in figures:
        print(f"SIGINT 0.3 s into run({steps}): {figures}")
        return
    print(f"SIGINT 0.3 s into run({steps}): {figures['outcome']} {figures['delay'] * 1000:.1f} ms after the "
          f"signal (call lasted {figures['call']:.2f} s); afterwards run(-1) returned {figures['rows_after']} rows")


def load_interrupt(nodes: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "independent.yaml"
        path.write_text("".join(node_yaml(f"n{i:06d}", None) for i in range(nodes)))
        for after in (0.3, 1, 2, 3, 4, 5, 6, 8, 10, 15, 20):
            figures = interrupted(LOAD_INTERRUPT_CHILD, [str(path)], after)
            if figures["outcome"] != "KeyboardInterrupt":
                print(f"SIGINT {after} s into Ostrane(path), {nodes} nodes: {figures['outcome']}")
                break
            print(f"SIGINT {after} s into Ostrane(path), {nodes} nodes: KeyboardInterrupt "
                  f"{figures['delay'] * 1000:.0f} ms after the signal")


def refuse() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        figures = child(REFUSE_CHILD, model_path(tmp))
    print(f"run(10**8), 100 nodes: {figures['outcome']} after {figures.get('seconds', float('nan')):.3f} s")


def streams(count: int) -> None:
    import brevanta

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "pick.yaml"
        path.write_text("u:\n  kernel: {type: uniform, sample_domain: [" + ", ".join(map(str, range(1000))) +
                        "]}\n  dependencies:\n")
        start = time.perf_counter()
        seen = set()
        for _ in range(count):
            seen.add(tuple(row["u"] for row in brevanta.Ostrane(str(path)).run(10)))
        seconds = time.perf_counter() - start
    print(f"{count} simulators: {count - len(seen)} repeated streams; "
          f"{seconds / count * 1e6:.0f} us per construction and run(10)")


def main() -> None:
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "load":
        load(int(sys.argv[2]) if len(sys.argv) > 2 else 100_000)
    elif mode == "interrupt":
        interrupt(int(sys.argv[2]) if len(sys.argv) > 2 else 500_000)
    elif mode == "load-interrupt":
        load_interrupt(int(sys.argv[2]) if len(sys.argv) > 2 else 100_000)
    elif mode == "refuse":
        refuse()
    elif mode == "streams":
        streams(int(sys.argv[2]) if len(sys.argv) > 2 else 400_000)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
