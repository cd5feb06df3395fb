"""The true graph: what each node's kernel reads, as an edge list, a boolean array and JSON."""

import gc
import pathlib
import re

import numpy as np
import pytest

from brevanta_tools.model.config import ConfigError
from brevanta_tools.model.graph import Edge, TrueGraph, graph_from_text, read_graph

def constant(name: str) -> str:
    return f"{name}: {{kernel: {{type: constant, value: 1}}, dependencies: }}\n"


def node(name: str, kernel: str, row: str = "") -> str:
    return f"{name}:\n  kernel: {kernel}\n  dependencies: {row}\n"


LINEAR = "{{type: linear, sample_domain: [0], lower_bound: 0, upper_bound: 9, terms: {terms}}}"
POISSON = "{{type: poisson, limit: {limit}, terms: {terms}}}"


@pytest.mark.parametrize(
    "text, edges",
    [
        pytest.param(
            constant("a") + constant("b") + node("c", LINEAR.format(terms="[{value: 1, variables: {0: [a], 2: [b, c]}}]")),
            [("a", "c", 0), ("b", "c", 2), ("c", "c", 2)],
            id="term-variables",
        ),
        pytest.param(
            constant("a") + constant("b") + constant("d")
            + node("c", "{type: binomial, dim: 3, terms: [{value: 1, indicators: ["
                        "{type: greater_than_variable, variable: {1: a}, threshold: {3: b}},"
                        "{type: equal_to, variable: {0: d, 5: a}, threshold: 2}]}]}"),
            [("a", "c", 1), ("b", "c", 3), ("d", "c", 0)],
            id="indicator-variables-and-thresholds",
        ),
        pytest.param(
            constant("a") + constant("b")
            + node("c", POISSON.format(limit="{value: 5, variables: {1: [b]}}", terms="[{variables: {0: [a]}}]")),
            [("a", "c", 0), ("b", "c", 1)],
            id="limit-variables",
        ),
        pytest.param(
            constant("a") + constant("b")
            + node("c", POISSON.format(limit="{value: 0, variables: {1: [b]}}", terms="[]"))
            + node("d", POISSON.format(limit="{variables: {1: [b]}}", terms="[]")),
            [],
            id="limit-without-capacity-reads-nothing",
        ),
        pytest.param(
            constant("a") + constant("b") + constant("q")
            + node("c", "{type: mixed, noise: 0, sample_domain: [1], mixed_probs: [1, 1], terms: [{variables: {0: [q]}}],"
                        " kernels: [" + LINEAR.format(terms="[{variables: {1: [a]}}]") + ", "
                        + POISSON.format(limit="{value: 3, variables: {2: [b]}}", terms="[{variables: {0: [a]}}]") + "]}"),
            [("a", "c", 1), ("a", "c", 0), ("b", "c", 2)],
            id="mixture-components-not-its-own-terms",
        ),
        pytest.param(
            constant("a")
            + node("b", "{type: constant, value: 1, terms: [{variables: {0: [a]}}]}")
            + node("c", "{type: uniform, sample_domain: [1], terms: [{variables: {0: [a]}}]}"),
            [],
            id="terms-never-evaluated",
        ),
        pytest.param(
            constant("a") + node("c", LINEAR.format(terms="[{variables: {0: [ghost, a], -1: [a]}}]")),
            [("a", "c", 0)],
            id="no-edges-to-names-that-are-no-nodes-or-later-steps",
        ),
        pytest.param(
            constant("a") + constant("b") + node("c", LINEAR.format(terms="[{variables: {1: [a], 01: [b], 0x2: [a]}}]")),
            [("b", "c", 1), ("a", "c", 2)],
            id="lag-written-twice-keeps-the-later-list",
        ),
        pytest.param(
            constant("a") + constant("b")
            + node("c", LINEAR.format(terms="[{variables: {0: [a]}}, {variables: {0: [a]}}]"))
            + node("c", LINEAR.format(terms="[{variables: {1: [b]}}]")),
            [("b", "c", 1)],
            id="repeated-node-keeps-the-last-kernel",
        ),
        pytest.param(
            constant("no") + constant("on") + constant("007") + constant("~")
            + node("x", LINEAR.format(terms="[{variables: {1: [no, on, 007, null]}}]")),
            [("no", "x", 1), ("on", "x", 1), ("007", "x", 1), ("null", "x", 1)],
            id="names-are-the-text",
        ),
    ],
)
def test_edges_are_what_the_kernel_reads(text, edges):
    assert graph_from_text(text).edges == [Edge(*edge) for edge in edges]


def test_nodes_in_file_order_once():
    text = constant("zeta") + constant("alpha") + constant("zeta") + constant("mid")
    assert graph_from_text(text).nodes == ["zeta", "alpha", "mid"]


def test_array_layout_is_parent_child_lag():
    graph = TrueGraph(["a", "b", "c"], [Edge("a", "b", 0), Edge("c", "b", 2), Edge("b", "b", 1)])
    array = graph.to_array()
    assert array.dtype == np.bool_ and array.shape == (3, 3, 3)
    assert sorted(zip(*np.nonzero(array))) == [(0, 1, 0), (1, 1, 1), (2, 1, 2)]
    assert graph.to_array(tau_max=4).shape == (3, 3, 5)
    assert graph.to_array(4)[:, :, :3].tolist() == array.tolist()
    with pytest.raises(ValueError, match="tau_max 1 is below the largest lag of an edge, 2"):
        graph.to_array(1)
    assert TrueGraph(["a"], []).to_array().shape == (1, 1, 1)
    assert TrueGraph([], []).to_array().shape == (0, 0, 1)


def test_json_form():
    graph = TrueGraph(["a", "b"], [Edge("a", "b", 1)])
    assert graph.to_json() == {"nodes": ["a", "b"], "edges": [{"parent": "a", "child": "b", "lag": 1}]}


@pytest.mark.parametrize(
    "text, line, message",
    [
        ("a: [1,\n", 2, "expected the node content"),
        ("a: 1\nb: *missing\n", 2, "found undefined alias 'missing'"),
        ("? [x]\n: {kernel: {type: constant, value: 1}, dependencies: }\n", 1, "a node name is a mapping or a sequence"),
    ],
    ids=["not-yaml", "undefined-alias", "name-sequence"],
)
def test_unreadable_text_names_source_and_line(text, line, message):
    with pytest.raises(ConfigError, match=f"^mine.yaml:{line}: .*{re.escape(message)}") as raised:
        graph_from_text(text, "mine.yaml")
    assert raised.value.line == line


def test_read_graph_takes_paths(config):
    text = constant("a") + node("b", LINEAR.format(terms="[{variables: {0: [a]}}]"), "{0: [a]}")
    path = config(text)
    assert read_graph(path) == read_graph(pathlib.Path(path)) == graph_from_text(text)


@pytest.mark.parametrize("text", ["a:\n  kernel: {type: constant, value: 1}\n", "a: [\n"], ids=["read", "refused"])
@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
def test_reading_a_graph_leaves_the_cycle_collector_as_it_found_it(text, enabled):
    # The collector is paused while the tree is made: a user's own setting must survive.
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            graph_from_text(text)
        except ConfigError:
            pass
        assert gc.isenabled() == enabled
    finally:
        gc.enable()
