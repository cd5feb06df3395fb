"""The truth over the observed nodes of a model some of whose nodes are hidden.

A model's true graph (brevanta_tools.model.graph.TrueGraph) unrolled over time is a DAG: node v at
time s reads its parents at s - lag. Hiding some nodes, and looking through a window of
tau_max + 1 time steps, t - tau_max .. t, leaves as observed the other nodes at those steps;
every hidden node, and every node before the window, is latent. Over the observed nodes:

- the latent projection (ADMG) has a -> b when a directed path leads from a to b through latent
  nodes only, and a <-> b when a latent node has such paths to both (both may hold: `+->`);
- the time-series DMAG has a link between a and b when no set of observed nodes separates
  them (equivalently, no set of observed ancestors of a or b does), `-->` when a is an
  ancestor of b and `<->` when neither is the other's ancestor;
- the time-series DPAG is the DMAG's equivalence class as LPCMCI learns it with a perfect
  independence oracle (brevanta_tools.model.pag).

Each is given, as tigramite gives it, by its links that end at time t: `marks[i, j, lag]` for
node i at t - lag and node j at t (brevanta_tools.model.mixed_graph describes the marks); the time
series repeats them at every step. The DMAG equals tigramite's
`OracleCI(links, observed_vars, graph_is_mag=True).get_graph_from_links(tau_max)` and the
ADMG the same with `graph_is_mag=False`, with the window's past followed to its end rather
than to a guessed depth: the latent nodes before the window repeat with the model, so the
search stops when a step back in time finds what an earlier step found.
"""

from __future__ import annotations

import graphlib
import json
import os
from collections import Counter
from collections.abc import Collection, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from brevanta_tools.model.graph import Edge, TrueGraph, graph_from_text
from brevanta_tools.model.mixed_graph import MixedGraph, mirror
from brevanta_tools.model.pag import dpag_of_dmag

__all__ = ["HIDDEN_HEADER", "HiddenError", "ObservedTruth", "as_true_graph", "check_hidden", "choose_hidden",
           "confounders", "dmag", "dpag", "hidden_of_text", "hide_in_text", "hideable", "latent_projection",
           "mark_hidden", "observed_data", "observed_truth", "parse_hide", "read_hidden", "truth_json",
           "without_noise"]

# The header line of a configuration that names its hidden nodes. The configuration keeps them,
# since the simulator draws them; every writer of data reads this line and leaves them out.
HIDDEN_HEADER = "# hidden:"


class HiddenError(ValueError):
    """Hidden nodes, or a tau_max, that the truth cannot be computed for; `problems` holds one
    line per problem, each naming the node or value and the reason."""

    def __init__(self, problems: Sequence[str]) -> None:
        super().__init__("; ".join(problems))
        self.problems = list(problems)


def as_true_graph(graph: TrueGraph | np.ndarray | Mapping[int, Sequence[Any]],
                  names: Sequence[str] | None = None) -> TrueGraph:
    """A true graph from brevanta's form or tigramite's.

    Parameters
    ----------
    graph
        A TrueGraph; an array N x N x (L + 1), `graph[i, j, lag]` True (or nonzero, or "-->",
        with "<--" mirroring a same-step link on [j, i, 0]) when node i at t - lag is a parent
        of node j at t; or tigramite's links dict `{j: [(i, -lag), ...]}`, whose entries may be
        `((i, -lag), coefficient, function)` (a coefficient of 0 is no link).
    names
        The nodes' names for an array or a links dict (default "0", "1", ...).

    Returns
    -------
    TrueGraph
        The graph.

    Raises
    ------
    ValueError
        For an array of another shape or with other marks, or a links dict whose keys are not
        0 .. N-1 or whose links name no node or a positive lag.
    """
    if isinstance(graph, TrueGraph):
        return graph
    if isinstance(graph, Mapping):
        count = len(graph)
        nodes = _names(names, count)
        if sorted(graph) != list(range(count)):
            raise ValueError(f"the links dict's keys {sorted(graph)} are not 0 .. {count - 1}")
        edges: dict[Edge, None] = {}
        for child in range(count):
            for link in graph[child]:
                (parent, lag), coefficient = (link[0], link[1]) if len(link) == 3 else (link, 1.0)
                if not (isinstance(parent, (int, np.integer)) and 0 <= parent < count) or lag > 0:
                    raise ValueError(f"link {link!r} of node {child} names no node at a lag of 0 or less")
                if coefficient != 0:
                    edges[Edge(nodes[parent], nodes[child], -int(lag))] = None
        return TrueGraph(nodes, list(edges))
    array = np.asarray(graph)
    if array.ndim != 3 or array.shape[0] != array.shape[1]:
        raise ValueError(f"a graph array has shape N x N x (L + 1), not {array.shape}")
    nodes = _names(names, array.shape[0])
    if array.dtype.kind in "US":
        marks = array.astype(str)
        unknown = ~np.isin(marks, ("", "-->", "<--"))
        unknown[:, :, 1:] |= marks[:, :, 1:] == "<--"
        if unknown.any():
            i, j, lag = (int(axis[0]) for axis in np.nonzero(unknown))
            raise ValueError(f"graph[{i}, {j}, {lag}] holds {str(marks[i, j, lag])!r}; a true graph holds '-->', "
                             "'<--' (mirroring a same-step link) and ''")
        if not (marks[:, :, 0] == np.where(marks[:, :, 0].T == "-->", "<--",
                                           np.where(marks[:, :, 0].T == "<--", "-->", ""))).all():
            raise ValueError("a same-step link is not mirrored: '-->' on graph[i, j, 0] needs '<--' on graph[j, i, 0]")
        links = marks == "-->"
    elif array.dtype.kind in "biuf":
        links = array != 0
    else:
        raise ValueError(f"a graph array holds booleans, numbers or marks, not {array.dtype}")
    return TrueGraph(nodes, [Edge(nodes[i], nodes[j], int(lag)) for lag in range(links.shape[2])
                             for i, j in zip(*np.nonzero(links[:, :, lag]))])


def _names(names: Sequence[str] | None, count: int) -> list[str]:
    nodes = [str(i) for i in range(count)] if names is None else [str(name) for name in names]
    if len(nodes) != count or len(set(nodes)) != count:
        raise ValueError(f"{len(nodes)} names ({len(set(nodes))} different) for {count} nodes")
    return nodes


# ---------------------------------------------------------------------------------------------- checks


@dataclass(frozen=True)
class _Links:
    """A graph's links looked up by node, built in one pass: the checks below ask for every
    node's, and a generated model with continuous noise has thousands of hidden nodes."""

    parents: dict[str, set[str]]
    outgoing: dict[str, list[Edge]]
    # Each node that is some other node's only parent, with those children in the graph's order.
    only_parent_of: dict[str, list[str]]

    @classmethod
    def of(cls, graph: TrueGraph) -> _Links:
        parents: dict[str, set[str]] = {node: set() for node in graph.nodes}
        outgoing: dict[str, list[Edge]] = {node: [] for node in graph.nodes}
        for edge in graph.edges:
            parents[edge.child].add(edge.parent)
            outgoing[edge.parent].append(edge)
        only_parent_of: dict[str, list[str]] = {}
        for child in graph.nodes:
            if len(parents[child]) == 1:
                (parent,) = parents[child]
                if parent != child:
                    only_parent_of.setdefault(parent, []).append(child)
        return cls(parents, outgoing, only_parent_of)

    def observed_children(self, node: str, hidden: Collection[str]) -> list[Edge]:
        """The node's children in the time series that are observed: a child at two lags counts twice."""
        return [edge for edge in self.outgoing[node] if edge.child != node and edge.child not in hidden]

    def is_noise(self, node: str) -> bool:
        """Whether a node is another node's own noise: no parents, and one link, to another node."""
        links = self.outgoing[node]
        return not self.parents[node] and len(links) == 1 and links[0].child != node


def _cycle(graph: TrueGraph) -> list[str] | None:
    sorter = graphlib.TopologicalSorter({node: [] for node in graph.nodes})
    for edge in graph.edges:
        if edge.lag == 0:
            sorter.add(edge.child, edge.parent)
    try:
        sorter.prepare()
    except graphlib.CycleError as error:
        return list(reversed(error.args[1]))
    return None


def check_hidden(graph: TrueGraph, hidden: Collection[str | int], tau_max: int | None = None) -> tuple[list[str], int]:
    """Checks hidden nodes and a tau_max before any work.

    A hidden node must be a common cause: in the time series it drives at least two observed
    nodes, that is two (child, lag) links to observed nodes other than itself (one child at
    two lags counts twice, as one step of the hidden node drives both). It may read its own
    past, but it must not be the only parent of another node. The one exception is a node's own
    noise: a node without parents whose one link goes to another node, which leaves the truth
    over the observed nodes as it is (brevanta-generate's continuous noise).

    Parameters
    ----------
    graph
        The model's true graph.
    hidden
        The hidden nodes: names, or positions in `graph.nodes`.
    tau_max
        The window's largest lag; None for the model's largest lag (at least 1).

    Returns
    -------
    tuple of (list of str, int)
        The hidden nodes' names in the graph's order, and tau_max.

    Raises
    ------
    HiddenError
        Naming each problem: a hidden node that does not exist or is named twice, one that is not
        a common cause or is the only parent of a node, every node hidden, a tau_max that is not
        an integer of 0 or more or is below the largest lag of a link, a same-step cycle.
    """
    problems: list[str] = []
    names: list[str] = []
    known = set(graph.nodes)
    for item in hidden:
        if isinstance(item, (int, np.integer)) and not isinstance(item, bool):
            if 0 <= item < len(graph.nodes):
                names.append(graph.nodes[item])
            else:
                problems.append(f"hidden node {item}: no node has that position; there are {len(graph.nodes)} nodes")
        elif isinstance(item, str):
            if item in known:
                names.append(item)
            else:
                problems.append(f"hidden node {item!r}: no node of the model has that name")
        else:
            problems.append(f"hidden node {item!r}: not a node's name or position")
    for name, times in Counter(names).items():
        if times > 1:
            problems.append(f"hidden node {name!r}: named {times} times")
    chosen = set(names)
    if chosen and len(chosen) == len(graph.nodes):
        problems.append("every node is hidden: nothing would be observed")
    else:
        links = _Links.of(graph)
        for name in (node for node in graph.nodes if node in chosen):
            if links.is_noise(name):
                continue
            children = links.observed_children(name, chosen)
            if len(children) < 2:
                found = ", ".join(f"{edge.child} at lag {edge.lag}" for edge in children) or "none"
                problems.append(f"hidden node {name!r}: not a common cause; it drives {len(children)} observed "
                                f"node{'s' * (len(children) != 1)} ({found}), a hidden node needs at least two")
            problems += [f"hidden node {name!r}: the only parent of {child!r}"
                         for child in links.only_parent_of.get(name, [])]
    largest = max((edge.lag for edge in graph.edges), default=0)
    if tau_max is None:
        tau_max = max(1, largest)
    elif isinstance(tau_max, bool) or not isinstance(tau_max, (int, np.integer)) or tau_max < 0:
        problems.append(f"tau_max {tau_max!r}: not an integer of 0 or more")
    elif tau_max < largest:
        edge = next(edge for edge in graph.edges if edge.lag == largest)
        problems.append(f"tau_max {tau_max}: below the model's largest lag, {largest} ({edge.parent} -> "
                        f"{edge.child}); the window must hold every link")
    cycle = _cycle(graph)
    if cycle is not None:
        problems.append(f"the model reads {' -> '.join(cycle)} at the same step, a cycle")
    if problems:
        raise HiddenError(problems)
    return [node for node in graph.nodes if node in chosen], int(tau_max)


def hideable(graph: TrueGraph) -> list[str]:
    """The nodes that `check_hidden` accepts as the only hidden node, in the graph's order."""
    links = _Links.of(graph)
    return [node for node in graph.nodes
            if len(links.observed_children(node, {node})) >= 2 and node not in links.only_parent_of]


def choose_hidden(graph: TrueGraph, count: int, rng: np.random.Generator) -> list[str]:
    """Picks `count` nodes to hide together, at random among those that can be.

    Parameters
    ----------
    graph
        The model's true graph.
    count
        How many nodes to hide.
    rng
        The random generator that picks them.

    Returns
    -------
    list of str
        The nodes, in the graph's order, that `check_hidden` accepts together.

    Raises
    ------
    HiddenError
        When fewer nodes can be hidden together: it names how many could.
    """
    chosen: list[str] = []
    for node in rng.permutation(hideable(graph)).tolist():
        if len(chosen) == count:
            break
        try:
            check_hidden(graph, [*chosen, node], max(1, max((edge.lag for edge in graph.edges), default=0)))
        except HiddenError:
            continue
        chosen.append(node)
    if len(chosen) < count:
        raise HiddenError([f"{count} hidden nodes: only {len(chosen)} of the model's nodes could be hidden together "
                           f"(each a common cause of two observed nodes and no node's only parent)"])
    return sorted(chosen, key=graph.nodes.index)


# ---------------------------------------------------------------------------------------------- the window


def _bits(mask: int) -> Iterator[int]:
    while mask:
        low = mask & -mask
        yield low.bit_length() - 1
        mask ^= low


class _Window:
    """The window's observed nodes, numbered lag * observed + position, and as bit masks over
    them: each node's observed ancestors, and the latent projection's directed and bidirected
    neighbours."""

    def __init__(self, graph: TrueGraph, hidden: Collection[str], tau_max: int) -> None:
        self.observed = [name for name in graph.nodes if name not in hidden]
        self.width = len(self.observed)
        self.tau_max = tau_max
        self.size = self.width * (tau_max + 1)
        index = {name: position for position, name in enumerate(graph.nodes)}
        position = {name: k for k, name in enumerate(self.observed)}
        # A node's bit at lag 0 (0 for a hidden node); shifted left by lag * width, its bit at that lag.
        self.bit = [1 << position[name] if name in position else 0 for name in graph.nodes]
        self.parents: list[list[tuple[int, int]]] = [[] for _ in graph.nodes]
        self.children: list[list[tuple[int, int]]] = [[] for _ in graph.nodes]
        sorter = graphlib.TopologicalSorter({index[node]: set() for node in graph.nodes})
        for edge in graph.edges:
            self.parents[index[edge.child]].append((index[edge.parent], edge.lag))
            self.children[index[edge.parent]].append((index[edge.child], edge.lag))
            if edge.lag == 0:
                sorter.add(index[edge.child], index[edge.parent])
        self.order = list(sorter.static_order())  # parents before children at the same step
        self.largest = max((edge.lag for edge in graph.edges), default=0)
        self.ancestors = self._observed(self._ancestors())
        reach, latent = self._latent_paths()
        self.directed = self._observed(reach[: tau_max + 1])
        self.bidirected = [0] * self.size
        for mask in latent:
            if mask & (mask - 1):
                for node in _bits(mask):
                    self.bidirected[node] |= mask
        for node in range(self.size):
            self.bidirected[node] &= ~(1 << node)

    def _observed(self, rows: Sequence[Sequence[int]]) -> list[int]:
        """From one row of masks per lag over every node, those of the observed nodes in window order."""
        return [row[v] for row in rows for v in range(len(self.bit)) if self.bit[v]]

    def _ancestors(self) -> list[list[int]]:
        """Each node's observed ancestors in the window, per lag. Lags are worked from the window's
        first step on, since a directed path into a node of the window stays in it."""
        rows = [[0] * len(self.bit) for _ in range(self.tau_max + 1)]
        for lag in range(self.tau_max, -1, -1):
            for v in self.order:
                for parent, step in self.parents[v]:
                    if lag + step <= self.tau_max:
                        rows[lag][v] |= rows[lag + step][parent] | self.bit[parent] << (lag + step) * self.width
        return rows

    def _latent_paths(self) -> tuple[list[list[int]], set[int]]:
        """The observed nodes that each node reaches by directed paths through latent nodes, per
        lag from the window's last step back into its past, and the masks of the latent nodes.

        Before the window every node is latent, and each lag's row follows from the `largest`
        rows after it, so once those repeat, so does everything further back."""
        rows: list[list[int]] = []
        latent: set[int] = set()
        seen: set[tuple[tuple[int, ...], ...]] = set()
        lag = 0
        while True:
            row = [0] * len(self.bit)
            for v in reversed(self.order):
                for child, step in self.children[v]:
                    at = lag - step
                    if at < 0:
                        continue
                    if self.bit[child] and at <= self.tau_max:
                        row[v] |= self.bit[child] << at * self.width
                    else:
                        row[v] |= row[child] if at == lag else rows[at][child]
            rows.append(row)
            latent.update(row if lag > self.tau_max else (row[v] for v in range(len(row)) if not self.bit[v]))
            if lag > self.tau_max + self.largest:
                state = tuple(tuple(past) for past in rows[-max(self.largest, 1):])
                if state in seen:
                    return rows, latent
                seen.add(state)
            lag += 1

    def node(self, position: int, lag: int) -> int:
        return lag * self.width + position

    def adjacent(self, x: int, y: int) -> bool:
        """Whether x and y are adjacent in the window's MAG: linked in the latent projection, or by
        a path x *-> c1 <-> ... <-> ck <-* y of it whose every ci is an ancestor of x or y."""
        if self.directed[x] >> y & 1 or self.directed[y] >> x & 1 or self.bidirected[x] >> y & 1:
            return True
        allowed = (self.ancestors[x] | self.ancestors[y]) & ~(1 << x | 1 << y)
        reached = (self.directed[x] | self.bidirected[x]) & allowed
        target = (self.directed[y] | self.bidirected[y]) & allowed
        frontier = reached
        while frontier:
            if reached & target:
                return True
            grown = 0
            for node in _bits(frontier):
                grown |= self.bidirected[node]
            frontier = grown & allowed & ~reached
            reached |= frontier
        return False


def _marks(window: _Window, kind: str) -> np.ndarray:
    """The latent projection's or the DMAG's links that end at the window's last step."""
    count, tau_max = window.width, window.tau_max
    marks = np.full((count, count, tau_max + 1), "", dtype="<U3")
    for j in range(count):
        y = window.node(j, 0)
        for lag in range(tau_max + 1):
            for i in range(count):
                if lag == 0 and i >= j:
                    continue
                x = window.node(i, lag)
                forward, backward = window.directed[x] >> y & 1, window.directed[y] >> x & 1
                both = window.bidirected[x] >> y & 1
                if kind == "admg":
                    mark = ("+->" if both else "-->") if forward else ("<-+" if both else "<--") if backward else (
                        "<->" if both else "")
                elif window.adjacent(x, y):
                    mark = "-->" if window.ancestors[y] >> x & 1 else "<--" if window.ancestors[x] >> y & 1 else "<->"
                else:
                    mark = ""
                if mark:
                    marks[i, j, lag] = mark
                    if lag == 0:
                        marks[j, i, 0] = mirror(mark)
    return marks


@dataclass(frozen=True)
class ObservedTruth:
    """A model's truth over its observed nodes for a window of tau_max + 1 steps.

    Attributes
    ----------
    graph
        The model's true graph, hidden nodes included.
    hidden
        The hidden nodes, in the graph's order.
    tau_max
        The window's largest lag.
    admg, dmag, dpag
        The latent projection, the time-series DMAG and its DPAG, over the observed nodes.
    """

    graph: TrueGraph
    hidden: tuple[str, ...]
    tau_max: int
    admg: MixedGraph
    dmag: MixedGraph
    dpag: MixedGraph

    @property
    def observed(self) -> list[str]:
        """The observed nodes, in the graph's order."""
        return list(self.dmag.nodes)

    def to_json(self) -> dict[str, Any]:
        """The true graph's JSON (`brevanta-check --graph`) with the hidden nodes, tau_max, the
        observed nodes and each graph's edges with their marks under "admg", "dmag" and "dpag".
        A reader of the true graph alone reads "nodes" and "edges" as before."""
        return {**self.graph.to_json(), "hidden": list(self.hidden), "tau_max": self.tau_max,
                "observed": self.observed, **{kind: [edge._asdict() for edge in getattr(self, kind).edges()]
                                              for kind in ("admg", "dmag", "dpag")}}


def observed_truth(graph: TrueGraph | np.ndarray | Mapping[int, Sequence[Any]], hidden: Collection[str | int],
                   tau_max: int | None = None, *, names: Sequence[str] | None = None) -> ObservedTruth:
    """The latent projection, the time-series DMAG and the DPAG of a model with hidden nodes.

    Parameters
    ----------
    graph
        The model's true graph, in any form `as_true_graph` reads.
    hidden
        The hidden nodes: names, or positions in the graph's nodes. None hidden gives the true
        graph as the DMAG.
    tau_max
        The window's largest lag, at least the model's largest lag; None for that lag (at least 1).
    names
        The nodes' names for a graph given as an array or links dict.

    Returns
    -------
    ObservedTruth
        The three graphs, each in tigramite's layout over the observed nodes.

    Raises
    ------
    HiddenError
        Before any work, for the problems `check_hidden` names.
    ValueError
        For a graph that `as_true_graph` cannot read.

    Examples
    --------
    h drives a and b, which also read their own past. Hidden, it leaves a <-> b, which the data
    show too (a at t-1 and b at t are independent, but not given a at t), and then that a at
    t-1 drives a at t:

    >>> from brevanta_tools.model.graph import Edge, TrueGraph
    >>> model = TrueGraph(["a", "b", "h"], [Edge("h", "a", 0), Edge("h", "b", 0), Edge("a", "a", 1),
    ...                                     Edge("b", "b", 1)])
    >>> truth = observed_truth(model, ["h"])
    >>> str(truth.dmag.marks[0, 1, 0]), str(truth.dpag.marks[0, 1, 0]), str(truth.dpag.marks[0, 0, 1])
    ('<->', '<->', '-->')
    """
    true_graph = as_true_graph(graph, names)
    chosen, tau_max = check_hidden(true_graph, hidden, tau_max)
    window = _Window(true_graph, set(chosen), tau_max)
    projection, mag = (MixedGraph(tuple(window.observed), _marks(window, kind), kind, tuple(chosen))
                       for kind in ("admg", "dmag"))
    return ObservedTruth(true_graph, tuple(chosen), tau_max, projection, mag, dpag_of_dmag(mag))


def _one(kind: str, graph: TrueGraph | np.ndarray | Mapping[int, Sequence[Any]], hidden: Collection[str | int],
         tau_max: int | None, names: Sequence[str] | None) -> MixedGraph:
    true_graph = as_true_graph(graph, names)
    chosen, tau_max = check_hidden(true_graph, hidden, tau_max)
    window = _Window(true_graph, set(chosen), tau_max)
    return MixedGraph(tuple(window.observed), _marks(window, kind), kind, tuple(chosen))


def latent_projection(graph: TrueGraph | np.ndarray | Mapping[int, Sequence[Any]], hidden: Collection[str | int],
                      tau_max: int | None = None, *, names: Sequence[str] | None = None) -> MixedGraph:
    """The latent projection (ADMG) over the observed nodes; see `observed_truth` for the parameters."""
    return _one("admg", graph, hidden, tau_max, names)


def dmag(graph: TrueGraph | np.ndarray | Mapping[int, Sequence[Any]], hidden: Collection[str | int],
         tau_max: int | None = None, *, names: Sequence[str] | None = None) -> MixedGraph:
    """The time-series DMAG over the observed nodes; see `observed_truth` for the parameters."""
    return _one("dmag", graph, hidden, tau_max, names)


def dpag(graph: TrueGraph | np.ndarray | Mapping[int, Sequence[Any]], hidden: Collection[str | int],
         tau_max: int | None = None, *, names: Sequence[str] | None = None) -> MixedGraph:
    """The time-series DPAG over the observed nodes; see `observed_truth` for the parameters."""
    return dpag_of_dmag(_one("dmag", graph, hidden, tau_max, names))


# ---------------------------------------------------------------------------------------------- the data


def _header(lines: Sequence[str]) -> int:
    """How many lines the configuration's header takes: the comment lines it starts with."""
    return next((number for number, line in enumerate(lines) if not line.startswith("#")), len(lines))


def hidden_of_text(text: str | bytes) -> list[str]:
    """The hidden nodes that a configuration's header names (`# hidden: a, b`), in that order;
    none when it names none."""
    # A text that is not UTF-8 names no node here; the loader reports it where it is read.
    lines = (text.decode("utf-8", errors="replace") if isinstance(text, bytes) else text).splitlines()
    return [name.strip() for line in lines[: _header(lines)] if line.startswith(HIDDEN_HEADER)
            for name in line[len(HIDDEN_HEADER):].split(",") if name.strip()]


def mark_hidden(text: str, hidden: Sequence[str]) -> str:
    """The configuration with its header naming exactly `hidden` (no line when none), on its
    header's last line."""
    lines = text.splitlines(keepends=True)
    end = _header(lines)
    head = [line for line in lines[:end] if not line.startswith(HIDDEN_HEADER)]
    if head and not head[-1].endswith("\n"):
        head[-1] += "\n"
    marked = [f"{HIDDEN_HEADER} {', '.join(hidden)}\n"] if hidden else []
    return "".join(head + marked + lines[end:])


def parse_hide(value: str | Sequence[str] | None) -> list[str]:
    """Hidden nodes given as `x,y` (a flag's value) or as a list (a plan's `hide:`)."""
    if value is None:
        return []
    items = value.split(",") if isinstance(value, str) else [str(item) for item in value]
    return [item.strip() for item in items if item.strip()]


def hide_in_text(text: str, hide: Sequence[str], source: str = "<config>") -> str:
    """The configuration with `hide` added to the hidden nodes its header names, checked together
    (`check_hidden`) before any work.

    Raises
    ------
    HiddenError
        Naming the source and each problem.
    """
    named = hidden_of_text(text)
    wanted = named + [name for name in hide if name not in named]
    if not wanted:
        return text
    graph = graph_from_text(text, source)
    try:
        chosen, _ = check_hidden(graph, wanted)
    except HiddenError as error:
        raise HiddenError([f"{source}: {problem}" for problem in error.problems]) from None
    return mark_hidden(text, chosen)


def observed_data(table: Any, hidden: Collection[str]) -> Any:
    """A data table without the columns of hidden nodes: a pyarrow Table or a pandas DataFrame,
    returned as the same kind. Every writer of data (brevanta-sweep, the bench's data stage,
    brevanta-inject's case folders, brevanta-export) passes its table through here."""
    if not hidden:
        return table
    left_out = set(hidden)
    if hasattr(table, "drop_columns"):
        return table.drop_columns([name for name in table.column_names if name in left_out])
    return table.drop(columns=[name for name in table.columns if name in left_out])


def read_hidden(path: str | os.PathLike[str]) -> tuple[list[str], list[str]]:
    """The observed and the hidden nodes of a truth file that `truth_json` wrote (or a true
    graph's JSON, whose nodes are all observed)."""
    data = json.loads(Path(path).read_text(encoding="utf-8"))
    hidden = [str(name) for name in data.get("hidden", [])]
    return [str(name) for name in data["nodes"] if str(name) not in hidden], hidden


def confounders(graph: TrueGraph, hidden: Collection[str]) -> list[str]:
    """The hidden nodes that are not another node's own noise (see `check_hidden`), in the
    graph's order: those that make the truth over the observed nodes more than a graph of them."""
    links, wanted = _Links.of(graph), set(hidden)
    return [node for node in graph.nodes if node in wanted and not links.is_noise(node)]


def without_noise(graph: TrueGraph, hidden: Collection[str]) -> TrueGraph:
    """The graph without the hidden nodes that are another node's own noise, and their links."""
    noise = set(hidden) - set(confounders(graph, hidden))
    return TrueGraph([node for node in graph.nodes if node not in noise],
                     [edge for edge in graph.edges if edge.parent not in noise])


def truth_json(graph: TrueGraph, hidden: Sequence[str]) -> dict[str, Any]:
    """The truth a writer puts beside its data: the true graph's JSON, and with hidden common
    causes also the nodes hidden and the truth over the observed ones (`ObservedTruth.to_json`).
    A hidden node's own noise leaves the graph over the others as it is, so it is left out."""
    latent = confounders(graph, hidden)
    graph = without_noise(graph, hidden)
    return observed_truth(graph, latent).to_json() if latent else graph.to_json()
