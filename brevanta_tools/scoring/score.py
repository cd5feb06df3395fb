"""brevanta-score: compares discovered graphs with the true graph of a configuration, under a
stated convention, so that a benchmark's numbers say how they were counted.

Usage::

    brevanta-score TRUTH ESTIMATE... [--convention C] [--alpha A] [--json] [--no-self]
    brevanta-score TRUTH ESTIMATE... --truth dmag|dpag [--hide NODE,...] [--json]
    brevanta-score CASE RANKING.json... [--convention C] [--json]   (root-cause rankings)

Exit status: 0 scored, 2 an input could not be read or does not fit the truth, or wrong usage,
130 interrupted.

The truth is a configuration file (its true graph) or that graph's JSON (`brevanta-check
--graph`). An estimate is read into one form, a set of (parent, child, lag) links, each with a
mark, and optionally a score for every candidate link::

  .json  the edge list of `--graph`, each edge with an optional "mark" (-->, o-o, x-x) and "score";
  .npz   tigramite's results saved with numpy: "graph" (marks, N x N x (tau + 1)), optionally
         "p_matrix" and "val_matrix", and "var_names" (other arrays are ignored);
  .npy   a boolean or weighted array N x N x (L + 1), graph[parent, child, lag]; a nonzero entry is
         a link and its size its score;
  .csv   a summary adjacency with a header row of names, rows the parents and columns the children.

Node names come from the truth: an estimate with another node set or order is refused. Every
file is read within a memory budget, and arrays are checked before they are inflated: an input
whose candidate links (nodes x nodes x (tau + 1)) would not fit in memory is refused.

Metrics (tp, fp, fn beside every ratio; a ratio of 0/0 is null):

- adjacency: a same-step link is one between two nodes, either way; a lagged link is the
  (parent, child, lag) it names. Precision tp/(tp+fp), recall tp/(tp+fn), F1 2tp/(2tp+fp+fn).
- orientation: a link counts only with its direction right; lagged links are oriented by time,
  so only same-step links can be wrong here. Under `unoriented = match` an unoriented (o-o) or
  conflicting (x-x) same-step link on a true adjacency counts as right, elsewhere as a false
  link; under `mismatch` it claims no direction, and the true link it covers is missed.
- shd: the structural Hamming distance, the cost of the differences, each lagged link or
  self-link that differs costing 1 and a same-step pair of nodes costing what the convention says.
- per_lag: the three above at each lag (orientation equals adjacency at lags above 0).
- summary: the graph with a parent -> child link when any lag has one (a same-step unoriented
  link leaves the pair unoriented unless some lag orients it); the same three metrics.
- self_links: a node's link to itself, counted apart; `include_self=False` leaves them out of
  every other number.
- auroc and average_precision: when the estimate scores every candidate, over every candidate
  link up to its tau, a lagged candidate being (parent, child, lag) and a same-step one a pair of
  nodes scored by the larger of its two directions; ties share their ranks.
- at_alpha: with p-values, the true and false positive rates of the candidates with p <= alpha.

Against a case (a case folder, its info.json, or the bench's models/NAME.fault.json), each file is
a root-cause ranking, scored by brevanta_tools.scoring.ranking: AC@1..5, Avg@5 and each root's rank.

Graphs with hidden common causes (LPCMCI's, FCI's): with --truth dmag|dpag, or --hide, or a
truth that names hidden nodes (a configuration's `# hidden:` header, a truth JSON's "hidden", a
graph of marks from `brevanta-check --graph --truth`), each estimate is read as a graph of marks
over the observed nodes (brevanta_tools.model.mixed_graph: .npz `graph`, .npy, JSON; every mark LPCMCI
writes, lagged ones included; an unknown mark is refused naming the file, the entry and the
mark) and scored against the time-series DPAG (the default) or DMAG at the estimate's tau_max:
adjacency precision, recall and F1, the precision and recall of arrowheads, tails and circles,
and the SHD on PAGs (brevanta_tools.scoring.mixed_score).
"""

from __future__ import annotations

import argparse
import csv
import functools
import io
import json
import math
import os
import sys
import tokenize
import zipfile
import zlib
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from brevanta_tools import cli
from brevanta_tools.model.config import available_memory, read_input, size_budget
from brevanta_tools.model.graph import Edge, TrueGraph
from brevanta_tools.scoring import ranking
from brevanta_tools.model.hidden import HiddenError, parse_hide
from brevanta_tools.model.mixed_graph import MarkError, read_marks
from brevanta_tools.scoring.mixed_score import DEFAULT_TRUTH, TRUTHS, format_marks, holds_hidden, read_mark_truth, score_marks
from brevanta_tools.scoring.ranking import score_ranking
from brevanta_tools.scoring.truth import (
    BYTES_PER_CANDIDATE, MARK_CODES, MARKS, Link, ScoreInputError, check_candidates, describe_link, json_link, link_of,
    name_index, read_json, read_truth,
)

__all__ = [
    "CONVENTIONS", "DEFAULT_CONVENTION", "Convention", "Estimate", "Link", "ScoreInputError", "build_parser",
    "find_convention", "main", "name_difference", "ranking_metrics", "read_estimate", "read_truth", "score",
    "score_ranking", "to_estimate",
]

# Marks of the internal graph: one code per (parent, child, lag) entry. A same-step unoriented or
# conflicting link sits on both [i, j, 0] and [j, i, 0]; a directed one only on [parent, child, lag].
NONE, DIRECTED, UNORIENTED, CONFLICT = 0, 1, 2, 3
# The state of a pair of nodes i < j: which way it is linked. A summary pair may be BOTH, and so
# may a same-step pair of a truth on the coarse grid of an aggregation, where two nodes that read
# each other across steps of the fine grid read each other within one step (a model never does).
PAIR_NONE, PAIR_FORWARD, PAIR_BACKWARD, PAIR_BOTH, PAIR_UNORIENTED, PAIR_CONFLICT = range(6)
TRUE_STATES, STATES = 4, 6
# Which arrows (i -> j, j -> i) each state claims; unoriented states claim none.
ARROWS = ((0, 0), (1, 0), (0, 1), (1, 1), (0, 0), (0, 0))
RESULT_KEYS = ("graph", "p_matrix", "val_matrix", "var_names")
# Memory per byte of the file while it is read: its text and what parsing makes of it.
CSV_BYTES_PER_FILE_BYTE = 40
ARRAY_BYTES_PER_FILE_BYTE = 4  # the file's bytes, then each array, checked again by its header


class Estimate:
    """A discovered graph over the truth's nodes, read-only once made.

    `Estimate(names, links, tau_max, scores)` makes one from links (Link, Edge or (parent, child,
    lag[, mark[, score]]) tuples); the links' own scores are used when every link has one and
    `scores` is not given, candidates without a link then scoring -inf. The readers give `graph`
    instead: `graph[i, j, lag]` holds a mark code (NONE, DIRECTED, UNORIENTED, CONFLICT) in
    tigramite's layout, except that a directed same-step link sits only on [parent, child, 0].
    `scores` (higher is more likely a link) and `p_values`, N x N x (tau_max + 1), cover every
    candidate when given. A `summary_only` estimate holds summary links on lag 0, meaning any lag.
    """

    names: tuple[str, ...]
    graph: np.ndarray
    scores: np.ndarray | None
    p_values: np.ndarray | None
    summary_only: bool
    score_source: str | None

    def __init__(self, names: Sequence[str], links: Iterable[Link | Edge | tuple[Any, ...]] | None = None,
                 tau_max: int | None = None, scores: np.ndarray | None = None, *, graph: np.ndarray | None = None,
                 p_values: np.ndarray | None = None, summary_only: bool = False, score_source: str | None = None,
                 source: str = "<estimate>") -> None:
        self.names = tuple(str(name) for name in names)
        name_index(self.names, source)
        if graph is None:
            graph, link_scores = _graph_of_links(self.names, links or (), tau_max, source)
            if scores is None and link_scores is not None:
                scores, score_source = link_scores, score_source or "scores"
        elif links is not None:
            raise ValueError("give an estimate's links or its graph, not both")
        _check_graph(graph, len(self.names), source)
        for name, matrix in (("scores", scores), ("p_values", p_values)):
            if matrix is not None and matrix.shape != graph.shape:
                raise ScoreInputError(f"{source}: {name} have shape {matrix.shape}, the graph {graph.shape}")
        self.graph = graph
        self.scores = scores
        self.p_values = p_values
        self.summary_only = summary_only
        self.score_source = score_source if scores is not None else None

    @property
    def tau_max(self) -> int:
        """The largest lag the estimate covers."""
        return int(self.graph.shape[2]) - 1

    @functools.cached_property
    def links(self) -> tuple[Link, ...]:
        """Every link once, by lag, child and parent; an unoriented one from its first node."""
        links = []
        for i, j, lag in sorted(zip(*np.nonzero(self.graph)), key=lambda entry: (entry[2], entry[1], entry[0])):
            code = int(self.graph[i, j, lag])
            if code != DIRECTED and i > j:
                continue
            links.append(Link(self.names[i], self.names[j], int(lag), MARKS[code], self._link_score(i, j, lag, code)))
        return tuple(links)

    def _link_score(self, i: int, j: int, lag: int, code: int) -> float | None:
        if self.scores is None:
            return None
        value = self.scores[i, j, lag]
        if code != DIRECTED:
            value = max(value, self.scores[j, i, lag])
        return float(value)

    def __repr__(self) -> str:
        return (f"Estimate({len(self.names)} nodes, {len(self.links)} links, tau_max {self.tau_max}"
                f"{', summary only' if self.summary_only else ''}{', scored' if self.scores is not None else ''})")


def _check_graph(graph: np.ndarray, count: int, source: str) -> None:
    """A graph of mark codes as Estimate keeps it: unoriented and conflicting only at lag 0, on both sides."""
    if graph.ndim != 3 or graph.shape[:2] != (count, count) or graph.shape[2] < 1 or graph.dtype.kind not in "biu":
        raise ScoreInputError(f"{source}: the graph is {graph.dtype} of shape {graph.shape}, not mark codes of shape "
                              f"({count}, {count}, tau_max + 1)")
    same = graph[:, :, 0]
    lagged_ok = graph.shape[2] == 1 or int(graph[:, :, 1:].max()) <= DIRECTED
    mirrored = (same == same.T) | ((same <= DIRECTED) & (same.T <= DIRECTED))
    if int(graph.min()) < NONE or int(same.max()) > CONFLICT or not lagged_ok or not mirrored.all():
        raise ScoreInputError(f"{source}: the graph holds codes other than {NONE}..{CONFLICT}, an unoriented or "
                              "conflicting lagged link, or one on only one side of the diagonal")


def _graph_of_links(names: tuple[str, ...], links: Iterable[Link | Edge | tuple[Any, ...]], tau_max: int | None,
                    source: str) -> tuple[np.ndarray, np.ndarray | None]:
    records = [link_of(link, source) for link in links]
    index = {name: position for position, name in enumerate(names)}
    largest = max((link.lag for link in records), default=0)
    tau_max = largest if tau_max is None else tau_max
    if tau_max < largest:
        raise ScoreInputError(f"{source}: a link at lag {largest} is beyond tau_max {tau_max}")
    check_candidates(len(names), tau_max, source)
    graph = np.zeros((len(names), len(names), tau_max + 1), dtype=np.uint8)
    scored = [link.score is not None for link in records]
    if any(scored) and not all(scored):
        raise ScoreInputError(f"{source}: some links have a score and others not; give every link one or none")
    scores = np.full(graph.shape, -np.inf) if records and all(scored) else None
    for link in records:
        for name in (link.parent, link.child):
            if name not in index:
                raise ScoreInputError(f"{source}: node {name!r} of link {describe_link(link)} is not in the truth")
        i, j = index[link.parent], index[link.child]
        _put(graph, i, j, link.lag, MARK_CODES[link.mark], source, names)
        if scores is not None:
            scores[i, j, link.lag] = link.score
            if link.mark != "-->":
                scores[j, i, link.lag] = link.score
    return graph, scores


def _put(graph: np.ndarray, i: int, j: int, lag: int, code: int, source: str, names: Sequence[str]) -> None:
    """Enters one link; a same-step pair linked both ways is read as conflicting (x-x)."""
    if i == j and code != DIRECTED:
        raise ScoreInputError(f"{source}: a link from {names[i]} to itself cannot be {MARKS[code]}")
    if lag > 0 or i == j:
        graph[i, j, lag] = DIRECTED
        return
    here, there = int(graph[i, j, 0]), int(graph[j, i, 0])
    if code == DIRECTED and there == DIRECTED:
        graph[i, j, 0] = graph[j, i, 0] = CONFLICT
    elif code == DIRECTED and there == NONE:
        graph[i, j, 0] = DIRECTED
    elif code != DIRECTED and (here, there) in ((NONE, NONE), (code, code)):
        graph[i, j, 0] = graph[j, i, 0] = code
    elif not (code == DIRECTED and here == there == CONFLICT):
        raise ScoreInputError(f"{source}: the same-step link between {names[i]} and {names[j]} is given two marks")


def name_difference(found: Sequence[str], truth: Sequence[str]) -> str | None:
    """What differs between an estimate's node names and the truth's, or None when they agree."""
    known, wanted = set(truth), set(found)
    duplicated = [name for name, times in Counter(found).items() if times > 1]
    if duplicated:
        return f"node {duplicated[0]!r} is listed twice"
    missing = [name for name in truth if name not in wanted]
    extra = [name for name in found if name not in known]
    if missing or extra:
        parts = ([f"missing from the estimate: {', '.join(missing)}"] if missing else []) + (
            [f"not in the truth: {', '.join(extra)}"] if extra else [])
        return "other nodes than the truth's (" + "; ".join(parts) + ")"
    for position, (mine, theirs) in enumerate(zip(found, truth)):
        if mine != theirs:
            return (f"the nodes are in another order than the truth's: position {position + 1} holds {mine!r}, "
                    f"the truth has {theirs!r} there")
    return None


def _check_names(found: Sequence[str], truth: TrueGraph, source: str) -> None:
    difference = name_difference([str(name) for name in found], truth.nodes)
    if difference:
        raise ScoreInputError(f"{source}: {difference}")


def _check_shape(array: np.ndarray, truth: TrueGraph, source: str, what: str, dims: int = 3) -> None:
    count = len(truth.nodes)
    if array.ndim != dims or array.shape[0] != array.shape[1] or (dims == 3 and array.shape[2] < 1):
        layout = "N x N x (L + 1)" if dims == 3 else "N x N"
        raise ScoreInputError(f"{source}: {what} has shape {array.shape}, not {layout}")
    if array.shape[0] != count:
        raise ScoreInputError(f"{source}: {what} has {array.shape[0]} nodes, the truth has {count}: "
                              f"{', '.join(truth.nodes)}")


# ---------------------------------------------------------------------------------------------- inputs


def read_estimate(path: str | os.PathLike[str], truth: TrueGraph) -> Estimate:
    """An estimate file (.json, .npz, .npy or .csv, see the module's description) over the truth's
    nodes. ScoreInputError names the file and what is wrong."""
    source = os.fspath(path)
    suffix = Path(source).suffix.lower()
    try:
        if suffix == ".json":
            return _from_json(read_json(path, "Estimate"), truth, source)
        if suffix in (".npz", ".npy"):
            data = io.BytesIO(read_input(path, kind="Estimate", language="arrays", cost=ARRAY_BYTES_PER_FILE_BYTE))
            if suffix == ".npy":
                return _from_array(_load_array(data, source, "the file"), truth, source)
            with zipfile.ZipFile(data) as archive:
                # Only these are read: tigramite's other results (sepsets, ...) are pickled objects.
                members = {name.removesuffix(".npy"): name for name in archive.namelist()}
                arrays = {}
                for key in RESULT_KEYS:
                    if key in members:
                        with archive.open(members[key]) as member:
                            arrays[key] = _load_array(member, source, f"{key!r}")
                return _from_results(arrays, truth, source)
        if suffix == ".csv":
            text = read_input(path, kind="Estimate", language="CSV", cost=CSV_BYTES_PER_FILE_BYTE).decode("utf-8")
            try:
                rows = list(csv.reader(io.StringIO(text, newline="")))
            except csv.Error as error:
                raise ScoreInputError(f"{source}: not a CSV summary adjacency ({error})") from None
            return _from_rows(rows, truth, source)
    except ScoreInputError:
        raise
    except (zipfile.BadZipFile, zlib.error) as error:
        raise ScoreInputError(f"{source}: not a .npz archive, or a damaged one ({error})") from None
    except (OSError, UnicodeDecodeError, ValueError, EOFError) as error:
        raise ScoreInputError(cli.cannot_read(source, error)) from None
    raise ScoreInputError(f"{source}: unknown kind of estimate; give a .json, .npz, .npy or .csv file")


def _load_array(file: Any, source: str, what: str) -> np.ndarray:
    """One array of numpy's .npy format, read only once its header shows numbers, booleans or
    text (never pickled objects) of a size that fits in memory."""
    try:
        version = np.lib.format.read_magic(file)
        read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
        shape, _, dtype = read_header(file)
    except (ValueError, SyntaxError, tokenize.TokenError) as error:  # numpy parses the header as Python literals
        raise ScoreInputError(f"{source}: {what} is not an array of numpy's .npy format ({error})") from None
    if dtype.hasobject or dtype.fields is not None or dtype.kind not in "biufUS":
        raise ScoreInputError(f"{source}: {what} holds {dtype} values; this scorer reads numbers, booleans and "
                              "tigramite's marks, never pickled objects")
    if any(size < 0 for size in shape):
        raise ScoreInputError(f"{source}: {what} has shape {shape}, with a negative length")
    entries = math.prod(shape)
    if len(shape) == 3 and shape[0] == shape[1]:
        check_candidates(shape[0], shape[2] - 1, source, BYTES_PER_CANDIDATE + dtype.itemsize)
    elif entries * (BYTES_PER_CANDIDATE + dtype.itemsize) > size_budget(available_memory(), 1):
        raise ScoreInputError(f"{source}: {what} of shape {shape} and type {dtype} would not fit in memory")
    file.seek(0)
    return np.lib.format.read_array(file, allow_pickle=False)


def to_estimate(value: object, truth: TrueGraph, *, source: str = "<estimate>") -> Estimate:
    """An estimate from an object in memory: a JSON-like dict with "edges", a tigramite results
    dict ("graph", optionally "p_matrix", "val_matrix", "var_names"), a numpy array N x N x (L + 1)
    of marks, booleans or weights, a pandas DataFrame summary adjacency, a TrueGraph, a sequence of
    links, or an Estimate (checked against the truth's nodes)."""
    if isinstance(value, Estimate):
        _check_names(value.names, truth, source)
        return value
    if isinstance(value, TrueGraph):
        _check_names(value.nodes, truth, source)
        return Estimate(truth.nodes, value.edges, source=source)
    if isinstance(value, Mapping):
        if "graph" in value:
            return _from_results(value, truth, source)
        return _from_json(value, truth, source)
    if isinstance(value, np.ndarray):
        return _from_array(value, truth, source)
    if hasattr(value, "columns") and hasattr(value, "to_numpy"):
        frame: Any = value
        return _from_summary([str(name) for name in frame.columns], frame.to_numpy(), truth, source)
    if isinstance(value, Iterable) and not isinstance(value, (str, bytes)):
        return Estimate(truth.nodes, value, source=source)
    raise ScoreInputError(f"{source}: a {type(value).__name__} is no estimate this scorer reads")


def _from_json(data: object, truth: TrueGraph, source: str) -> Estimate:
    if not isinstance(data, Mapping) or not isinstance(data.get("edges"), list):
        raise ScoreInputError(f"{source}: not an edge list: a JSON object with a list 'edges'")
    if "nodes" in data:
        if not isinstance(data["nodes"], list):
            raise ScoreInputError(f"{source}: 'nodes' is not a list")
        _check_names(data["nodes"], truth, source)
    tau_max = data.get("tau_max")
    if tau_max is not None and (isinstance(tau_max, bool) or not isinstance(tau_max, int) or tau_max < 0):
        raise ScoreInputError(f"{source}: tau_max {tau_max!r} is not an integer of 0 or more")
    links = [json_link(edge, position, source) for position, edge in enumerate(data["edges"])]
    return Estimate(truth.nodes, links, tau_max, source=source)


def _from_results(results: Mapping[str, Any], truth: TrueGraph, source: str) -> Estimate:
    """tigramite's results: a same-step link on both [i, j, 0] and [j, i, 0] as -->/<--, o-o or x-x."""
    if results.get("graph") is None:
        raise ScoreInputError(f"{source}: no 'graph' of marks among {', '.join(map(repr, results)) or 'no arrays'}")
    if "var_names" in results:
        _check_names([str(name) for name in np.asarray(results["var_names"]).tolist()], truth, source)
    marks = np.asarray(results["graph"])
    if marks.dtype.kind not in "US":
        raise ScoreInputError(f"{source}: 'graph' holds {marks.dtype} values, not tigramite's marks")
    if marks.dtype.kind == "S":
        marks = marks.astype(str)
    _check_shape(marks, truth, source, "'graph'")
    names = truth.nodes
    blank, forward = marks == "", marks == "-->"
    same = marks[:, :, 0]
    allowed = blank | forward
    allowed[:, :, 0] |= (same == "<--") | (same == "o-o") | (same == "x-x")
    if not allowed.all():
        i, j, lag = (int(axis[0]) for axis in np.nonzero(~allowed))
        raise ScoreInputError(f"{source}: mark {str(marks[i, j, lag])!r} at graph[{i}, {j}, {lag}] ({names[i]}, "
                              f"{names[j]}) is not one this scorer reads: --> (and <-- at lag 0), o-o, x-x")
    # Each same-step entry has its mirror image on the other side of the diagonal.
    mirror = same.T
    paired = ((same == "") & (mirror == "")) | ((same == "-->") & (mirror == "<--")) | (
        (same == "<--") & (mirror == "-->")) | ((same == "o-o") & (mirror == "o-o")) | (
        (same == "x-x") & (mirror == "x-x"))
    if not paired.all():
        i, j = (int(axis[0]) for axis in np.nonzero(~paired))
        raise ScoreInputError(f"{source}: graph[{i}, {j}, 0] is {str(same[i, j])!r} but graph[{j}, {i}, 0] is "
                              f"{str(same[j, i])!r} ({names[i]}, {names[j]}); a same-step link is written on both")
    graph = forward.astype(np.uint8)
    graph[:, :, 0][same == "o-o"] = UNORIENTED
    graph[:, :, 0][same == "x-x"] = CONFLICT
    p_values = _matrix(results, "p_matrix", marks.shape, source)
    values = _matrix(results, "val_matrix", marks.shape, source)
    if p_values is not None:
        scores, origin = 1.0 - p_values, "p_matrix"
    elif values is not None:
        scores, origin = np.abs(values), "val_matrix"
    else:
        scores, origin = None, None
    return Estimate(names, graph=graph, scores=scores, p_values=p_values, score_source=origin, source=source)


def _matrix(results: Mapping[str, Any], key: str, shape: tuple[int, ...], source: str) -> np.ndarray | None:
    if results.get(key) is None:
        return None
    matrix = np.asarray(results[key])
    if matrix.dtype.kind not in "biuf" or matrix.shape != shape:
        raise ScoreInputError(f"{source}: {key!r} has shape {matrix.shape} ({matrix.dtype}); it should be numbers "
                              f"of the graph's shape {shape}")
    matrix = matrix.astype(np.float64, copy=False)
    if np.isnan(matrix).any():
        i, j, lag = (int(axis[0]) for axis in np.nonzero(np.isnan(matrix)))
        raise ScoreInputError(f"{source}: {key}[{i}, {j}, {lag}] is NaN")
    return matrix


def _from_array(array: np.ndarray, truth: TrueGraph, source: str) -> Estimate:
    """A boolean or weighted graph[parent, child, lag]: nonzero is a link, its size its score."""
    if array.dtype.kind in "US":
        return _from_results({"graph": array}, truth, source)
    if array.dtype.kind not in "biuf":
        raise ScoreInputError(f"{source}: the array holds {array.dtype} values, not booleans or numbers")
    _check_shape(array, truth, source, "the array")
    if array.dtype.kind == "f" and np.isnan(array).any():
        i, j, lag = (int(axis[0]) for axis in np.nonzero(np.isnan(array)))
        raise ScoreInputError(f"{source}: entry [{i}, {j}, {lag}] is NaN")
    linked = array != 0
    graph = linked.astype(np.uint8)
    # A same-step pair linked both ways is read as conflicting, as from an edge list.
    both = linked[:, :, 0] & linked[:, :, 0].T
    np.fill_diagonal(both, False)
    graph[:, :, 0][both] = CONFLICT
    scores = None if array.dtype.kind == "b" else np.abs(array.astype(np.float64))
    return Estimate(truth.nodes, graph=graph, scores=scores, score_source="weights", source=source)


def _from_rows(rows: list[list[str]], truth: TrueGraph, source: str) -> Estimate:
    rows = [row for row in rows if any(cell.strip() for cell in row)]
    if not rows:
        raise ScoreInputError(f"{source}: empty; a summary adjacency needs a header row of names")
    header = [cell.strip() for cell in rows[0]]
    body = rows[1:]
    width = max((len(row) for row in body), default=len(header))
    # A first column of row names (pandas writes one, under an empty corner cell) is checked and dropped.
    labelled = width == len(header) + 1 or (width == len(header) and header[:1] == [""])
    names = header[1:] if labelled and width == len(header) else header
    if labelled:
        row_names = [row[0].strip() for row in body]
        if row_names != names:
            raise ScoreInputError(f"{source}: the row names {', '.join(row_names)} are not the header's "
                                  f"{', '.join(names)}")
        body = [row[1:] for row in body]
    _check_names(names, truth, source)
    for number, row in enumerate(body, start=2):
        if len(row) != len(names):
            raise ScoreInputError(f"{source}: row {number} has {len(row)} values, the header {len(names)} names")
    try:
        values = np.array([[float(cell) if cell.strip() else 0.0 for cell in row] for row in body])
    except ValueError:
        number, cell = next((number, cell) for number, row in enumerate(body, start=2) for cell in row
                            if not _is_number(cell))
        raise ScoreInputError(f"{source}: row {number}: {cli.shown(cell)} is not a number") from None
    return _from_summary(names, values, truth, source)


def _is_number(cell: str) -> bool:
    try:
        float(cell or "0")
    except ValueError:
        return False
    return True


def _from_summary(names: list[str], values: np.ndarray, truth: TrueGraph, source: str) -> Estimate:
    _check_names(names, truth, source)
    if values.dtype.kind not in "biuf":
        raise ScoreInputError(f"{source}: the summary adjacency holds {values.dtype} values, not numbers")
    _check_shape(values, truth, source, "the summary adjacency", dims=2)
    values = values.astype(np.float64)
    if np.isnan(values).any():
        i, j = (int(axis[0]) for axis in np.nonzero(np.isnan(values)))
        raise ScoreInputError(f"{source}: entry ({names[i]}, {names[j]}) is NaN")
    graph = (values != 0).astype(np.uint8)[:, :, None]
    weighted = not np.isin(values, (0.0, 1.0)).all()
    scores = np.abs(values)[:, :, None] if weighted else None
    return Estimate(truth.nodes, graph=graph, scores=scores, summary_only=True, score_source="weights", source=source)


# ---------------------------------------------------------------------------------------------- conventions


@dataclass(frozen=True)
class Convention:
    """How a same-step pair of nodes (or a summary pair) that differs from the truth is counted.
    `costs[t, e]` is the SHD cost of truth state t against estimated state e (PAIR_* codes);
    `unoriented` says whether an unoriented link on a true adjacency counts as matching."""

    name: str
    description: str
    reversal: int
    unoriented: str
    costs: tuple[tuple[int, ...], ...]

    def cost_table(self) -> np.ndarray:
        """The SHD cost of each (true state, estimated state) pair of nodes, as an integer array."""
        return np.array(self.costs, dtype=np.int64)


def _table(rule: Any) -> tuple[tuple[int, ...], ...]:
    return tuple(tuple(int(rule(t, e)) for e in range(STATES)) for t in range(TRUE_STATES))


def _adjacent(state: int) -> bool:
    return state != PAIR_NONE


def _gcastle(t: int, e: int) -> int:
    # Extra + missing + reversed skeleton edges; only a directed link against the truth's arrows is reversed.
    if _adjacent(t) != _adjacent(e):
        return 1
    directed = e in (PAIR_FORWARD, PAIR_BACKWARD)
    return int(directed and any(claim > truth for claim, truth in zip(ARROWS[e], ARROWS[t])))


def _cdt(t: int, e: int) -> int:
    # The adjacency matrices' entries that differ; an unoriented link fills both entries.
    claimed = (1, 1) if e in (PAIR_UNORIENTED, PAIR_CONFLICT) else ARROWS[e]
    return sum(a != b for a, b in zip(claimed, ARROWS[t]))


CONVENTION_LIST = (
    Convention("gcastle", "SHD = extra + missing + reversed skeleton edges; an unoriented link on a true "
               "adjacency matches", 1, "match", _table(_gcastle)),
    Convention("causal-learn", "every pair of nodes whose end marks differ counts once", 1, "mismatch",
               _table(lambda t, e: t != e)),
    Convention("cdt", "every adjacency-matrix entry that differs counts, so a reversal counts twice", 2, "mismatch",
               _table(_cdt)),
    Convention("tigramite", "marks as tigramite writes them: a same-step pair that differs differs on both "
               "[i, j, 0] and [j, i, 0] and counts twice", 2, "mismatch", _table(lambda t, e: 2 * (t != e))),
)
CONVENTIONS: tuple[str, ...] = tuple(item.name for item in CONVENTION_LIST)
DEFAULT_CONVENTION = "causal-learn"


def find_convention(name: str, *, reversal: int | None = None, unoriented: str | None = None) -> Convention:
    """A preset by name, optionally with its reversal cost (1 or 2) or its unoriented rule
    ("match" or "mismatch") changed; ValueError for an unknown name or value."""
    found = {item.name: item for item in CONVENTION_LIST}.get(name)
    if found is None:
        raise ValueError(f"unknown convention {name!r}; choose one of {', '.join(CONVENTIONS)}")
    if reversal is None and unoriented is None:
        return found
    if reversal not in (None, 1, 2):
        raise ValueError(f"reversal {reversal!r} is not 1 or 2")
    if unoriented not in (None, "match", "mismatch"):
        raise ValueError(f"unoriented {unoriented!r} is not 'match' or 'mismatch'")
    table = found.cost_table()
    if reversal is not None:
        table[PAIR_FORWARD, PAIR_BACKWARD] = table[PAIR_BACKWARD, PAIR_FORWARD] = reversal
    if unoriented is not None:
        mismatch_cost = max(1, int(table[PAIR_FORWARD, PAIR_NONE]))
        table[1:, PAIR_UNORIENTED:] = 0 if unoriented == "match" else mismatch_cost
    reversal = found.reversal if reversal is None else reversal
    unoriented = found.unoriented if unoriented is None else unoriented
    return Convention(found.name, f"{found.description} (reversal {reversal}, unoriented {unoriented})", reversal,
                      unoriented, tuple(tuple(int(cost) for cost in row) for row in table))


# ---------------------------------------------------------------------------------------------- metrics


def _ratio(numerator: int, denominator: int) -> float | None:
    return numerator / denominator if denominator else None


def _counts(tp: int, fp: int, fn: int) -> dict[str, Any]:
    tp, fp, fn = int(tp), int(fp), int(fn)
    return {"tp": tp, "fp": fp, "fn": fn, "precision": _ratio(tp, tp + fp), "recall": _ratio(tp, tp + fn),
            "f1": _ratio(2 * tp, 2 * tp + fp + fn)}


def _orientation_tables(unoriented: str) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per (truth state, estimated state) of a pair: its orientation tp, fp and fn."""
    tp = np.zeros((TRUE_STATES, STATES), dtype=np.int64)
    fp, fn = tp.copy(), tp.copy()
    for t in range(TRUE_STATES):
        for e in range(STATES):
            truth = ARROWS[t]
            if e >= PAIR_UNORIENTED and unoriented == "match":
                tp[t, e], fp[t, e] = (sum(truth), 0) if t != PAIR_NONE else (0, 1)
                continue
            claims = ARROWS[e]
            tp[t, e] = sum(a and b for a, b in zip(claims, truth))
            fp[t, e] = sum(a and not b for a, b in zip(claims, truth))
            fn[t, e] = sum(b and not a for a, b in zip(claims, truth))
    return tp, fp, fn


def _pair_table(true_forward: np.ndarray, true_backward: np.ndarray, est_forward: np.ndarray,
                est_backward: np.ndarray, est_unoriented: np.ndarray, est_conflict: np.ndarray) -> np.ndarray:
    """The 4 x 6 contingency table of pair states (truth, estimate) over the given pairs."""
    truth = true_forward.astype(np.int64) + 2 * true_backward
    estimate = est_forward.astype(np.int64) + 2 * est_backward
    estimate = np.where(est_unoriented, PAIR_UNORIENTED, np.where(est_conflict, PAIR_CONFLICT, estimate))
    return np.bincount((truth * STATES + estimate).ravel(), minlength=TRUE_STATES * STATES).reshape(
        TRUE_STATES, STATES)


@dataclass(frozen=True)
class _Part:
    """Counts of one part of a graph: adjacency and orientation tp/fp/fn and the SHD."""

    adjacency: tuple[int, int, int]
    orientation: tuple[int, int, int]
    shd: int

    def __add__(self, other: _Part) -> _Part:
        return _Part(tuple(a + b for a, b in zip(self.adjacency, other.adjacency)),  # type: ignore[arg-type]
                     tuple(a + b for a, b in zip(self.orientation, other.orientation)),  # type: ignore[arg-type]
                     self.shd + other.shd)

    def to_json(self) -> dict[str, Any]:
        return {"adjacency": _counts(*self.adjacency), "orientation": _counts(*self.orientation), "shd": self.shd}


EMPTY = _Part((0, 0, 0), (0, 0, 0), 0)


def _pairs_part(table: np.ndarray, rule: Convention) -> _Part:
    tp, fp, fn = _orientation_tables(rule.unoriented)
    adjacency = (int(table[1:, 1:].sum()), int(table[0, 1:].sum()), int(table[1:, 0].sum()))
    orientation = (int((table * tp).sum()), int((table * fp).sum()), int((table * fn).sum()))
    return _Part(adjacency, orientation, int((table * rule.cost_table()).sum()))


def _directed_part(truth: np.ndarray, estimate: np.ndarray) -> _Part:
    """Links whose direction is given (lagged links, self-links): present or not."""
    tp = int(np.count_nonzero(truth & estimate))
    fp = int(np.count_nonzero(estimate)) - tp
    fn = int(np.count_nonzero(truth)) - tp
    return _Part((tp, fp, fn), (tp, fp, fn), fp + fn)


def _pairs(matrix: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """A square matrix's entries [i, j] and [j, i] for every pair i < j."""
    upper = np.triu(np.ones(matrix.shape, dtype=bool), 1)
    return matrix[upper], matrix.T[upper]


def _pairs_of(truth: np.ndarray, directed: np.ndarray, unoriented: np.ndarray, conflict: np.ndarray) -> np.ndarray:
    true_forward, true_backward = _pairs(truth)
    est_forward, est_backward = _pairs(directed)
    return _pair_table(true_forward, true_backward, est_forward, est_backward, _pairs(unoriented)[0],
                       _pairs(conflict)[0])


def score(truth: TrueGraph, estimate: Estimate, *, convention: str = DEFAULT_CONVENTION, alpha: float = 0.05,
          include_self: bool = True, reversal: int | None = None, unoriented: str | None = None) -> dict[str, Any]:
    """The estimate's metrics against the truth (see the module's description), JSON-serialisable:
    convention, adjacency, orientation, shd, self_links, per_lag, summary, true_beyond_tau, and
    when the estimate scores its candidates, auroc, average_precision, candidates and at_alpha.
    A summary-only estimate has null lagged metrics.

    Examples
    --------
    A chain a -> b -> c at lag 0, estimated with a -> b reversed: SHD 1 under gcastle, 2 under cdt.

    >>> from brevanta_tools.model.graph import Edge, TrueGraph
    >>> truth = TrueGraph(["a", "b", "c"], [Edge("a", "b", 0), Edge("b", "c", 0)])
    >>> estimate = Estimate(truth.nodes, [Link("b", "a", 0), Link("b", "c", 0)])
    >>> score(truth, estimate, convention="gcastle")["shd"], score(truth, estimate, convention="cdt")["shd"]
    (1, 2)
    """
    rule = find_convention(convention, reversal=reversal, unoriented=unoriented)
    _check_names(estimate.names, truth, "estimate")
    if not 0.0 <= alpha <= 1.0:
        raise ValueError(f"alpha {alpha} is not within [0, 1]")
    largest = max((edge.lag for edge in truth.edges), default=0)
    lags = max(largest, estimate.tau_max) + 1
    true_graph = truth.to_array(lags - 1)
    graph = np.zeros((len(truth.nodes),) * 2 + (lags,), dtype=np.uint8)
    graph[:, :, : estimate.tau_max + 1] = estimate.graph
    directed = graph == DIRECTED
    self_mask = np.eye(len(truth.nodes), dtype=bool)

    result: dict[str, Any] = {
        "convention": rule.name, "reversal": rule.reversal, "unoriented": rule.unoriented,
        "include_self": include_self, "nodes": len(truth.nodes), "tau_max": None if estimate.summary_only
        else estimate.tau_max, "true_links": len(truth.edges),
        "true_beyond_tau": None if estimate.summary_only else sum(edge.lag > estimate.tau_max for edge in truth.edges),
    }
    if estimate.summary_only:
        result.update({"adjacency": None, "orientation": None, "shd": None, "self_links": None, "per_lag": None})
    else:
        per_lag, total, selves = [], EMPTY, EMPTY
        for lag in range(lags):
            itself = _directed_part(true_graph[:, :, lag][self_mask], directed[:, :, lag][self_mask])
            if lag == 0:
                part = _pairs_part(_pairs_of(true_graph[:, :, 0], directed[:, :, 0], graph[:, :, 0] == UNORIENTED,
                                             graph[:, :, 0] == CONFLICT), rule)
            else:
                part = _directed_part(true_graph[:, :, lag][~self_mask], directed[:, :, lag][~self_mask])
            if include_self:
                part = part + itself
            selves = selves + itself
            total = total + part
            per_lag.append({"lag": lag, **part.to_json()})
        result.update(total.to_json())
        result["self_links"] = _counts(*selves.adjacency)
        result["per_lag"] = per_lag
    result["summary"] = _summary(true_graph, graph, estimate.summary_only, rule, include_self, self_mask)
    if estimate.scores is not None:
        result.update(_threshold_free(true_graph, estimate, alpha, include_self))
    return result


def _summary(true_graph: np.ndarray, graph: np.ndarray, summary_only: bool, rule: Convention,
             include_self: bool, self_mask: np.ndarray) -> dict[str, Any]:
    truth = true_graph.any(axis=2)
    if summary_only:
        directed = graph[:, :, 0] == DIRECTED
        unoriented = conflict = np.zeros(truth.shape, dtype=bool)
    else:
        directed = (graph == DIRECTED).any(axis=2)
        # A same-step unoriented link leaves the pair unoriented only when no lag orients it.
        open_pair = ~(directed | directed.T)
        unoriented = (graph[:, :, 0] == UNORIENTED) & open_pair
        conflict = (graph[:, :, 0] == CONFLICT) & open_pair
    part = _pairs_part(_pairs_of(truth, directed, unoriented, conflict), rule)
    itself = _directed_part(truth[self_mask], directed[self_mask])
    if include_self:
        part = part + itself
    return {**part.to_json(), "self_links": _counts(*itself.adjacency)}


def _candidates(true_graph: np.ndarray, values: np.ndarray, summary_only: bool, include_self: bool,
                best: Any) -> list[tuple[np.ndarray, np.ndarray]]:
    """Every candidate link's value and truth, in parts: lagged (parent, child, lag) links, and
    same-step pairs valued by `best` of their two directions (no node drives itself at the same
    step); a summary-only estimate's candidates are ordered pairs."""
    count = values.shape[0]
    self_mask = np.eye(count, dtype=bool)
    if summary_only:
        keep = ~self_mask if not include_self else np.ones((count, count), dtype=bool)
        return [(values[:, :, 0][keep], true_graph.any(axis=2)[keep])]
    upper = np.triu(np.ones((count, count), dtype=bool), 1)
    same_step = (best(values[:, :, 0][upper], values[:, :, 0].T[upper]),
                 true_graph[:, :, 0][upper] | true_graph[:, :, 0].T[upper])
    lagged = (values[:, :, 1:], true_graph[:, :, 1: values.shape[2]])
    if not include_self:
        others = ~self_mask
        lagged = (lagged[0][others], lagged[1][others])
    return [same_step, lagged]


def _threshold_free(true_graph: np.ndarray, estimate: Estimate, alpha: float, include_self: bool) -> dict[str, Any]:
    assert estimate.scores is not None
    parts = _candidates(true_graph, estimate.scores, estimate.summary_only, include_self, np.maximum)
    true_scores = np.concatenate([part[truth] for part, truth in parts])
    false_scores = np.concatenate([part[~truth] for part, truth in parts])
    positives, negatives = true_scores.size, false_scores.size
    result: dict[str, Any] = {
        "score_source": estimate.score_source,
        "candidates": {"count": positives + negatives, "positives": positives, "negatives": negatives},
        **_ranking(true_scores, false_scores),
    }
    if estimate.p_values is None:
        result["at_alpha"] = None
    else:
        tp = fp = 0
        for p_values, truth in _candidates(true_graph, estimate.p_values, estimate.summary_only, include_self,
                                           np.minimum):
            found = p_values <= alpha
            hits = int(np.count_nonzero(found & truth))
            tp, fp = tp + hits, fp + int(np.count_nonzero(found)) - hits
        result["at_alpha"] = {"alpha": alpha, "tp": tp, "fp": fp, "fn": positives - tp, "tn": negatives - fp,
                              "tpr": _ratio(tp, positives), "fpr": _ratio(fp, negatives)}
    return result


def ranking_metrics(scores: np.ndarray, labels: np.ndarray) -> dict[str, float | None]:
    """ROC-AUC (the chance that a true candidate outscores a false one, a tie counting half) and
    average precision (over the true candidates, the mean precision among the candidates scored at
    least as high as each; tied candidates enter together); null when there are no true or no
    false candidates (average precision is 1 when every candidate is true)."""
    return _ranking(scores[labels], scores[~labels])


def _ranking(true_scores: np.ndarray, false_scores: np.ndarray) -> dict[str, float | None]:
    """ranking_metrics from the scores of the true and of the false candidates (sorted in place)."""
    true_scores.sort()
    false_scores.sort()
    positives, negatives = true_scores.size, false_scores.size
    if positives == 0 or negatives == 0:
        return {"auroc": None, "average_precision": 1.0 if positives else None}
    # Only the false scores are many: each true one is placed among them by bisection.
    below = np.searchsorted(false_scores, true_scores, side="left")
    not_above = np.searchsorted(false_scores, true_scores, side="right")
    auroc = float(below.sum() + 0.5 * (not_above - below).sum()) / (positives * negatives)
    levels, at_level = np.unique(true_scores, return_counts=True)
    true_from = positives - np.searchsorted(true_scores, levels, side="left")
    false_from = negatives - np.searchsorted(false_scores, levels, side="left")
    average_precision = float((at_level * true_from / (true_from + false_from)).sum()) / positives
    return {"auroc": auroc, "average_precision": average_precision}


# ---------------------------------------------------------------------------------------------- command line

PROG = "brevanta-score"
# The columns of the table over several estimates: (heading, path into the result).
COLUMNS = (
    ("adj P", ("adjacency", "precision")), ("adj R", ("adjacency", "recall")), ("adj F1", ("adjacency", "f1")),
    ("ori P", ("orientation", "precision")), ("ori R", ("orientation", "recall")),
    ("ori F1", ("orientation", "f1")), ("SHD", ("shd",)), ("sum F1", ("summary", "adjacency", "f1")),
    ("sum SHD", ("summary", "shd")), ("AUROC", ("auroc",)), ("AP", ("average_precision",)),
)


def _get(result: Mapping[str, Any], path: Sequence[str]) -> Any:
    value: Any = result
    for key in path:
        value = value.get(key) if isinstance(value, Mapping) else None
    return value


def _number(value: Any) -> str:
    if value is None:
        return "-"
    return str(value) if isinstance(value, int) else f"{value:.3f}"


def format_table(name: str, result: Mapping[str, Any]) -> str:
    """One estimate's metrics as a small text table."""
    lines = [f"{name}  (convention {result['convention']}: reversal {result['reversal']}, "
             f"unoriented {result['unoriented']}{'' if result['include_self'] else ', self-links left out'})",
             f"  {'':22}{'tp':>6}{'fp':>6}{'fn':>6}{'precision':>11}{'recall':>8}{'f1':>7}"]
    rows = [("adjacency", result["adjacency"]), ("orientation", result["orientation"]),
            ("self-links", result["self_links"]), ("summary adjacency", result["summary"]["adjacency"]),
            ("summary orientation", result["summary"]["orientation"]),
            ("summary self-links", result["summary"]["self_links"])]
    for label, counts in rows:
        if counts is not None:
            lines.append(f"  {label:22}{counts['tp']:>6}{counts['fp']:>6}{counts['fn']:>6}"
                         f"{_number(counts['precision']):>11}{_number(counts['recall']):>8}{_number(counts['f1']):>7}")
    tail = [f"SHD {_number(result['shd'])}", f"summary SHD {result['summary']['shd']}"]
    if result.get("true_beyond_tau"):
        tail.append(f"{result['true_beyond_tau']} true links beyond tau {result['tau_max']}")
    if "auroc" in result:
        tail += [f"AUROC {_number(result['auroc'])}", f"AP {_number(result['average_precision'])}"]
        if result["at_alpha"] is not None:
            at = result["at_alpha"]
            tail.append(f"at alpha {at['alpha']}: TPR {_number(at['tpr'])} FPR {_number(at['fpr'])}")
    lines.append("  " + ", ".join(tail))
    return "\n".join(lines)


def format_overview(names: Sequence[str], results: Sequence[Mapping[str, Any]]) -> str:
    """A row per estimate and a mean ± sd row (sd with n - 1; nulls left out of both)."""
    width = max(12, *(len(name) for name in names)) + 2
    lines = ["".join([f"{'estimate':{width}}", *(f"{heading:>15}" for heading, _ in COLUMNS)])]
    for name, result in zip(names, results):
        lines.append("".join([f"{name:{width}}", *(f"{_number(_get(result, path)):>15}" for _, path in COLUMNS)]))
    cells = []
    for _, path in COLUMNS:
        values = [float(value) for result in results if (value := _get(result, path)) is not None]
        if not values:
            cells.append(f"{'-':>15}")
            continue
        spread = f"{np.std(values, ddof=1):.3f}" if len(values) > 1 else "-"
        cells.append(f"{f'{np.mean(values):.3f} ± {spread}':>15}")
    lines.append("".join([f"{'mean ± sd':{width}}", *cells]))
    return "\n".join(lines)


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser, which also documents its flags and exit statuses."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Compare discovered graphs with the true graph of a configuration, or rankings of root causes "
                    "with the roots of a case, under a stated convention, so that a benchmark's numbers say how "
                    "they were counted.",
        epilog="Graph conventions: " + "; ".join(f"{item.name}: {item.description}" for item in CONVENTION_LIST)
        + f". The default is {DEFAULT_CONVENTION}. Ranking conventions (AC@k of a case): brevanta: roots within "
        "the first k out of min(k, roots); circa: out of all roots; rcaeval: 1 when the first root is within the "
        f"first k. The default is {ranking.DEFAULT_CONVENTION}. Exit status: 0 scored, 2 an unreadable truth, "
        "estimate or ranking, or wrong usage.")
    parser.add_argument("truth", help="a configuration file or its graph JSON (brevanta-check --graph); for "
                                      "rankings, a case: its folder, its info.json, or the bench's NAME.fault.json")
    parser.add_argument("estimates", nargs="+", metavar="ESTIMATE",
                        help="a .json, .npz, .npy or .csv estimate; against a case, a ranking JSON (a list of node "
                             "names, a tie as a list, or the bench's {\"ranking\": [...]})")
    parser.add_argument("--convention", choices=CONVENTIONS + ranking.CONVENTIONS, metavar="C",
                        help=f"graphs: how same-step differences count, one of {', '.join(CONVENTIONS)} (default "
                             f"{DEFAULT_CONVENTION}); rankings: how AC@k counts, one of "
                             f"{', '.join(ranking.CONVENTIONS)} (default {ranking.DEFAULT_CONVENTION})")
    parser.add_argument("--reversal", type=int, choices=(1, 2), help="SHD cost of a reversed link (default: the "
                        "convention's)")
    parser.add_argument("--unoriented", choices=("match", "mismatch"),
                        help="whether an unoriented link on a true adjacency matches (default: the convention's)")
    parser.add_argument("--alpha", type=float, default=0.05, help="significance level for TPR/FPR (default 0.05)")
    parser.add_argument("--no-self", dest="include_self", action="store_false",
                        help="leave self-links out of every metric but their own")
    parser.add_argument("--json", action="store_true", help="print one JSON object per estimate, one a line")
    parser.add_argument("--truth", dest="marks_truth", choices=TRUTHS,
                        help=f"score graphs of marks against the truth over the observed nodes: its DPAG or DMAG "
                             f"(default {DEFAULT_TRUTH}, taken when the truth names hidden nodes)")
    parser.add_argument("--hide", metavar="NODE[,NODE...]", help="hidden nodes of the truth (scores marks)")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run brevanta-score with the arguments `argv` (default: the command line); return the exit status."""
    return cli.run(build_parser(), argv, _main, refused=(ScoreInputError, MarkError, ranking.RankingError))


def _main(args: argparse.Namespace) -> int:
    if not 0.0 <= args.alpha <= 1.0:
        raise cli.Usage(f"--alpha {args.alpha} is not within [0, 1]")
    if ranking.is_case_truth(args.truth):
        if args.convention not in (None, *ranking.CONVENTIONS):
            raise cli.Usage(f"--convention {args.convention} scores graphs; a ranking takes one of "
                            f"{', '.join(ranking.CONVENTIONS)}")
        return _rankings(args)
    if args.convention in ranking.CONVENTIONS:
        raise cli.Usage(f"--convention {args.convention} scores rankings, against a case's truth (its folder, "
                        f"info.json or .fault.json); a graph takes one of {', '.join(CONVENTIONS)}")
    if args.marks_truth is not None or args.hide is not None or holds_hidden(args.truth):
        return _main_marks(args)
    return _graphs(args)


def _rankings(args: argparse.Namespace) -> int:
    """Scores each ranking file against one case's roots."""
    truth = ranking.read_case_truth(args.truth)
    status = cli.DONE
    for path in args.estimates:
        try:
            result = ranking.score_ranking_file(truth, path, convention=args.convention or ranking.DEFAULT_CONVENTION)
        except ranking.RankingError as error:
            cli.report(PROG, error)
            status = cli.REFUSED
            continue
        print(json.dumps(result) if args.json else ranking.format_ranking(result) + "\n", flush=True)
    return status


def _graphs(args: argparse.Namespace) -> int:
    """Scores each estimate against the true graph."""
    truth = read_truth(args.truth)
    convention = args.convention or DEFAULT_CONVENTION
    status = cli.DONE
    names, results = [], []
    for path in args.estimates:
        try:
            estimate = read_estimate(path, truth)
            result = score(truth, estimate, convention=convention, alpha=args.alpha,
                           include_self=args.include_self, reversal=args.reversal, unoriented=args.unoriented)
        except ScoreInputError as error:
            cli.report(PROG, error)
            status = cli.REFUSED
            continue
        names.append(path)
        results.append(result)
        if args.json:
            print(json.dumps({"estimate": path, **result}), flush=True)
        else:
            print(format_table(path, result) + "\n", flush=True)
    if not args.json and len(results) > 1:
        print(format_overview(names, results))
    return status


def _main_marks(args: argparse.Namespace) -> int:
    """Scores each graph of marks against the truth over the observed nodes."""
    try:
        truth = read_mark_truth(args.truth, args.marks_truth or DEFAULT_TRUTH, parse_hide(args.hide))
    except HiddenError as error:
        for problem in error.problems:
            cli.report(PROG, f"{args.truth}: {problem}")
        return cli.REFUSED
    status = cli.DONE
    for path in args.estimates:
        try:
            estimate = read_marks(path, truth.observed)
            result = score_marks(truth.at(estimate.tau_max), estimate)
        except MarkError as error:
            cli.report(PROG, error)
            status = cli.REFUSED
            continue
        except HiddenError as error:
            cli.report(PROG, f"{path}: {error}")
            status = cli.REFUSED
            continue
        if args.json:
            print(json.dumps({"estimate": path, **result}), flush=True)
        else:
            print(format_marks(path, result) + "\n", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
