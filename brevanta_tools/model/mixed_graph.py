"""Graphs with edge marks over observed time series: the latent projection (ADMG), the
time-series DMAG and DPAG of a model with hidden nodes, and the estimates of methods such as
LPCMCI, in tigramite's layout.

A graph is a string array `marks[i, j, lag]`, N x N x (tau_max + 1): the link between node i
at time t - lag and node j at time t. A mark is three characters, the end mark at i, a `-`, and
the end mark at j. End marks: `<` or `>` an arrowhead, `-` a tail, `o` a circle (either may
hold), `x` a conflict (LPCMCI found evidence for both). `''` is no link. So `-->` is i -> j,
`<->` a hidden common cause, `o->` j is not an ancestor of i, `o-o` nothing known about either
end. A same-step link is written twice, on [i, j, 0] and mirrored on [j, i, 0] (`o->` there,
`<-o` here); a latent projection may hold `+->` (i -> j and i <-> j) and its mirror `<-+`.

As JSON, a graph is `{"nodes": [...], "edges": [{"parent": A, "child": B, "lag": L, "mark":
M}, ...], "kind": ..., "tau_max": T}`: the edge list of `brevanta-check --graph` with a mark on
each edge, `marks[A, B, L] == M` (an edge without one is `-->`). A same-step link is listed
once, written so that its mark does not start with `<` (`-->`, `o->`, `x->`, `+->`, or the
symmetric `<->`, `o-o`, `x-x` in node order).
"""

from __future__ import annotations

import json
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from brevanta_tools import cli

__all__ = [
    "ARROW", "CIRCLE", "KINDS", "MarkError", "MixedEdge", "MixedGraph", "TAIL", "graph_of_json",
    "graph_of_marks", "mirror", "read_marks",
]

ARROW, TAIL, CIRCLE = ">", "-", "o"  # end marks, an arrowhead written by position; x is a conflict
# What each kind of graph may hold; an estimate may hold every mark made of end marks.
KINDS: dict[str, frozenset[str]] = {
    "admg": frozenset(("-->", "<--", "<->", "+->", "<-+")),
    "dmag": frozenset(("-->", "<--", "<->")),
    "dpag": frozenset(("-->", "<--", "<->", "o->", "<-o", "o-o")),
}
# The marks of a latent projection that are not pairs of end marks.
PROJECTION_MARKS = {"+->": "<-+", "<-+": "+->"}


class MarkError(ValueError):
    """A graph of marks that cannot be read: the message names the source, the entry and the mark."""


class MixedEdge(NamedTuple):
    """`marks[parent, child, lag] == mark`: parent at t - lag, child at t."""

    parent: str
    child: str
    lag: int
    mark: str


def mirror(mark: str) -> str:
    """The mark read from the other end: `o->` becomes `<-o`, `+->` becomes `<-+`."""
    if mark in PROJECTION_MARKS:
        return PROJECTION_MARKS[mark]
    if not mark:
        return mark
    return _end_mark(mark[2], "<") + mark[1] + _end_mark(mark[0], ">")


def _end_mark(end: str, arrow: str) -> str:
    return arrow if end in "<>" else end


def _is_mark(mark: str, kind: str | None) -> bool:
    """Two end marks around a `-`, the left arrowhead written `<` and the right one `>`; or, in
    a latent projection, one of its own marks."""
    if kind is not None:
        return mark in KINDS[kind]
    return len(mark) == 3 and mark[1] == "-" and mark[0] in "<-ox" and mark[2] in ">-ox"


@dataclass(frozen=True, eq=False)
class MixedGraph:
    """A graph of marks over named nodes (see the module's description).

    Parameters
    ----------
    nodes
        The node names, in the order of the array's axes.
    marks
        The marks, N x N x (tau_max + 1); the graph keeps a read-only copy.
    kind
        "admg", "dmag", "dpag", or None for an estimate.
    hidden
        The model's hidden nodes, which the graph leaves out.

    Raises
    ------
    MarkError
        When the marks are not a graph of the kind (see `graph_of_marks`).
    """

    nodes: tuple[str, ...]
    marks: np.ndarray
    kind: str | None = None
    hidden: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        checked = graph_of_marks(self.marks, self.nodes, kind=self.kind, source=f"<{self.kind or 'graph'}>")
        object.__setattr__(self, "nodes", tuple(self.nodes))
        object.__setattr__(self, "hidden", tuple(self.hidden))
        object.__setattr__(self, "marks", checked)

    @property
    def tau_max(self) -> int:
        """The largest lag the graph covers."""
        return int(self.marks.shape[2]) - 1

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, MixedGraph):
            return NotImplemented
        return (self.nodes, self.kind, self.hidden) == (other.nodes, other.kind, other.hidden) and (
            self.marks.shape == other.marks.shape and bool((self.marks == other.marks).all()))

    def to_array(self) -> np.ndarray:
        """A writable copy of the marks, as tigramite's `graph` arrays hold them ('<U3')."""
        return self.marks.copy()

    def edges(self) -> list[MixedEdge]:
        """Every link once (see the module's description for lag 0), by lag, then by parent and child
        in node order."""
        found = []
        for i, j, lag in zip(*np.nonzero(self.marks != "")):
            mark = str(self.marks[i, j, lag])
            if lag == 0 and (i > j if mark == mirror(mark) else mark[0] == "<"):
                continue
            found.append(MixedEdge(self.nodes[i], self.nodes[j], int(lag), mark))
        order = {name: position for position, name in enumerate(self.nodes)}
        return sorted(found, key=lambda edge: (edge.lag, order[edge.parent], order[edge.child]))

    def to_json(self) -> dict[str, Any]:
        """The graph as JSON (see the module's description); `graph_of_json` reads it back."""
        data: dict[str, Any] = {"nodes": list(self.nodes), "edges": [edge._asdict() for edge in self.edges()]}
        if self.kind is not None:
            data["kind"] = self.kind
        data["tau_max"] = self.tau_max
        if self.hidden:
            data["hidden"] = list(self.hidden)
        return data


def graph_of_marks(marks: object, nodes: Sequence[str], *, kind: str | None = None,
                   source: str = "<graph>") -> np.ndarray:
    """Checks an array of marks and returns it as a read-only '<U3' copy.

    Parameters
    ----------
    marks
        A string array N x N x (tau_max + 1) in tigramite's layout.
    nodes
        The names of its N nodes, for the messages.
    kind
        "admg", "dmag" or "dpag" to allow only that kind's marks; None allows every mark
        made of end marks.
    source
        What the messages name the array by (a file name, for instance).

    Returns
    -------
    numpy.ndarray
        The marks.

    Raises
    ------
    MarkError
        For another shape or type, an unknown mark (naming the entry and the mark), a same-step
        link whose mirror entry does not match, or a link from a node to itself at lag 0.
    """
    array = np.asarray(marks)
    if array.dtype.kind not in "US":
        raise MarkError(f"{source}: holds {array.dtype} values, not marks (strings such as '-->' and 'o->')")
    count = len(nodes)
    if array.ndim != 3 or array.shape[:2] != (count, count) or array.shape[2] < 1:
        raise MarkError(f"{source}: has shape {array.shape}, not N x N x (tau_max + 1) with N = {count} nodes")
    array = array.astype("<U3") if array.dtype.kind == "U" else np.char.decode(array, "ascii", "replace").astype("<U3")
    if np.asarray(marks).dtype.itemsize > array.dtype.itemsize:
        # Longer strings were cut to three characters: find them in the original.
        long = np.char.str_len(np.asarray(marks).astype(str)) > 3
        if long.any():
            i, j, lag = (int(axis[0]) for axis in np.nonzero(long))
            raise MarkError(f"{source}: {_entry(i, j, lag, nodes)} holds {str(np.asarray(marks)[i, j, lag])!r}, "
                            f"{_known(kind)}")
    for mark in np.unique(array):
        text = str(mark)
        if text and not _is_mark(text, kind):
            i, j, lag = (int(axis[0]) for axis in np.nonzero(array == mark))
            raise MarkError(f"{source}: {_entry(i, j, lag, nodes)} holds the mark {text!r}, {_known(kind)}")
    same = array[:, :, 0]
    if (np.diagonal(same) != "").any():
        i = int(np.nonzero(np.diagonal(same) != "")[0][0])
        raise MarkError(f"{source}: {_entry(i, i, 0, nodes)} holds {str(same[i, i])!r}: a node has no link to "
                        "itself at the same step")
    mirrored = np.vectorize(mirror, otypes=["<U3"])(same.T) if same.size else same
    unpaired = same != mirrored
    if unpaired.any():
        i, j = (int(axis[0]) for axis in np.nonzero(unpaired))
        raise MarkError(f"{source}: {_entry(i, j, 0, nodes)} holds {str(same[i, j])!r} but {_entry(j, i, 0, nodes)} "
                        f"holds {str(same[j, i])!r}; a same-step link is written on both, mirrored "
                        f"({str(same[i, j]) or 'none'} and {mirror(str(same[i, j])) or 'none'})")
    array.setflags(write=False)
    return array


def _entry(i: int, j: int, lag: int, nodes: Sequence[str]) -> str:
    return f"graph[{i}, {j}, {lag}] ({nodes[i]} at t-{lag}, {nodes[j]} at t)" if lag else (
        f"graph[{i}, {j}, 0] ({nodes[i]}, {nodes[j]} at the same step)")


def _known(kind: str | None) -> str:
    if kind is not None:
        return f"which a {kind.upper()} does not hold; its marks are {', '.join(sorted(KINDS[kind]))}"
    return ("not a mark: a mark is an end mark (< arrowhead, - tail, o circle, x conflict), a '-' and an end mark "
            "(> arrowhead, -, o, x), such as -->, <->, o->, o-o, x->")


def graph_of_json(data: object, *, kind: str | None = None, source: str = "<json>") -> MixedGraph:
    """A mixed graph from its JSON form.

    Parameters
    ----------
    data
        Either one graph, `{"nodes": [...], "edges": [...], "tau_max": T}` with a mark on each
        edge (as `MixedGraph.to_json` writes it), or the truth of a model with hidden nodes,
        which holds the model's true graph and, under "dmag", "dpag" and "admg", the edges of
        each graph over its "observed" nodes (as `hidden.ObservedTruth.to_json` writes it).
    kind
        For the truth of a model: which of its graphs to read (required there).
    source
        What the messages name the data by.

    Returns
    -------
    MixedGraph
        The graph.

    Raises
    ------
    MarkError
        For data of another shape, an edge naming an unknown node, an unknown mark, or a link
        given twice with different marks.
    """
    if not isinstance(data, Mapping):
        raise MarkError(f"{source}: not a graph: a JSON object with 'nodes' and 'edges'")
    hidden: Sequence[Any] = ()
    if any(key in data for key in KINDS):
        if kind not in KINDS:
            raise MarkError(f"{source}: the truth of a model with hidden nodes; say which of its graphs to read: "
                            f"{', '.join(KINDS)}")
        if kind not in data:
            raise MarkError(f"{source}: holds no {kind!r} graph")
        nodes, edges, hidden = data.get("observed"), data[kind], data.get("hidden") or ()
    else:
        nodes, edges = data.get("nodes"), data.get("edges")
        kind = kind if kind is not None else data.get("kind")
        hidden = data.get("hidden") or ()
    if not isinstance(nodes, list) or not isinstance(edges, list):
        raise MarkError(f"{source}: not a graph: a JSON object with lists 'nodes' and 'edges'")
    if kind is not None and kind not in KINDS:
        raise MarkError(f"{source}: kind {kind!r} is none of {', '.join(KINDS)}")
    names = [str(name) for name in nodes]
    index = {name: position for position, name in enumerate(names)}
    if len(index) != len(names):
        raise MarkError(f"{source}: a node is listed twice")
    links = [_json_edge(edge, position, index, kind, source) for position, edge in enumerate(edges)]
    tau_max = data.get("tau_max", max((link.lag for link in links), default=0))
    if isinstance(tau_max, bool) or not isinstance(tau_max, int) or tau_max < 0:
        raise MarkError(f"{source}: tau_max {tau_max!r} is not an integer of 0 or more")
    marks = np.full((len(names), len(names), tau_max + 1), "", dtype="<U3")
    for position, link in enumerate(links):
        if link.lag > tau_max:
            raise MarkError(f"{source}: edge {position} has lag {link.lag}, above tau_max {tau_max}")
        i, j = index[link.parent], index[link.child]
        entries = [(i, j, link.lag, link.mark)] + ([(j, i, 0, mirror(link.mark))] if link.lag == 0 else [])
        for a, b, lag, mark in entries:
            if marks[a, b, lag] not in ("", mark):
                raise MarkError(f"{source}: edge {position} gives {names[a]} and {names[b]} at lag {lag} the mark "
                                f"{mark!r}, another edge {str(marks[a, b, lag])!r}")
            marks[a, b, lag] = mark
    checked = graph_of_marks(marks, names, kind=kind, source=source)
    return MixedGraph(tuple(names), checked, kind, tuple(str(name) for name in hidden))


def _json_edge(edge: object, position: int, index: Mapping[str, int], kind: str | None, source: str) -> MixedEdge:
    if not isinstance(edge, Mapping) or not {"parent", "child", "lag"} <= set(edge):
        raise MarkError(f"{source}: edge {position} is not an object with parent, child, lag and mark")
    unknown = sorted(set(edge) - {"parent", "child", "lag", "mark", "score"})
    if unknown:
        raise MarkError(f"{source}: edge {position} has unknown key {unknown[0]!r}")
    # An edge without a mark is directed, as in the edge list of the true graph.
    parent, child, lag, mark = edge["parent"], edge["child"], edge["lag"], edge.get("mark", "-->")
    if isinstance(lag, bool) or not isinstance(lag, int) or lag < 0:
        raise MarkError(f"{source}: edge {position} has lag {lag!r}, not an integer of 0 or more")
    for name in (parent, child):
        if str(name) not in index:
            raise MarkError(f"{source}: edge {position} names {name!r}, which is not among the nodes")
    if not isinstance(mark, str) or not _is_mark(mark, kind):
        raise MarkError(f"{source}: edge {position} ({parent}, {child}, lag {lag}) has the mark {mark!r}, "
                        f"{_known(kind)}")
    if lag == 0 and str(parent) == str(child):
        raise MarkError(f"{source}: edge {position} links {parent} to itself at the same step")
    return MixedEdge(str(parent), str(child), lag, mark)


def read_marks(path: str | os.PathLike[str], nodes: Sequence[str] | None = None, *,
               kind: str | None = None) -> MixedGraph:
    """A mixed graph from a file: tigramite's results saved with numpy (.npz, the array
    `graph` and optionally `var_names`), an array of marks (.npy), or JSON (see `graph_of_json`).

    Parameters
    ----------
    path
        The file.
    nodes
        The names of the graph's nodes, in order; required for a .npy file and for an .npz
        file without `var_names`, and checked against a file's own names.
    kind
        Which graph to read from a model's truth in JSON; also limits the marks to that kind's.

    Returns
    -------
    MixedGraph
        The graph (its kind None unless read from a truth, or `kind` is given).

    Raises
    ------
    MarkError
        For a file that cannot be read or holds no graph of marks; the message names the file
        and, for a mark, the entry.
    """
    source = os.fspath(path)
    suffix = Path(source).suffix.lower()
    try:
        if suffix == ".json":
            with open(source, encoding="utf-8") as file:
                graph = graph_of_json(json.load(file), kind=kind, source=source)
            _check_nodes(list(graph.nodes), nodes, source)
            return graph
        if suffix in (".npz", ".npy"):
            arrays = _arrays(source, suffix)
            marks = arrays.get("graph")
            if marks is None:
                raise MarkError(f"{source}: no array 'graph' among {', '.join(arrays) or 'none'}")
            names = nodes
            if arrays.get("var_names") is not None:
                names = [str(name) for name in np.asarray(arrays["var_names"]).tolist()]
                _check_nodes(names, nodes, source)
            if names is None:
                raise MarkError(f"{source}: names no nodes; give the nodes of its {np.shape(marks)[0]} rows")
            return MixedGraph(tuple(names), graph_of_marks(marks, names, kind=kind, source=source), kind)
    except MarkError:
        raise
    except (OSError, UnicodeDecodeError, ValueError, EOFError) as error:
        raise MarkError(cli.cannot_read(source, error)) from None
    raise MarkError(f"{source}: unknown kind of file; give a .npz, .npy or .json file")


def _arrays(source: str, suffix: str) -> dict[str, np.ndarray | None]:
    """The arrays of an .npz file by name, only `graph` and `var_names` read (tigramite's other
    results, such as sepsets, are pickled objects); or an .npy file's array as `graph`."""
    if suffix == ".npy":
        return {"graph": np.load(source, allow_pickle=False)}
    with np.load(source, allow_pickle=False) as archive:
        return {key: archive[key] if key in ("graph", "var_names") else None for key in archive.files}


def _check_nodes(found: Sequence[str], wanted: Sequence[str] | None, source: str) -> None:
    if wanted is None or list(found) == [str(name) for name in wanted]:
        return
    missing = [name for name in wanted if name not in found]
    extra = [name for name in found if name not in wanted]
    detail = "; ".join(part for part in (f"missing: {', '.join(map(str, missing))}" if missing else "",
                                         f"not expected: {', '.join(extra)}" if extra else "") if part)
    raise MarkError(f"{source}: its nodes {', '.join(found)} are not {', '.join(map(str, wanted))}"
                    + (f" ({detail})" if detail else " (another order)"))

