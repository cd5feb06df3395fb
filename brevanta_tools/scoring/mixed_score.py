"""Scores an estimated graph of marks (LPCMCI's, FCI's, PCMCI+'s) against the truth over the
observed nodes of a model with hidden nodes: its time-series DMAG or DPAG (brevanta_tools.model.hidden).

Both graphs are in tigramite's layout over the same nodes and tau_max. A link is one entry
[i, j, lag] at a lag above 0, or one pair of nodes at lag 0; it has two ends, each with an end
mark (brevanta_tools.model.mixed_graph): an arrowhead, a tail, a circle or a conflict.

- adjacency: a link of the estimate is a true positive when the truth has that link, whatever
  the marks. Precision tp/(tp+fp), recall tp/(tp+fn), F1 2tp/(2tp+fp+fn).
- arrowheads, tails, circles: the edge-mark statistics of Tetrad's algorithm comparison
  (ArrowheadPrecision and ArrowheadRecall, and the same for tails), counted over the ends of
  every link of either graph. For a mark M, an end is a true positive when both graphs have a
  link there with M at that end, a false positive when the estimate has M there and the truth
  has no link or another mark, and a false negative when the truth has M there and the
  estimate has no link or another mark. Precision tp/(tp+fp), recall tp/(tp+fn). A conflict
  mark (x) is none of the three: it can only miss. Circles are counted as Tetrad counts the
  others; against a DMAG, which has none, circle recall is null.
- shd: the links whose two end marks differ between the graphs, a missing or extra link
  included: causal-learn's SHD (causallearn.graph.SHD) between the two graphs over the nodes
  (node, lag) that hold the links.

A ratio of 0/0 is null.
"""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from brevanta_tools import cli
from brevanta_tools.model.config import JSON_BYTES_PER_FILE_BYTE, read_input
from brevanta_tools.model.graph import TrueGraph, graph_from_text
from brevanta_tools.model.hidden import confounders, hidden_of_text, observed_truth
from brevanta_tools.model.mixed_graph import ARROW, CIRCLE, KINDS, TAIL, MarkError, MixedGraph, graph_of_json
from brevanta_tools.model.pag import dpag_of_dmag
from brevanta_tools.scoring.truth import read_truth

__all__ = ["DEFAULT_TRUTH", "END_MARKS", "TRUTHS", "MarkTruth", "format_marks", "holds_hidden", "read_mark_truth",
           "score_marks"]

TRUTHS = ("dpag", "dmag")
# The DPAG is what a method that learns from data can at best find: an end that the DMAG has
# and no independence shows is a circle in the DPAG, and a perfect method is not marked down
# for leaving it open.
DEFAULT_TRUTH = "dpag"
END_MARKS = {"arrowheads": ARROW, "tails": TAIL, "circles": CIRCLE}


def _ratio(numerator: int, denominator: int) -> float | None:
    return numerator / denominator if denominator else None


def _counts(tp: int, fp: int, fn: int, *, f1: bool = False) -> dict[str, Any]:
    counts: dict[str, Any] = {"tp": tp, "fp": fp, "fn": fn, "precision": _ratio(tp, tp + fp),
                              "recall": _ratio(tp, tp + fn)}
    if f1:
        counts["f1"] = _ratio(2 * tp, 2 * tp + fp + fn)
    return counts


def _ends(marks: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Each link once: whether it is there, and its end marks at the earlier node (the first in
    node order at lag 0) and at the other, with arrowheads written as ARROW."""
    count = marks.shape[0]
    keep = np.ones(marks.shape, dtype=bool)
    keep[:, :, 0] = np.triu(np.ones((count, count), dtype=bool), 1)
    links = marks[keep]
    present = links != ""
    first = np.char.replace(np.array([mark[:1] for mark in links.tolist()], dtype="<U1"), "<", ARROW)
    second = np.array([mark[2:] for mark in links.tolist()], dtype="<U1")
    return present, first, second


def score_marks(truth: MixedGraph, estimate: MixedGraph) -> dict[str, Any]:
    """Scores an estimate's marks against a true DMAG or DPAG (see the module's description).

    Parameters
    ----------
    truth
        The true graph: a DMAG or DPAG (any graph of marks is accepted).
    estimate
        The estimate, over the truth's nodes in the same order, with the same tau_max.

    Returns
    -------
    dict
        "truth" (the truth's kind), "tau_max", "links" (how many each graph has), "adjacency"
        (tp, fp, fn, precision, recall, f1), "arrowheads", "tails" and "circles" (tp, fp, fn,
        precision, recall) and "shd".

    Raises
    ------
    MarkError
        When the estimate has other nodes, another order or another tau_max than the truth.

    Examples
    --------
    An estimate that finds a o-o b where the DPAG has a o-> b gets the link and the circle at a,
    but misses the arrowhead at b:

    >>> import numpy as np
    >>> from brevanta_tools.model.mixed_graph import MixedGraph
    >>> truth = MixedGraph(("a", "b"), np.array([[["", ""], ["o->", ""]], [["<-o", ""], ["", ""]]]))
    >>> found = score_marks(truth, MixedGraph(("a", "b"), np.array([[["", ""], ["o-o", ""]], [["o-o", ""], ["", ""]]])))
    >>> found["adjacency"]["f1"], found["arrowheads"]["recall"], found["circles"]["precision"], found["shd"]
    (1.0, 0.0, 0.5, 1)
    """
    if estimate.nodes != truth.nodes:
        raise MarkError(f"the estimate's nodes {', '.join(estimate.nodes)} are not the truth's "
                        f"{', '.join(truth.nodes)}")
    if estimate.tau_max != truth.tau_max:
        raise MarkError(f"the estimate's tau_max {estimate.tau_max} is not the truth's {truth.tau_max}: the truth "
                        "over the observed nodes depends on it; compute it at the estimate's tau_max")
    true_present, true_first, true_second = _ends(truth.marks)
    found, first, second = _ends(estimate.marks)
    both = true_present & found
    result: dict[str, Any] = {
        "truth": truth.kind, "tau_max": truth.tau_max,
        "links": {"truth": int(true_present.sum()), "estimate": int(found.sum())},
        "adjacency": _counts(int(both.sum()), int((found & ~true_present).sum()), int((true_present & ~found).sum()),
                             f1=True),
    }
    true_ends = np.concatenate([np.where(true_present, true_first, ""), np.where(true_present, true_second, "")])
    ends = np.concatenate([np.where(found, first, ""), np.where(found, second, "")])
    for name, mark in END_MARKS.items():
        expected, claimed = true_ends == mark, ends == mark
        result[name] = _counts(int((expected & claimed).sum()), int((claimed & ~expected).sum()),
                               int((expected & ~claimed).sum()))
    differs = (true_present != found) | (both & ((true_first != first) | (true_second != second)))
    result["shd"] = int(differs.sum())
    return result


@dataclass
class MarkTruth:
    """The truth that estimates of marks are scored against: a model's true graph and hidden
    nodes, whose DMAG or DPAG is computed at each estimate's tau_max, or one fixed graph of marks."""

    kind: str  # "dmag" or "dpag"
    graph: TrueGraph | None = None
    hidden: tuple[str, ...] = ()
    fixed: MixedGraph | None = None
    computed: dict[int, MixedGraph] = field(default_factory=dict)

    @property
    def observed(self) -> list[str]:
        """The observed nodes, whose order an estimate must follow."""
        if self.fixed is not None:
            return list(self.fixed.nodes)
        assert self.graph is not None
        return [node for node in self.graph.nodes if node not in self.hidden]

    def at(self, tau_max: int) -> MixedGraph:
        """The truth for an estimate up to tau_max. HiddenError for a tau_max below the model's
        largest lag; MarkError for a fixed graph of another tau_max."""
        if self.fixed is not None:
            return self.fixed
        assert self.graph is not None
        if tau_max not in self.computed:
            self.computed[tau_max] = getattr(observed_truth(self.graph, self.hidden, tau_max), self.kind)
        return self.computed[tau_max]


def read_mark_truth(path: str | os.PathLike[str], kind: str = DEFAULT_TRUTH, hide: Sequence[str] = ()) -> MarkTruth:
    """The truth of `brevanta-score --truth KIND`: a configuration (the nodes its header names
    hidden, and `hide`, are hidden), a true graph's JSON (`brevanta-check --graph`, its "hidden"
    nodes and `hide` hidden), or one graph of marks in JSON (`brevanta-check --graph --truth
    KIND`), a DMAG turned into its DPAG when `kind` is dpag.

    Raises
    ------
    MarkError
        For a graph of marks that cannot be read, or a DPAG asked to stand for a DMAG.
    HiddenError
        For hidden nodes the truth cannot be computed with (checked here, before any estimate).
    brevanta_tools.scoring.truth.ScoreInputError
        For a true graph that cannot be read.
    """
    source = os.fspath(path)
    hidden: list[str] = []
    if source.lower().endswith(".json"):
        try:
            data = json.loads(read_input(source, kind="Truth", language="JSON", cost=JSON_BYTES_PER_FILE_BYTE))
        except (OSError, ValueError, RecursionError) as error:
            raise MarkError(cli.cannot_read(source, error)) from None
        if isinstance(data, dict) and data.get("kind") in KINDS:
            fixed = graph_of_json(data, source=source)
            if fixed.kind == kind:
                return MarkTruth(kind, fixed=fixed)
            if fixed.kind == "dmag" and kind == "dpag":
                return MarkTruth(kind, fixed=dpag_of_dmag(fixed))
            raise MarkError(f"{source}: holds a {fixed.kind}, which cannot stand for the {kind}")
        if isinstance(data, dict):
            hidden = [str(name) for name in data.get("hidden") or []]
    graph = read_truth(source)
    if not source.lower().endswith(".json"):
        hidden = hidden_of_text(read_input(source))
    hidden += [name for name in hide if name not in hidden]
    truth = MarkTruth(kind, graph, tuple(hidden))
    truth.at(max(1, max((edge.lag for edge in graph.edges), default=0)))
    return truth


def holds_hidden(path: str | os.PathLike[str]) -> bool:
    """Whether a truth file is scored as marks without asking: a graph of marks, or a model or
    true graph that names hidden nodes. A file that is not a regular one, or cannot be read, is
    not: the reader of true graphs says why."""
    source = os.fspath(path)
    try:
        data = read_input(source, kind="Truth", language="JSON", cost=JSON_BYTES_PER_FILE_BYTE)
        if source.lower().endswith(".json"):
            found = json.loads(data)
            return isinstance(found, dict) and (found.get("kind") in KINDS or bool(found.get("hidden")))
        hidden = hidden_of_text(data)
        # A node's own noise, hidden, leaves the truth over the others a graph of them.
        return bool(hidden) and bool(confounders(graph_from_text(data.decode("utf-8"), source), hidden))
    except (OSError, ValueError, RecursionError):
        return False


def format_marks(name: str, result: dict[str, Any]) -> str:
    """One estimate's mark metrics as a small text table."""
    lines = [f"{name}  (against the {result['truth'].upper()}, tau_max {result['tau_max']}; links: truth "
             f"{result['links']['truth']}, estimate {result['links']['estimate']})",
             f"  {'':12}{'tp':>6}{'fp':>6}{'fn':>6}{'precision':>11}{'recall':>8}{'f1':>7}"]
    for label in ("adjacency", *END_MARKS):
        counts = result[label]
        cells = [counts.get(key) for key in ("precision", "recall", "f1")]
        lines.append(f"  {label:12}{counts['tp']:>6}{counts['fp']:>6}{counts['fn']:>6}"
                     + "".join(f"{'-' if value is None else f'{value:.3f}':>{width}}"
                               for value, width in zip(cells, (11, 8, 7))))
    lines.append(f"  SHD {result['shd']}")
    return "\n".join(lines)
