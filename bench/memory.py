"""Memory of one run, measured in a fresh process (tracemalloc cannot see C++ allocations).

    python bench/memory.py result MODEL STEPS   # Ostrane(MODEL).run(STEPS), result kept
    python bench/memory.py replica NODES ROWS   # the same list of dicts built in pure Python

Each prints one line "RESULT {json}" with resident set sizes in bytes: `before`
(after import and construction), `after` (result alive) and `peak` (the high-water mark, VmHWM).
The replica holds the same objects the module returns (one dict per step, the
node names shared, one float object per value), so `result` minus `replica` is
what the simulator core keeps per history entry.
"""

from __future__ import annotations

import json
import sys

from measure import current_rss, peak_rss


def measure_result(model: str, steps: int) -> dict:
    import brevanta

    simulator = brevanta.Ostrane(model)
    before = current_rss()
    history = simulator.run(steps)
    after, peak = current_rss(), peak_rss()
    return {"before": before, "after": after, "peak": peak, "rows": len(history),
            "entries": sum(len(row) for row in history)}


def measure_replica(nodes: int, rows: int) -> dict:
    names = [f"n{i:03d}".encode().decode() for i in range(nodes)]
    before = current_rss()
    history = []
    for t in range(rows):
        base = t * 0.5
        history.append({name: base + i for i, name in enumerate(names)})
    after, peak = current_rss(), peak_rss()
    return {"before": before, "after": after, "peak": peak, "rows": len(history),
            "entries": sum(len(row) for row in history)}


def main() -> None:
    if len(sys.argv) != 4 or sys.argv[1] not in ("result", "replica"):
        sys.exit(__doc__)
    if sys.argv[1] == "result":
        figures = measure_result(sys.argv[2], int(sys.argv[3]))
    else:
        figures = measure_replica(int(sys.argv[2]), int(sys.argv[3]))
    sys.stdout.flush()
    print("RESULT " + json.dumps(figures), flush=True)


if __name__ == "__main__":
    main()
