"""The report of a brevanta-bench run: report.md with its tables of mean scores, and PNG figures.

The audit (audit.parquet) adds the datasets' mean var- and R²-sortability, and the free
baselines' mean scores beside the discovery methods'. A plan whose axes of realistic data vary
adds the degradation: for each such axis, each method's and baseline's mean adjacency and
orientation F1 at each of its levels, in the plan's order, over the runs with every other varied
axis at its first level (so that a product grid and a grid of one axis at a time read alike).

The figures::

    scores.png       discovery: mean adjacency F1 by method and model size; root cause: AC@k by method
    run-time.png     each method's wall time per run
    graphs.png       for one model, the true summary graph beside each method's estimate, with
                     the links it missed (dashed) and the ones it added (red)
    degradation.png  one panel per varied axis: mean adjacency F1 against its levels, a line
                     per method, the baselines dashed
"""

from __future__ import annotations

import io
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Literal

import matplotlib

matplotlib.use("Agg")  # files only: no display, no GUI toolkit

import matplotlib.pyplot as plt  # noqa: E402
import networkx as nx  # noqa: E402
import pandas as pd  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402

from brevanta_tools.files import write_atomic  # noqa: E402
from brevanta_tools.layout import Layout  # noqa: E402
from brevanta_tools.bench.plan import Plan  # noqa: E402
from brevanta_tools.scoring.score import read_estimate, read_truth  # noqa: E402

__all__ = ["DISCOVERY_COLUMNS", "MARK_COLUMNS", "ROOT_CAUSE_COLUMNS", "degradation", "mean_table", "write_report"]

# (heading, column of scores.parquet) of the tables.
DISCOVERY_COLUMNS = (
    ("adjacency F1", "adjacency.f1"), ("orientation F1", "orientation.f1"), ("SHD", "shd"),
    ("summary F1", "summary.adjacency.f1"), ("AUROC", "auroc"), ("AP", "average_precision"),
)
F1 = "adjacency.f1"
# The columns of estimates scored as graphs of marks against the DPAG (brevanta_tools.scoring.mixed_score).
MARKS_TRUTH = "marks.truth"
MARK_COLUMNS = (
    ("adjacency precision", "marks.adjacency.precision"), ("adjacency recall", "marks.adjacency.recall"),
    ("adjacency F1", "marks.adjacency.f1"), ("arrowhead precision", "marks.arrowheads.precision"),
    ("arrowhead recall", "marks.arrowheads.recall"), ("tail precision", "marks.tails.precision"),
    ("tail recall", "marks.tails.recall"), ("circle precision", "marks.circles.precision"), ("SHD", "marks.shd"),
)
ROOT_CAUSE_COLUMNS = tuple((f"AC@{k}", f"ac@{k}") for k in range(1, 6)) + (("Avg@5", "avg@5"),)
TIME_COLUMNS = (("seconds", "seconds"), ("peak MiB", "peak_memory_mib"))
SORTABILITY_COLUMNS = (("var-sortability", "var_sortability"), ("R²-sortability", "r2_sortability"))
BASELINE_COLUMNS = (("adjacency F1", "adjacency.f1"), ("orientation F1", "orientation.f1"), ("AUROC", "auroc"))
DEGRADATION_COLUMNS = (("adjacency F1", "adjacency.f1"), ("orientation F1", "orientation.f1"))


def mean_table(frame: pd.DataFrame, columns: Sequence[tuple[str, str]], by: Sequence[str]) -> str:
    """A Markdown table of the mean of each column (over the runs that ran) per group."""
    present = [(heading, column) for heading, column in (*columns, *TIME_COLUMNS) if column in frame]
    headings = [*by, "runs", "ok", *(heading for heading, _ in present)]
    lines = ["| " + " | ".join(headings) + " |", "|" + "---|" * len(headings)]
    for key, group in frame.groupby(list(by), sort=False):
        ok = group[group["status"] == "ok"]
        cells = [str(part) for part in (key if isinstance(key, tuple) else (key,))]
        cells += [str(len(group)), str(len(ok))]
        for _, column in present:
            values = pd.to_numeric(ok[column], errors="coerce").dropna()
            cells.append(f"{values.mean():.3g}" if len(values) else "–")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def degradation(frame: pd.DataFrame, plan: Plan, axis: str, column: str) -> pd.DataFrame:
    """The mean of a column by method (rows) and level of one varied axis (columns, in the plan's
    order), over the runs that ran with every other varied axis at its first level."""
    ok = frame[frame["status"] == "ok"]
    for other in plan.varied:
        if other != axis:
            ok = ok[ok[other] == plan.levels[other][0].text()]
    levels = [level.text() for level in plan.levels[axis]]
    means = ok.assign(value=pd.to_numeric(ok[column], errors="coerce")).pivot_table(
        index="method", columns=axis, values="value", aggfunc="mean", sort=False, dropna=False)
    return means.reindex(index=list(dict.fromkeys(frame["method"])), columns=levels)


def write_report(out: Path, plan: Plan, frame: pd.DataFrame, failures: Sequence[str],
                 audit: pd.DataFrame | None = None) -> dict[str, str]:
    """Writes report.md and its figures into `out`; returns each file's sha256 by name."""
    layout = Layout(out)
    files: dict[str, str] = {}
    discovery = frame[frame["kind"] == "discovery"] if len(frame) else frame
    root_cause = frame[frame["kind"] == "root-cause"] if len(frame) else frame
    marked = discovery[discovery[MARKS_TRUTH].notna()] if MARKS_TRUTH in discovery else discovery.iloc[:0]
    discovery = discovery.drop(marked.index)
    lines = [f"# Benchmark of {plan.path.name}", "",
             f"{len(frame)} runs: {frame['model'].nunique() if len(frame) else 0} models, "
             f"{plan.replicates} replicates of {plan.steps} steps, {len(plan.methods)} methods; "
             f"scored with the {plan.convention} convention at alpha {plan.alpha:g}. "
             f"{len(failures)} failed.", ""]
    if len(discovery):
        columns = list(DISCOVERY_COLUMNS)
        lines += ["## Discovery: mean scores", "", mean_table(discovery, columns, ["method"]), "",
                  "### By model size", "", mean_table(discovery, columns[:1], ["method", "nodes"]), ""]
    if len(marked):
        lines += ["## Hidden variables: against the DPAG", "",
                  "On models with hidden nodes every discovery method, and LPCMCI everywhere, is scored as a graph "
                  "of marks against the time-series DPAG over the observed nodes: adjacency, the precision and "
                  "recall of arrowheads, tails and circles, and the SHD on PAGs. The rows of one number of hidden "
                  "nodes compare the methods on the same data.", "",
                  mean_table(marked, MARK_COLUMNS, ["hidden", "method"]), ""]
    if len(root_cause):
        lines += ["## Root cause: mean scores", "",
                  mean_table(root_cause, ROOT_CAUSE_COLUMNS, ["method"]), ""]
    audit = audit if audit is not None and len(audit) else None
    compared = discovery
    if audit is not None:
        baselines = audit.assign(method="baseline: " + audit["baseline"], kind="baseline")
        compared = pd.concat([discovery, baselines], ignore_index=True)
        first = audit.drop_duplicates(["model", "case", "replicate", *plan.varied])
        lines += ["## Audit", "",
                  "How much of the causal order sorting alone gives away: the share of cause-effect pairs whose "
                  "variance (var-sortability) or R² on every other column (R²-sortability) rises from cause to "
                  "effect, 0.5 being chance (brevanta_tools.data.audit). Datasets without a fault case or a hidden common cause.",
                  "", mean_table(first.assign(status="ok"), SORTABILITY_COLUMNS, ["entry", *plan.varied]), "",
                  "### Methods beside the free baselines", "",
                  "What a method gets for free on the same datasets: regressions along increasing variance "
                  "(variance-sorted) and along a random order (random-order), a random graph of the true density "
                  "(random-graph), and the lagged-correlation threshold.", "",
                  mean_table(compared, BASELINE_COLUMNS, ["method"]), ""]
    degradations = [axis for axis in plan.varied if len(compared) and axis in compared]
    if degradations:
        lines += ["## Degradation", "",
                  "Each method's mean score at each level of each axis of realistic data that the plan varies, "
                  "with every other varied axis at its first level.", ""]
        for axis in degradations:
            lines += [f"### {axis.replace('_', ' ')}", "",
                      f"Runs of the methods scored at each level: {_scored(frame, plan, axis)}.", ""]
            for heading, column in DEGRADATION_COLUMNS:
                if column in compared:
                    lines += [f"{heading}:", "", _markdown(degradation(compared, plan, axis, column)), ""]
    figures = {"scores": _scores_figure(discovery, root_cause), "run-time": _time_figure(frame),
               "graphs": _graphs_figure(layout, discovery),
               "degradation": _degradation_figure(compared, plan, degradations)}
    lines += ["## Figures", ""]
    for name, figure in figures.items():
        if figure is not None:
            path = layout.figure(name)
            files[layout.name(path)] = write_atomic(path, figure)
            lines += [f"![{path.name}]({layout.name(path)})", ""]
    if failures:
        lines += ["## Failures", "", *(f"- {failure}" for failure in failures), ""]
    files[layout.name(layout.report)] = write_atomic(layout.report, "\n".join(lines).encode("utf-8"))
    return files


def _scored(frame: pd.DataFrame, plan: Plan, axis: str) -> str:
    """How many of the methods' runs at each level (the other varied axes at their first) were scored."""
    runs = frame[frame["kind"] == "discovery"]
    for other in plan.varied:
        if other != axis:
            runs = runs[runs[other] == plan.levels[other][0].text()]
    parts = []
    for level in plan.levels[axis]:
        at = runs[runs[axis] == level.text()]
        parts.append(f"{level.text()} {int((at['status'] == 'ok').sum())} of {len(at)}")
    return ", ".join(parts)


def _markdown(table: pd.DataFrame) -> str:
    """A table of means as Markdown, its index first; – where no run gave a value."""
    headings = [str(table.index.name or ""), *map(str, table.columns)]
    lines = ["| " + " | ".join(headings) + " |", "|" + "---|" * len(headings)]
    for name, row in table.iterrows():
        cells = [f"{value:.3g}" if pd.notna(value) else "–" for value in row]
        lines.append("| " + " | ".join([str(name), *cells]) + " |")
    return "\n".join(lines)


def _degradation_figure(compared: pd.DataFrame, plan: Plan, axes_shown: Sequence[str]) -> bytes | None:
    if not axes_shown or F1 not in compared:
        return None
    figure, panels = plt.subplots(1, len(axes_shown), figsize=(5 * len(axes_shown), 4), squeeze=False)
    for panel, axis in zip(panels[0], axes_shown):
        table = degradation(compared, plan, axis, F1)
        positions = range(len(table.columns))
        for method, row in table.iterrows():
            panel.plot(positions, row.to_numpy(dtype=float), marker="o", label=str(method),
                       linestyle="--" if str(method).startswith("baseline: ") else "-")
        panel.set_xticks(positions, list(table.columns), rotation=20)
        panel.set(title=axis.replace("_", " "), xlabel="level", ylabel="mean adjacency F1", ylim=(0, 1.05))
    panels[0, -1].legend(fontsize=7, loc="lower left")
    return _png(figure)


def _png(figure: Figure) -> bytes:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=100, bbox_inches="tight")
    plt.close(figure)
    return buffer.getvalue()


def _scores_figure(discovery: pd.DataFrame, root_cause: pd.DataFrame) -> bytes | None:
    panels = [part for part in (discovery, root_cause) if len(part)]
    if not panels:
        return None
    figure, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 4), squeeze=False)
    column = 0
    if len(discovery):
        axis = axes[0, column]
        ok = discovery[discovery["status"] == "ok"]
        if F1 in ok and len(ok):
            means = ok.assign(value=pd.to_numeric(ok[F1], errors="coerce")).pivot_table(
                index="nodes", columns="method", values="value", aggfunc="mean", sort=False)
            means.plot.bar(ax=axis, rot=0).legend(loc="lower right")
        axis.set(title="Discovery", xlabel="nodes", ylabel="mean adjacency F1", ylim=(0, 1))
        column += 1
    if len(root_cause):
        axis = axes[0, column]
        ok = root_cause[root_cause["status"] == "ok"]
        for method, group in ok.groupby("method", sort=False):
            values = [pd.to_numeric(group[f"ac@{k}"], errors="coerce").mean() for k in range(1, 6)]
            axis.plot(range(1, 6), values, marker="o", label=method)
        axis.set(title="Root cause", xlabel="k", ylabel="mean AC@k", ylim=(0, 1.05), xticks=range(1, 6))
        axis.legend()
    return _png(figure)


def _time_figure(frame: pd.DataFrame) -> bytes | None:
    ok = frame[frame["status"] == "ok"] if len(frame) else frame
    if not len(ok):
        return None
    methods = list(dict.fromkeys(ok["method"]))
    figure, axis = plt.subplots(figsize=(max(4, 1.5 * len(methods)), 4))
    axis.boxplot([ok.loc[ok["method"] == method, "seconds"].astype(float) for method in methods])
    axis.set_xticks(range(1, len(methods) + 1), methods)
    axis.set(yscale="log", ylabel="seconds per run", title="Run time by method")
    return _png(figure)


def _graphs_figure(folder: Layout, discovery: pd.DataFrame) -> bytes | None:
    """The first model whose every discovery method ran, on replicate 0, or the first at all."""
    ok = discovery[(discovery["status"] == "ok") & (discovery["replicate"] == 0)] if len(discovery) else discovery
    if not len(ok):
        return None
    counts = ok.groupby("model", sort=False)["method"].nunique()
    model = str(counts.idxmax())
    runs = ok[ok["model"] == model]
    truth = read_truth(folder.truth(model))
    true_links = {(edge.parent, edge.child) for edge in truth.edges if edge.parent != edge.child}
    layout = nx.circular_layout(truth.nodes)
    figure, axes = plt.subplots(1, 1 + len(runs), figsize=(4 * (1 + len(runs)), 4.2), squeeze=False)
    _draw(axes[0, 0], truth.nodes, layout, {"true": (true_links, "black", "solid")}, f"{model}\ntrue graph")
    for axis, (_, run) in zip(axes[0, 1:], runs.iterrows()):
        estimate = read_estimate(folder.root / run["estimate"], truth)
        found = {(link.parent, link.child) for link in estimate.links if link.parent != link.child}
        unoriented = {(link.parent, link.child) for link in estimate.links if link.mark != "-->"}
        covered = found | {(child, parent) for parent, child in unoriented}
        _draw(axis, truth.nodes, layout, {
            "found": ({link for link in found if link in true_links or link[::-1] in true_links and link in unoriented},
                      "black", "solid"),
            "extra": ({link for link in found if link not in true_links and not (link in unoriented and link[::-1]
                                                                                  in true_links)}, "red", "solid"),
            "missed": (true_links - covered, "grey", "dashed"),
        }, f"{run['method']}")
    return _png(figure)


def _draw(axis: Axes, nodes: Sequence[str], layout: Mapping[str, object],
          styles: Mapping[str, tuple[set[tuple[str, str]], str, Literal["solid", "dashed"]]], title: str) -> None:
    graph = nx.DiGraph()
    graph.add_nodes_from(nodes)
    nx.draw_networkx_nodes(graph, layout, ax=axis, node_color="#dde6f0", node_size=420 if len(nodes) <= 12 else 220)
    nx.draw_networkx_labels(graph, layout, ax=axis, font_size=8 if len(nodes) <= 12 else 6)
    handles = []
    for label, (links, colour, style) in styles.items():
        if links:
            nx.draw_networkx_edges(graph, layout, edgelist=sorted(links), ax=axis, edge_color=colour, style=style,
                                   arrows=True, arrowsize=10, node_size=420, connectionstyle="arc3,rad=0.08")
        # Arrows make no legend entries of their own.
        handles.append(Line2D([], [], color=colour, linestyle=style, label=f"{label} ({len(links)})"))
    axis.set_title(title, fontsize=9)
    axis.legend(handles=handles, fontsize=7, loc="lower right")
    axis.set_axis_off()
    axis.margins(0.15)
