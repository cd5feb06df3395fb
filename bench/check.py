"""brevanta-check's time and peak memory on large files, beside the module's load time.

    python bench/check.py [--sizes 1000 10000 100000] [--timeout S] [--tree DIR]

Two shapes of file for each size: independent nodes (each reads only itself, a step
earlier) and a same-step chain (each node reads the one before it at lag 0). Each figure
comes from a fresh child process: brevanta-check's main() on the file, from the companion
package in DIR (default: this checkout), and brevanta.Ostrane(file) alone. A child still
running after S seconds is stopped and reported as not done.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MIB = 1024 * 1024

# Runs in the child: times one call and reports it with the process's peak resident set.
CHILD = """\
import contextlib, json, os, sys, time
import brevanta_tools
assert brevanta_tools.__file__.startswith(os.environ["PYTHONPATH"]), brevanta_tools.__file__
what, path = sys.argv[1:]
if what == "check":
    from brevanta_tools.model.check import main
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        start = time.perf_counter()
        status = main([path])
        seconds = time.perf_counter() - start
else:
    import brevanta
    start = time.perf_counter()
    brevanta.Ostrane(path)
    seconds, status = time.perf_counter() - start, 0
with open("/proc/self/status") as status_file:
    peak = next(int(line.split()[1]) for line in status_file if line.startswith("VmHWM:")) * 1024
print(json.dumps({"seconds": seconds, "status": status, "peak": peak}))
"""


def independent(nodes: int) -> str:
    """Nodes that each read only their own previous value."""
    return "".join(
        f"n{i}:\n  kernel:\n    type: linear\n    sample_domain: [0, 1]\n    lower_bound: 0\n    upper_bound: 1\n"
        f"    terms:\n      - value: 0.5\n        variables: {{1: [n{i}]}}\n  dependencies:\n    1: [n{i}]\n"
        for i in range(nodes)
    )


def chain(nodes: int) -> str:
    """A same-step chain: n0 draws first, then each node reads the one before it at lag 0."""
    text = ["n0:\n  kernel: {type: uniform, sample_domain: [0, 1]}\n  dependencies:\n"]
    text += [
        f"n{i}:\n  kernel:\n    type: linear\n    sample_domain: [0, 1]\n    lower_bound: 0\n    upper_bound: 1\n"
        f"    terms:\n      - value: 1\n        variables: {{0: [n{i - 1}]}}\n  dependencies:\n    0: [n{i - 1}]\n"
        for i in range(1, nodes)
    ]
    return "".join(text)


SHAPES = {"independent": independent, "chain": chain}


def measure(what: str, path: Path, tree: Path, timeout: float) -> dict | None:
    """One child's figures, or None when it was still running after `timeout` seconds."""
    environment = dict(os.environ, PYTHONPATH=str(tree.resolve()))
    try:
        # -P: the working directory's own brevanta_tools must not shadow the one measured.
        done = subprocess.run([sys.executable, "-P", "-c", CHILD, what, str(path)], env=environment,
                              capture_output=True, text=True, timeout=timeout, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout)


def cell(figures: dict | None, timeout: float) -> str:
    if figures is None:
        return f"not done after {timeout:.0f} s"
    return f"{figures['seconds']:8.2f} s {figures['peak'] / MIB:7.0f} MiB"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000, 10_000, 100_000])
    parser.add_argument("--shapes", nargs="+", choices=list(SHAPES), default=list(SHAPES))
    parser.add_argument("--timeout", type=float, default=180.0, help="seconds before a child is stopped")
    parser.add_argument("--tree", type=Path, default=ROOT, help="the checkout whose brevanta_tools is measured")
    args = parser.parse_args(argv)
    print(f"brevanta_tools from {args.tree.resolve()}; load average {os.getloadavg()[0]:.2f}")
    print(f"{'file':>20} {'MB':>6} {'load':>22} {'check':>22} {'check/load':>10}")
    with tempfile.TemporaryDirectory() as folder:
        for shape in args.shapes:
            for size in args.sizes:
                path = Path(folder) / f"{shape}-{size}.yaml"
                path.write_text(SHAPES[shape](size))
                load = measure("load", path, args.tree, args.timeout)
                check = measure("check", path, args.tree, args.timeout)
                ratio = f"{check['seconds'] / load['seconds']:10.1f}" if load and check else f"{'-':>10}"
                print(f"{shape + '-' + str(size):>20} {path.stat().st_size / 1e6:6.1f} {cell(load, args.timeout):>22} "
                      f"{cell(check, args.timeout):>22} {ratio}", flush=True)
                path.unlink()
    print(f"load average {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
