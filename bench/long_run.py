"""Long run: the 100-node model over 100,000 steps (10 million entries, the reserved
1,000,000 entries outgrown several times), measured once.

    python bench/long_run.py [STEPS]

The run happens in a child process whose standard output holds nothing but what
the simulator prints; the parent checks that it is only reallocation lines, that
the child exited normally, and that every entry came back (steps + 7 dicts, each
with every node), and prints time and peak memory.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REALLOCATION = re.compile(r"Graph vector reallocated\. Previous capacity: (\d+), New capacity: (\d+)")


def child(model: str, steps: str, result_path: str) -> None:
    """Runs the model; writes its figures to result_path so that stdout stays the simulator's."""
    import brevanta
    from measure import peak_rss

    start = time.perf_counter()
    simulator = brevanta.Ostrane(model)
    constructed = time.perf_counter()
    history = simulator.run(int(steps))
    ran = time.perf_counter()
    names = set(history[0])
    figures = {
        "construct_s": constructed - start,
        "run_s": ran - constructed,
        "rows": len(history),
        "nodes": len(names),
        "entries": sum(len(row) for row in history),
        "rows_with_every_node": sum(1 for row in history if row.keys() == names),
        "peak_rss": peak_rss(),
    }
    Path(result_path).write_text(json.dumps(figures))


def main() -> int:
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    sys.path.insert(0, str(HERE))
    import models

    workdir = Path(tempfile.mkdtemp(prefix="brevanta-long-"))
    model = models.write_models(workdir)["model100"]
    result_path = workdir / "result.json"
    code = f"import sys; sys.path.insert(0, {str(HERE)!r}); import long_run; long_run.child(*sys.argv[1:])"
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", code, str(model), str(steps), str(result_path)],
                          capture_output=True, text=True)
    wall = time.perf_counter() - start
    lines = done.stdout.splitlines()
    reallocations = [REALLOCATION.fullmatch(line) for line in lines]
    others = [line for line, match in zip(lines, reallocations) if match is None]

    print(f"long run: {models.NODES} nodes, run({steps}), nproc {os.cpu_count()}")
    print(f"  child exit status         {done.returncode}")
    if done.stderr.strip():
        print("  child stderr:\n" + done.stderr)
    if done.returncode != 0 or not result_path.exists():
        print("FAIL  the run did not complete")
        return 1
    figures = json.loads(result_path.read_text())
    expected_rows = steps + 7
    expected_entries = expected_rows * models.NODES
    print(f"  Ostrane(path)             {figures['construct_s']:.3f} s")
    print(f"  run({steps}) with result  {figures['run_s']:.3f} s "
          f"({1e9 * figures['run_s'] / figures['entries']:.0f} ns per entry); process wall time {wall:.1f} s")
    print(f"  peak RSS                  {figures['peak_rss'] / 2**20:.0f} MiB "
          f"({figures['peak_rss'] / figures['entries']:.0f} bytes per entry, Python result included)")
    print(f"  dicts returned            {figures['rows']} (expected {expected_rows}), "
          f"{figures['rows_with_every_node']} with all {figures['nodes']} keys")
    print(f"  entries returned          {figures['entries']} (expected {expected_entries})")
    print(f"  standard output           {len(lines)} lines, {len(others)} other than reallocation lines:")
    for line in lines:
        print(f"    {line}")
    checks = [
        ("every dict and entry came back", figures["rows"] == expected_rows and figures["nodes"] == models.NODES
         and figures["rows_with_every_node"] == expected_rows and figures["entries"] == expected_entries),
        ("standard output: only reallocation lines", not others and bool(lines)),
    ]
    for what, passed in checks:
        print(f"{'PASS' if passed else 'FAIL'}  {what}")
    return 0 if all(passed for _, passed in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
