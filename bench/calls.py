"""What repeated run() calls cost: one call of N steps against K calls of N/K steps.

    python bench/calls.py [--steps N] [--calls K] [--repeats R]

Every call returns the whole history as new dicts, so K calls build about K(K+1)/2 times
the rows of one call. Both ways simulate the same 100-node model (bench/models.py) on a
fresh simulator, in turn, R times; the medians are printed.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import brevanta

sys.path.insert(0, str(Path(__file__).resolve().parent))
from models import benchmark_model, model_yaml  # noqa: E402


def timed(path: str, steps: list[int]) -> tuple[float, int]:
    """Seconds for one simulator to make these calls, and the rows all calls returned."""
    simulator = brevanta.Ostrane(path)
    rows = 0
    start = time.perf_counter()
    for count in steps:
        rows += len(simulator.run(count))
    return time.perf_counter() - start, rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=9000, help="steps in all (default 9000: under the "
                        "reserved million entries, so the module prints nothing)")
    parser.add_argument("--calls", type=int, default=10, help="calls of the split way (default 10)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    # The split way simulates as many time steps in all, its K warm-up blocks included.
    per_call = (args.steps + 7) // args.calls - 7
    ways = {"one call": [args.steps], f"{args.calls} calls": [per_call] * args.calls}
    times: dict[str, list[float]] = {way: [] for way in ways}
    rows: dict[str, int] = {}
    with tempfile.TemporaryDirectory() as scratch:
        path = str(Path(scratch, "model100.yaml"))
        Path(path).write_text(model_yaml(benchmark_model()))
        for _ in range(args.repeats):
            for way, steps in ways.items():
                seconds, rows[way] = timed(path, steps)
                times[way].append(seconds)
    base = statistics.median(times["one call"])
    for way in ways:
        median = statistics.median(times[way])
        print(f"{way:>9}: {median:.3f} s, {rows[way]:,} rows returned, {median / base:.1f}x one call")


if __name__ == "__main__":
    main()
