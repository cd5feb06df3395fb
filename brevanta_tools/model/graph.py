"""The true graph of a configuration: which node values each node's kernel actually reads.

A kernel's reads, not its `dependencies` row, decide what a simulated value depends on:
the variables of the terms of linear, Poisson and binomial kernels (and of a mixed kernel's
components), the variables and variable thresholds of their indicators, and the variables
of a Poisson `limit` with a `value` above 0. Constant, uniform and mixed kernels read their
own `terms` but never evaluate them, so those are no edges. Only reads of nodes at lags of 0
or more are edges: a name that is no node, or a later time step, is never there to be read.
"""

import os
from dataclasses import dataclass, field
from typing import NamedTuple

import numpy as np
from ruamel.yaml.nodes import Node, ScalarNode

from brevanta_tools.model.clock import clock_names
from brevanta_tools.model.config import (
    CONSTRUCTED_TAGS, NULL_TAG, collector_paused, compose, constructed, entries, get, items, loader_int, node_sections,
    read_text, text_of,
)

__all__ = ["ConfigNode", "Edge", "Listed", "Read", "TrueGraph", "graph_from_text", "graph_of", "kernel_reads",
           "model_nodes", "read_graph"]

# Kernel types whose own terms are evaluated, and the component types a mixed kernel accepts.
PREDICTOR_TYPES = {"linear", "poisson", "binomial"}
COMPONENT_TYPES = {"linear", "poisson"}


class Edge(NamedTuple):
    """`parent`'s value at time step t - `lag` is read to draw `child` at time step t."""

    parent: str
    child: str
    lag: int


@dataclass(frozen=True)
class Read:
    """One value a kernel reads: node `name` at `lag`, written at `node`, under key path `where`.
    A term's factor without a value is left out; any other read without a value fails the draw."""

    name: str
    lag: int
    node: Node
    where: str
    needed: bool


@dataclass(frozen=True)
class Listed:
    """One parent of a dependency row: `name` listed under `lag`, written at `node`."""

    name: str
    lag: int
    node: Node


@dataclass
class ConfigNode:
    """A node as the loader builds it from every section of its name: the first section
    names it, the last section's kernel wins, and each row entry replaces the list of its lag."""

    name: str
    key: Node
    kernel: Node | None = None
    row: dict[int, list[Listed]] = field(default_factory=dict)

    def listed(self) -> list[Listed]:
        """The parents the dependencies row lists, by increasing lag, in the row's order."""
        return [parent for lag in sorted(self.row) for parent in self.row[lag]]


def model_nodes(root: Node | None, source: str = "<config>") -> list[ConfigNode]:
    """The configuration's nodes in file order, each name once, merged as the loader merges them."""
    nodes: dict[str, ConfigNode] = {}
    for section in node_sections(root, source):
        node = nodes.setdefault(section.name, ConfigNode(section.name, section.key))
        node.kernel = get(section.section, "kernel")
        row = entries(get(section.section, "dependencies"))
        if not row:
            # A null, empty or scalar row empties the row of an earlier section too.
            node.row.clear()
        for entry in row:
            lag = loader_int(entry.key)
            if lag is not None:
                node.row[lag] = [Listed(text_of(item) or "", lag, item) for item in items(entry.value)
                                 if text_of(item) is not None]
    return list(nodes.values())


def kernel_reads(kernel: Node | None) -> list[Read]:
    """Every node value that a kernel section reads when it draws, in file order."""
    kind = text_of(get(kernel, "type"))
    if kind == "mixed":
        return [
            read
            for index, component in enumerate(items(get(kernel, "kernels")))
            if (text_of(get(component, "type")) or "") in COMPONENT_TYPES
            for read in _predictor_reads(component, f"kernels[{index}].")
        ]
    return _predictor_reads(kernel, "") if kind in PREDICTOR_TYPES else []


def _predictor_reads(kernel: Node | None, prefix: str) -> list[Read]:
    reads = [
        read
        for index, term in enumerate(items(get(kernel, "terms")))
        for read in _term_reads(term, f"{prefix}terms[{index}]")
    ]
    limit = get(kernel, "limit")
    if text_of(get(kernel, "type")) == "poisson" and (_number(get(limit, "value")) or 0.0) > 0.0:
        # Only a positive capacity is a cap; the occupied amount is read only then.
        reads += _variables_reads(get(limit, "variables"), f"{prefix}limit.variables", needed=True)
    return reads


def _term_reads(term: Node, where: str) -> list[Read]:
    reads = []
    for index, indicator in enumerate(items(get(term, "indicators"))):
        reads += _reference_reads(get(indicator, "variable"), f"{where}.indicators[{index}].variable")
        if text_of(get(indicator, "type")) == "greater_than_variable":
            reads += _reference_reads(get(indicator, "threshold"), f"{where}.indicators[{index}].threshold")
    return reads + _variables_reads(get(term, "variables"), f"{where}.variables", needed=False)


def _variables_reads(variables: Node | None, where: str, needed: bool) -> list[Read]:
    by_lag: dict[int, list[Node]] = {}
    for entry in entries(variables):
        lag = loader_int(entry.key)
        if lag is not None:
            # A lag written twice (1 and 01) keeps the later list, as the loader does.
            by_lag[lag] = items(entry.value)
    return [
        Read(name, lag, item, where, needed)
        for lag, names in by_lag.items()
        for item in names
        if (name := text_of(item)) is not None
    ]


def _reference_reads(reference: Node | None, where: str) -> list[Read]:
    # Only the first entry of a {lag: node} reference is read.
    first = entries(reference)[:1]
    if not first or (lag := loader_int(first[0].key)) is None or (name := text_of(first[0].value)) is None:
        return []
    return [Read(name, lag, first[0].value, where, needed=True)]


def _number(node: Node | None) -> float | None:
    """A scalar as a number (a quoted number too, as the loader converts text); else None."""
    if not isinstance(node, ScalarNode) or node.tag == NULL_TAG:
        return None
    if node.tag in CONSTRUCTED_TAGS:
        value = constructed(node)
        return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None
    try:
        return float(node.value)
    except ValueError:
        return None


@dataclass(frozen=True)
class TrueGraph:
    """The nodes in file order and the edges, each (parent, child, lag) once, in file order."""

    nodes: list[str]
    edges: list[Edge]

    def to_array(self, tau_max: int | None = None) -> np.ndarray:
        """The graph as booleans a[i, j, lag], True when nodes[i] is a parent of nodes[j] at
        that lag (tigramite's layout). `tau_max` defaults to the largest lag of an edge."""
        largest = max((edge.lag for edge in self.edges), default=0)
        tau_max = largest if tau_max is None else tau_max
        if tau_max < largest:
            raise ValueError(f"tau_max {tau_max} is below the largest lag of an edge, {largest}")
        index = {name: i for i, name in enumerate(self.nodes)}
        array = np.zeros((len(self.nodes), len(self.nodes), tau_max + 1), dtype=bool)
        for parent, child, lag in self.edges:
            array[index[parent], index[child], lag] = True
        return array

    def to_json(self) -> dict[str, object]:
        """The graph as ``brevanta-check --graph`` prints it.

        Returns
        -------
        dict
            ``{"nodes": [...], "edges": [{"parent": P, "child": C, "lag": L}, ...]}``.
        """
        return {"nodes": list(self.nodes), "edges": [edge._asdict() for edge in self.edges]}


def graph_from_text(text: str, name: str = "<config>") -> TrueGraph:
    """The true graph of a configuration's text. ConfigError (a ValueError) names the
    source and line when the text is not a YAML document the loader could read. The injector's
    clock (brevanta_tools.model.clock) is no node of the model: it and its reads are left out."""
    with collector_paused():
        return graph_of(compose(text, name), name)


def graph_of(root: Node | None, name: str = "<config>") -> TrueGraph:
    """The true graph of a composed configuration (see graph_from_text); ConfigError names
    `name` and the line of what the loader could not read."""
    clock = clock_names(node_sections(root, name))
    nodes = [node for node in model_nodes(root, name) if node.name not in clock]
    names = {node.name for node in nodes}
    edges: dict[Edge, None] = {}
    for node in nodes:
        for read in kernel_reads(node.kernel):
            if read.name in names and read.lag >= 0:
                edges[Edge(read.name, node.name, read.lag)] = None
    return TrueGraph([node.name for node in nodes], list(edges))


def read_graph(source: str | os.PathLike[str]) -> TrueGraph:
    """The true graph of a configuration file (see graph_from_text).

    Examples
    --------
    >>> graph = read_graph("examples/rain_wet.yaml")
    >>> graph.nodes, graph.edges
    (['rain', 'wet'], [Edge(parent='rain', child='wet', lag=0)])
    >>> graph.to_array(tau_max=1)[0, 1]  # rain -> wet at lags 0 and 1
    array([ True, False])
    """
    return graph_from_text(read_text(source), os.fspath(source))
