"""Runs a brevanta configuration and prints its history as a table.

Usage: python examples/show.py CONFIG.yaml [STEPS]
"""

import sys

import brevanta


def main() -> None:
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    path = sys.argv[1]
    steps = int(sys.argv[2]) if len(sys.argv) == 3 else 10
    history = brevanta.Ostrane(path).run(steps)
    names = sorted({name for step in history for name in step})
    width = max([9, *(len(name) for name in names)])
    print(f"{'time step':>9}  " + "  ".join(f"{name:>{width}}" for name in names))
    for time_step, values in enumerate(history):
        # The first six steps are warm-up picks from each node's sample domain.
        label = f"{time_step}{'*' if time_step < 6 else ''}"
        cells = (f"{values[name]:>{width}.4g}" if name in values else " " * width for name in names)
        print(f"{label:>9}  " + "  ".join(cells))
    print("(* warm-up step: every value picked uniformly from its node's sample domain)")


if __name__ == "__main__":
    main()
