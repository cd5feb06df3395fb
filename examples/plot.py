"""Draws one run of a configuration, one panel per node over time, and saves it as a PNG.

Usage: python examples/plot.py CONFIG.yaml [--steps N] [--out FILE.png]
       python examples/plot.py --case DIR [--out FILE.png]

The warm-up steps are drawn in grey on a shaded band: they are uniform picks from
each node's sample domain, not draws of the model. With --case, the data of a folder that
brevanta-inject wrote: the fault window on a red band, the root causes' panels in red.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: no display needed

import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402

from brevanta_tools import WARM_UP_STEPS, simulate# noqa: E402


def plot_run(config: Path, steps: int, out: Path) -> None:
    run = simulate(config, steps)
    names = run.names
    frame = run.to_pandas()
    figure, axes = plt.subplots(len(names), 1, sharex=True, squeeze=False,
                                figsize=(8, 0.5 + 1.0 * len(names)), dpi=80)
    colors = plt.rcParams["axes.prop_cycle"].by_key()["color"] * len(names)
    for column, (axis, name, color) in enumerate(zip(axes[:, 0], names, colors)):
        # The last warm-up value joins the first main step so that the line has no gap.
        warm = [*run.warm_up[:, column], frame[name].iloc[0]]
        axis.axvspan(-0.5, WARM_UP_STEPS - 0.5, color="0.92", linewidth=0)
        axis.step(range(WARM_UP_STEPS + 1), warm, where="post", color="0.6", linewidth=1)
        axis.step(frame.index, frame[name], where="post", color=color, linewidth=1)
        axis.set_ylabel(name, rotation=0, ha="right", va="center")
        axis.margins(x=0, y=0.15)
        axis.spines[["top", "right"]].set_visible(False)
    axes[0, 0].set_title(f"{config.name}: one run of {steps} steps (grey band: warm-up picks)", fontsize=10)
    axes[-1, 0].set_xlabel("time step")
    figure.align_ylabels(axes[:, 0])
    figure.tight_layout()
    figure.savefig(out)
    plt.close(figure)


def plot_case(folder: Path, out: Path) -> None:
    """A root-cause case: every node's data, the fault window shaded, the roots in red."""
    frame = pd.read_csv(folder / "data.csv", index_col="time")
    truth = json.loads((folder / "info.json").read_text(encoding="utf-8"))["truth"]
    roots = set(truth["root_causes"])
    # Case folders written before the truth gave its inclusive last step hold the exclusive end.
    last = truth["last"] if "last" in truth else truth["end"] - 1
    names = list(frame.columns)
    figure, axes = plt.subplots(len(names), 1, sharex=True, squeeze=False,
                                figsize=(8, 0.5 + 1.0 * len(names)), dpi=80)
    for axis, name in zip(axes[:, 0], names):
        color = "tab:red" if name in roots else "0.25"
        axis.axvspan(truth["start"] - 0.5, last + 0.5, color="tab:red", alpha=0.12, linewidth=0)
        axis.step(frame.index, frame[name], where="post", color=color, linewidth=1)
        label = f"{name}\n(root cause)" if name in roots else name
        axis.set_ylabel(label, rotation=0, ha="right", va="center", color=color)
        axis.margins(x=0, y=0.15)
        axis.spines[["top", "right"]].set_visible(False)
    axes[0, 0].set_title(f"{folder.name}: {truth['kind']} fault of size {truth['size']:.3g} on "
                         f"{', '.join(truth['root_causes'])}, steps {truth['start']}-{last} (red band)",
                         fontsize=10)
    axes[-1, 0].set_xlabel("time step")
    figure.align_ylabels(axes[:, 0])
    figure.tight_layout()
    figure.savefig(out)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("config", type=Path, nargs="?")
    parser.add_argument("--steps", type=int, default=200, help="main time steps (default 200)")
    parser.add_argument("--case", type=Path, help="a case folder of brevanta-inject, instead of CONFIG")
    parser.add_argument("--out", type=Path, help="PNG to write (default: CONFIG's or DIR's name with .png, here)")
    args = parser.parse_args()
    if (args.config is None) == (args.case is None):
        parser.error("give CONFIG or --case DIR")
    if args.case is not None:
        out = args.out or Path(args.case.name + ".png")
        plot_case(args.case, out)
    else:
        out = args.out or Path(args.config.stem + ".png")
        plot_run(args.config, args.steps, out)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
