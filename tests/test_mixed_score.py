"""brevanta_tools.model.mixed_graph and mixed_score: graphs of LPCMCI's marks read from files and scored
against a DMAG or DPAG, checked by hand and against causal-learn's counts."""

import json

import numpy as np
import pytest

from brevanta_tools.model.hidden import observed_truth
from brevanta_tools.model.mixed_graph import MarkError, MixedGraph, graph_of_json, graph_of_marks, mirror, read_marks
from brevanta_tools.scoring.mixed_score import DEFAULT_TRUTH, score_marks

pytestmark = pytest.mark.tools

NODES = ("a", "b", "c")


def marks(*links: tuple[str, str, int, str], tau_max: int = 1) -> np.ndarray:
    """An array of marks from (x, y, lag, mark) links, each same-step link mirrored."""
    array = np.full((len(NODES), len(NODES), tau_max + 1), "", dtype="<U3")
    for x, y, lag, mark in links:
        array[NODES.index(x), NODES.index(y), lag] = mark
        if lag == 0:
            array[NODES.index(y), NODES.index(x), 0] = mirror(mark)
    return array


def pag(*links: tuple[str, str, int, str], tau_max: int = 1) -> MixedGraph:
    return MixedGraph(NODES, marks(*links, tau_max=tau_max))


# a o-> b <-> c at the same step, c at t-1 --> a at t.
TRUTH = pag(("a", "b", 0, "o->"), ("b", "c", 0, "<->"), ("c", "a", 1, "-->"))


@pytest.mark.parametrize("estimate, adjacency, arrowheads, tails, circles, shd", [
    pytest.param(TRUTH, (3, 0, 0), (4, 0, 0), (1, 0, 0), (1, 0, 0), 0, id="the truth itself"),
    pytest.param(pag(), (0, 0, 3), (0, 0, 4), (0, 0, 1), (0, 0, 1), 3, id="empty"),
    # b <-o a reads the same link from the other end.
    pytest.param(pag(("b", "a", 0, "<-o"), ("c", "b", 0, "<->"), ("c", "a", 1, "-->")), (3, 0, 0), (4, 0, 0),
                 (1, 0, 0), (1, 0, 0), 0, id="same links from the other end"),
    # Every end a circle: the arrowheads and the tail missed, one circle right and four wrong.
    pytest.param(pag(("a", "b", 0, "o-o"), ("b", "c", 0, "o-o"), ("c", "a", 1, "o-o")), (3, 0, 0), (0, 0, 4),
                 (0, 0, 1), (1, 5, 0), 3, id="all circles"),
    # A conflict is no arrowhead, tail or circle: it can only miss.
    pytest.param(pag(("a", "b", 0, "x->"), ("b", "c", 0, "<-x"), ("c", "a", 1, "x->")), (3, 0, 0), (3, 0, 1),
                 (0, 0, 1), (0, 0, 1), 3, id="conflicts"),
    # An extra lagged link a --> b and a missing b <-> c.
    pytest.param(pag(("a", "b", 0, "o->"), ("c", "a", 1, "-->"), ("a", "b", 1, "-->")), (2, 1, 1), (2, 1, 2),
                 (1, 1, 0), (1, 0, 0), 2, id="one extra, one missing"),
    # a --> b instead of a o-> b: a tail where the truth is open.
    pytest.param(pag(("a", "b", 0, "-->"), ("b", "c", 0, "<->"), ("c", "a", 1, "-->")), (3, 0, 0), (4, 0, 0),
                 (1, 1, 0), (0, 0, 1), 1, id="a tail too many"),
])
def test_scores_by_hand(estimate, adjacency, arrowheads, tails, circles, shd):
    result = score_marks(TRUTH, estimate)
    for name, expected in (("adjacency", adjacency), ("arrowheads", arrowheads), ("tails", tails),
                           ("circles", circles)):
        assert (result[name]["tp"], result[name]["fp"], result[name]["fn"]) == expected, name
    assert result["shd"] == shd
    tp, fp, fn = adjacency
    assert result["adjacency"]["f1"] == (2 * tp / (2 * tp + fp + fn) if tp + fp + fn else None)
    assert result["links"] == {"truth": 3, "estimate": int(sum(adjacency[:2]))}


def test_ratios_without_cases_are_null():
    result = score_marks(pag(), pag())
    assert result["adjacency"] == {"tp": 0, "fp": 0, "fn": 0, "precision": None, "recall": None, "f1": None}
    assert result["shd"] == 0


def test_the_default_truth_is_the_dpag():
    assert DEFAULT_TRUTH == "dpag"




def random_graph(rng: np.random.Generator, count: int, tau_max: int, ends: str) -> np.ndarray:
    """Random links with random end marks from `ends` (arrowheads written by position)."""
    array = np.full((count, count, tau_max + 1), "", dtype="<U3")
    for lag in range(tau_max + 1):
        for i in range(count):
            for j in range(count):
                if (lag == 0 and i >= j) or rng.random() > 0.3:
                    continue
                first, second = rng.choice(list(ends)), rng.choice(list(ends))
                array[i, j, lag] = ("<" if first == ">" else first) + "-" + second
                if lag == 0:
                    array[j, i, 0] = mirror(str(array[i, j, lag]))
    return array


def causal_learn_graph(array: np.ndarray, swap: dict[str, str]):
    """The causal-learn graph over the nodes (i, lag) with a link per entry; `swap` renames end marks."""
    from causallearn.graph.Edge import Edge
    from causallearn.graph.Endpoint import Endpoint
    from causallearn.graph.GeneralGraph import GeneralGraph
    from causallearn.graph.GraphNode import GraphNode

    count, _, window = array.shape
    nodes = {(i, lag): GraphNode(f"{i}@{lag}") for lag in range(window) for i in range(count)}
    graph = GeneralGraph(list(nodes.values()))
    endpoint = {">": Endpoint.ARROW, "-": Endpoint.TAIL, "o": Endpoint.CIRCLE}
    # causal-learn adds an edge with only these end marks first; the others are added the other way round.
    order = {"-": 0, "o": 1, ">": 2}
    for i, j, lag in np.argwhere(array != ""):
        if lag == 0 and i > j:
            continue
        mark = str(array[i, j, lag])
        ends = [(nodes[(i, lag)], swap.get(mark[0].replace("<", ">"), mark[0].replace("<", ">"))),
                (nodes[(j, 0)], swap.get(mark[2], mark[2]))]
        ends.sort(key=lambda end: order[end[1]])
        assert graph.add_edge(Edge(ends[0][0], ends[1][0], endpoint[ends[0][1]], endpoint[ends[1][1]])) is not False
    return graph


@pytest.mark.parametrize("seed", range(8))
def test_shd_and_end_mark_counts_agree_with_causal_learn(seed):
    pytest.importorskip("causallearn")
    from causallearn.graph.AdjacencyConfusion import AdjacencyConfusion
    from causallearn.graph.ArrowConfusion import ArrowConfusion
    from causallearn.graph.SHD import SHD

    rng = np.random.default_rng(seed)
    count, tau_max = int(rng.integers(2, 6)), int(rng.integers(0, 3))
    names = tuple(f"x{i}" for i in range(count))
    truth, estimate = (random_graph(rng, count, tau_max, ">-o") for _ in range(2))
    result = score_marks(MixedGraph(names, truth), MixedGraph(names, estimate))
    plain = causal_learn_graph(truth, {}), causal_learn_graph(estimate, {})
    assert result["shd"] == SHD(*plain).get_shd()
    adjacency = AdjacencyConfusion(*plain)
    assert (result["adjacency"]["tp"], result["adjacency"]["fp"], result["adjacency"]["fn"]) == (
        adjacency.get_adj_tp(), adjacency.get_adj_fp(), adjacency.get_adj_fn())
    # causal-learn counts arrowheads as Tetrad does; tails and circles are counted the same way once
    # they are renamed arrowheads.
    for name, mark in (("arrowheads", ">"), ("tails", "-"), ("circles", "o")):
        swap = {mark: ">", ">": mark}
        arrows = ArrowConfusion(causal_learn_graph(truth, swap), causal_learn_graph(estimate, swap))
        assert (result[name]["tp"], result[name]["fp"], result[name]["fn"]) == (
            arrows.get_arrows_tp(), arrows.get_arrows_fp(), arrows.get_arrows_fn()), name


def test_an_estimate_of_other_nodes_or_another_tau_max_is_refused():
    with pytest.raises(MarkError, match="the estimate's nodes a, c, b are not the truth's a, b, c"):
        score_marks(TRUTH, MixedGraph(("a", "c", "b"), marks()))
    with pytest.raises(MarkError, match="the estimate's tau_max 2 is not the truth's 1"):
        score_marks(TRUTH, pag(tau_max=2))


LPCMCI_MARKS = ("-->", "<--", "<->", "o->", "<-o", "o-o", "x-x", "x->", "<-x")


def every_mark() -> np.ndarray:
    """Each of LPCMCI's marks once at lag 0 (mirrored) and once at lag 1."""
    names = [f"x{i}" for i in range(len(LPCMCI_MARKS) + 1)]
    array = np.full((len(names), len(names), 2), "", dtype="<U3")
    for k, mark in enumerate(LPCMCI_MARKS):
        array[k, k + 1, 0], array[k + 1, k, 0] = mark, mirror(mark)
        array[k + 1, k, 1] = mark
    return array


def test_every_lpcmci_mark_is_read_from_npz_npy_and_json(tmp_path):
    array = every_mark()
    names = [f"x{i}" for i in range(array.shape[0])]
    np.savez(tmp_path / "results.npz", graph=array, var_names=np.array(names),
             p_matrix=np.zeros(array.shape), sepsets=np.array([{}], dtype=object))
    np.save(tmp_path / "graph.npy", array)
    expected = MixedGraph(tuple(names), array)
    (tmp_path / "graph.json").write_text(json.dumps(expected.to_json()))
    for name in ("results.npz", "graph.npy", "graph.json"):
        found = read_marks(tmp_path / name, names)
        assert found == expected, name
    assert read_marks(tmp_path / "results.npz") == expected  # its own var_names
    lag_zero = {edge.mark for edge in expected.edges() if edge.lag == 0}
    assert lag_zero == {"-->", "<->", "o->", "o-o", "x-x", "x->"}  # read from the end without '<'


def test_a_truth_document_is_read_by_kind(tmp_path):
    from brevanta_tools.model.graph import Edge, TrueGraph

    model = TrueGraph(["a", "b", "c", "d", "h"],
                      [Edge("a", "b", 0), Edge("h", "b", 0), Edge("h", "c", 0), Edge("d", "c", 0)])
    truth = observed_truth(model, ["h"], 1)
    path = tmp_path / "truth.json"
    path.write_text(json.dumps(truth.to_json()))
    for kind in ("dmag", "dpag"):
        assert read_marks(path, ["a", "b", "c", "d"], kind=kind) == getattr(truth, kind)
    with pytest.raises(MarkError, match="say which of its graphs to read: admg, dmag, dpag"):
        read_marks(path)


NAMES = ["x0", "x1", "x2", "x3"]


def linked(changes: dict[tuple[int, int, int], str] | None = None) -> np.ndarray:
    """x0 --> x1 at the same step, with the entries [i, j, lag] of `changes` set to their marks."""
    array = np.full((4, 4, 2), "", dtype="<U4")
    array[0, 1, 0], array[1, 0, 0] = "-->", "<--"
    for entry, mark in (changes or {}).items():
        array[entry] = mark
    return array


def edges(*items: dict) -> str:
    return json.dumps({"nodes": NAMES, "edges": list(items)})


@pytest.mark.parametrize("name, write, message", [
    ("unknown.npy", lambda path: np.save(path, linked({(0, 1, 1): "->"})),
     r"unknown.npy: graph\[0, 1, 1\] \(x0 at t-1, x1 at t\) holds the mark '->', not a mark"),
    ("long.npy", lambda path: np.save(path, linked({(0, 0, 1): "-->>"})),
     r"long.npy: graph\[0, 0, 1\] .* holds '-->>'"),
    ("unpaired.npy", lambda path: np.save(path, linked({(1, 0, 0): "<-o"})),
     r"unpaired.npy: graph\[0, 1, 0\] .* holds '-->' but graph\[1, 0, 0\] .* holds '<-o'; a same-step link"),
    ("self.npy", lambda path: np.save(path, linked({(2, 2, 0): "o-o"})),
     r"self.npy: graph\[2, 2, 0\] .* a node has no link to itself at the same step"),
    ("numbers.npz", lambda path: np.savez(path, graph=np.zeros((4, 4, 2))),
     r"numbers.npz: holds float64 values, not marks"),
    ("nothing.npz", lambda path: np.savez(path, val_matrix=np.zeros((4, 4, 2))),
     r"nothing.npz: no array 'graph' among val_matrix"),
    ("names.npz", lambda path: np.savez(path, graph=linked(), var_names=np.array(["x0", "x2", "x1", "x3"])),
     r"names.npz: its nodes x0, x2, x1, x3 are not x0, x1, x2, x3 \(another order\)"),
    ("missing.json", lambda path: None, "missing.json: cannot read: No such file or directory"),
    ("mark.json", lambda path: path.write_text(edges({"parent": "x0", "child": "x1", "lag": 0, "mark": "?->"})),
     r"mark.json: edge 0 \(x0, x1, lag 0\) has the mark '\?->', not a mark"),
    ("node.json", lambda path: path.write_text(edges({"parent": "q", "child": "x1", "lag": 0})),
     r"node.json: edge 0 names 'q', which is not among the nodes"),
    ("twice.json", lambda path: path.write_text(edges({"parent": "x0", "child": "x1", "lag": 0, "mark": "-->"},
                                                      {"parent": "x0", "child": "x1", "lag": 0, "mark": "o->"})),
     r"twice.json: edge 1 gives x0 and x1 at lag 0 the mark 'o->', another edge '-->'"),
    ("graph.csv", lambda path: path.write_text("x0,x1\n"),
     r"graph.csv: unknown kind of file; give a .npz, .npy or .json file"),
])
def test_unreadable_graphs_name_the_file_the_entry_and_the_mark(tmp_path, name, write, message):
    write(tmp_path / name)
    with pytest.raises(MarkError, match=message):
        read_marks(tmp_path / name, NAMES)


def test_a_graph_of_a_kind_holds_only_that_kinds_marks():
    with pytest.raises(MarkError, match="the mark 'o->', which a DMAG does not hold; its marks are -->, <--, <->"):
        graph_of_marks(marks(("a", "b", 1, "o->")), NODES, kind="dmag", source="<dmag>")
    with pytest.raises(MarkError, match="'\\+->', not a mark"):
        graph_of_marks(marks(("a", "b", 1, "+->")), NODES, source="<estimate>")
    assert graph_of_marks(marks(("a", "b", 1, "+->")), NODES, kind="admg").tolist() == marks(
        ("a", "b", 1, "+->")).tolist()


def test_the_true_graphs_edge_list_reads_as_directed_links():
    from brevanta_tools.bench.export import tigramite_graph
    from brevanta_tools.model.graph import Edge, TrueGraph

    model = TrueGraph(["a", "b", "c"], [Edge("a", "b", 0), Edge("c", "a", 2), Edge("b", "b", 1)])
    assert graph_of_json(model.to_json()).marks.tolist() == tigramite_graph(model).tolist()
    with pytest.raises(MarkError, match="edge 0 has unknown key 'weight'"):
        graph_of_json({"nodes": ["a", "b"], "edges": [{"parent": "a", "child": "b", "lag": 0, "weight": 2}]})


def test_json_round_trip_and_missing_kind():
    graph = MixedGraph(NODES, marks(("a", "b", 0, "<-o"), ("c", "c", 1, "o->")), "dpag", ("h",))
    data = graph.to_json()
    assert data == {"nodes": ["a", "b", "c"], "edges": [{"parent": "b", "child": "a", "lag": 0, "mark": "o->"},
                                                        {"parent": "c", "child": "c", "lag": 1, "mark": "o->"}],
                    "kind": "dpag", "tau_max": 1, "hidden": ["h"]}
    assert graph_of_json(json.loads(json.dumps(data))) == graph
    with pytest.raises(MarkError, match="holds no 'admg' graph"):
        graph_of_json({"dmag": [], "observed": []}, kind="admg")
