"""brevanta_tools.scoring.score: estimates read into one form, scored under named conventions."""

import json
import os
import pathlib
import subprocess
import sys
import tomllib

import numpy as np
import pytest

from brevanta_tools.model.graph import Edge, TrueGraph, read_graph
from brevanta_tools.scoring.score import (
    CONVENTIONS, DEFAULT_CONVENTION, Estimate, Link, ScoreInputError, main, ranking_metrics, read_estimate, read_truth,
    score, score_ranking, to_estimate,
)
from helpers import LAGGED_AND_SAME_STEP, run_python_blocks, site_page

pytestmark = pytest.mark.tools

ROOT = pathlib.Path(__file__).resolve().parent.parent

NODES = ["a", "b", "c", "d"]
CHAIN = TrueGraph(["0", "1", "2", "3"], [Edge("0", "1", 0), Edge("1", "2", 0), Edge("2", "3", 0)])
# a -> b at the same step, c -> d one step back, b -> b (its own past) and a -> c two steps back.
MIXED = TrueGraph(NODES, [Edge("a", "b", 0), Edge("c", "d", 1), Edge("b", "b", 1), Edge("a", "c", 2)])



def estimate(truth: TrueGraph, *links: tuple, tau_max: int | None = None) -> Estimate:
    return Estimate(truth.nodes, links, tau_max)


def counts(block: dict) -> tuple[int, int, int]:
    return block["tp"], block["fp"], block["fn"]


# (truth, estimate links, estimate tau, include_self,
#  adjacency (tp, fp, fn), orientation (tp, fp, fn), SHD under causal-learn)
CASES = {
    "empty truth, empty estimate": (TrueGraph(NODES, []), [], None, True, (0, 0, 0), (0, 0, 0), 0),
    "empty truth": (TrueGraph(NODES, []), [("a", "b", 0), ("c", "d", 1, "-->")], None, True,
                    (0, 2, 0), (0, 2, 0), 2),
    "empty estimate": (MIXED, [], None, True, (0, 0, 4), (0, 0, 4), 4),
    "all correct": (MIXED, [("a", "b", 0), ("c", "d", 1), ("b", "b", 1), ("a", "c", 2)], None, True,
                    (4, 0, 0), (4, 0, 0), 0),
    # A reversed same-step link is adjacent but wrongly oriented; a reversed lagged link is another link.
    "all reversed": (MIXED, [("b", "a", 0), ("d", "c", 1), ("b", "b", 1), ("c", "a", 2)], None, True,
                     (2, 2, 2), (1, 3, 3), 5),
    "unoriented": (MIXED, [("a", "b", 0, "o-o"), ("c", "d", 1), ("b", "b", 1), ("a", "c", 2)], None, True,
                   (4, 0, 0), (3, 0, 1), 1),
    "conflicting": (MIXED, [("b", "a", 0, "x-x"), ("c", "d", 1), ("b", "b", 1), ("a", "c", 2)], None, True,
                    (4, 0, 0), (3, 0, 1), 1),
    "both ways read as conflicting": (MIXED, [("a", "b", 0), ("b", "a", 0), ("c", "d", 1), ("b", "b", 1),
                                              ("a", "c", 2)], None, True, (4, 0, 0), (3, 0, 1), 1),
    "extra unoriented": (MIXED, [("c", "d", 0, "o-o"), ("a", "b", 0), ("c", "d", 1), ("b", "b", 1), ("a", "c", 2)],
                         None, True, (4, 1, 0), (4, 0, 0), 1),
    "self-links counted": (MIXED, [("a", "b", 0), ("c", "d", 1), ("a", "a", 1), ("a", "c", 2)], None, True,
                           (3, 1, 1), (3, 1, 1), 2),
    "self-links left out": (MIXED, [("a", "b", 0), ("c", "d", 1), ("a", "a", 1), ("a", "c", 2)], None, False,
                            (3, 0, 0), (3, 0, 0), 0),
    "lags beyond the truth's": (MIXED, [("a", "b", 0), ("c", "d", 1), ("b", "b", 1), ("a", "c", 2), ("a", "d", 4)],
                                None, True, (4, 1, 0), (4, 1, 0), 1),
    "truth beyond the estimate's tau": (MIXED, [("a", "b", 0), ("c", "d", 1), ("b", "b", 1)], 1, True,
                                        (3, 0, 1), (3, 0, 1), 1),
}


@pytest.mark.parametrize("truth, links, tau, include_self, adjacency, orientation, shd", CASES.values(),
                         ids=CASES.keys())
def test_hand_checked_cases(truth, links, tau, include_self, adjacency, orientation, shd):
    result = score(truth, estimate(truth, *links, tau_max=tau), include_self=include_self)
    assert result["convention"] == DEFAULT_CONVENTION == "causal-learn"
    assert counts(result["adjacency"]) == adjacency
    assert counts(result["orientation"]) == orientation
    assert result["shd"] == shd
    assert sum(entry["shd"] for entry in result["per_lag"]) == shd
    assert [entry["lag"] for entry in result["per_lag"]] == list(range(len(result["per_lag"])))
    tp, fp, fn = adjacency
    assert result["adjacency"]["precision"] == (tp / (tp + fp) if tp + fp else None)
    assert result["adjacency"]["recall"] == (tp / (tp + fn) if tp + fn else None)
    assert result["adjacency"]["f1"] == (2 * tp / (2 * tp + fp + fn) if tp + fp + fn else None)
    json.dumps(result, allow_nan=False)


def test_per_lag_self_links_and_what_lies_beyond_tau():
    links = [("b", "a", 0), ("c", "d", 1), ("a", "a", 1), ("a", "d", 1)]
    result = score(MIXED, estimate(MIXED, *links))
    assert result["tau_max"] == 1 and result["true_beyond_tau"] == 1
    by_lag = {entry["lag"]: entry for entry in result["per_lag"]}
    assert counts(by_lag[0]["adjacency"]) == (1, 0, 0) and counts(by_lag[0]["orientation"]) == (0, 1, 1)
    assert counts(by_lag[1]["adjacency"]) == counts(by_lag[1]["orientation"]) == (1, 2, 1)
    assert counts(by_lag[2]["adjacency"]) == (0, 0, 1)
    assert counts(result["self_links"]) == (0, 1, 1)
    summary = result["summary"]
    # Summary pairs: a-b (reversed) and c-d found, a-d extra, a-c missed; then the self-links,
    # counted in too: a->a extra, b->b missed.
    assert counts(summary["adjacency"]) == (2 + 0, 1 + 1, 1 + 1)
    assert counts(summary["self_links"]) == (0, 1, 1)
    assert summary["shd"] == 1 + 1 + 1 + 2


def test_summary_of_feedback_over_lags():
    # a and b drive each other one step back: the summary pair is linked both ways.
    truth = TrueGraph(["a", "b"], [Edge("a", "b", 1), Edge("b", "a", 1)])
    result = score(truth, estimate(truth, ("a", "b", 1), ("b", "a", 0)), convention="causal-learn")
    assert counts(result["summary"]["adjacency"]) == (1, 0, 0)
    assert counts(result["summary"]["orientation"]) == (2, 0, 0)
    assert result["summary"]["shd"] == 0
    # Only one way found: the pair's end marks differ.
    result = score(truth, estimate(truth, ("a", "b", 1)))
    assert counts(result["summary"]["orientation"]) == (1, 0, 1) and result["summary"]["shd"] == 1



def test_a_truth_whose_nodes_read_each_other_within_a_step_is_scored_as_a_pair_both_ways():
    # The truth on the coarse grid of an aggregation: a and b read each other within one step.
    truth = TrueGraph(["a", "b", "c"], [Edge("a", "b", 0), Edge("b", "a", 0), Edge("b", "c", 1)])
    result = score(truth, estimate(truth, ("a", "b", 0), ("b", "c", 1)), convention="causal-learn")
    assert counts(result["adjacency"]) == (2, 0, 0)
    assert counts(result["orientation"]) == (2, 0, 1) and result["shd"] == 1  # b -> a is missed

# The true chain 0 -> 1 -> 2 -> 3 and SHD per convention (gcastle, causal-learn, cdt, tigramite).
GOLDEN = {
    "only 1 -> 0": ([("1", "0", 0)], (3, 3, 4, 6)),
    "0 - 1 unoriented, the rest right": ([("0", "1", 0, "o-o"), ("1", "2", 0), ("2", "3", 0)], (0, 1, 1, 2)),
    "0 x 1 conflicting, the rest right": ([("0", "1", 0, "x-x"), ("1", "2", 0), ("2", "3", 0)], (0, 1, 1, 2)),
    "all right": ([("0", "1", 0), ("1", "2", 0), ("2", "3", 0)], (0, 0, 0, 0)),
    "one reversed": ([("1", "0", 0), ("1", "2", 0), ("2", "3", 0)], (1, 1, 2, 2)),
    "one missing": ([("0", "1", 0), ("1", "2", 0)], (1, 1, 1, 2)),
    "one extra": ([("0", "1", 0), ("1", "2", 0), ("2", "3", 0), ("0", "3", 0)], (1, 1, 1, 2)),
    # cdt fills both entries of an unoriented link, so an extra one differs twice.
    "one extra unoriented": ([("0", "1", 0), ("1", "2", 0), ("2", "3", 0), ("0", "3", 0, "o-o")], (1, 1, 2, 2)),
    "empty": ([], (3, 3, 3, 6)),
    # A lagged link is a link of its own whichever the convention.
    "a lagged extra": ([("0", "1", 0), ("1", "2", 0), ("2", "3", 0), ("3", "0", 1)], (1, 1, 1, 1)),
}


@pytest.mark.parametrize("links, expected", GOLDEN.values(), ids=GOLDEN.keys())
def test_each_convention_golden_shd(links, expected):
    assert CONVENTIONS == ("gcastle", "causal-learn", "cdt", "tigramite")
    found = tuple(score(CHAIN, estimate(CHAIN, *links, tau_max=1), convention=name)["shd"] for name in CONVENTIONS)
    assert found == expected


@pytest.mark.parametrize("convention, tpr, fdr", [("gcastle", 1.0, 0.0), ("causal-learn", 2 / 3, 0.0)])
def test_gcastle_counts_an_unoriented_true_adjacency_once_in_its_tpr(convention, tpr, fdr):
    # gCastle's documented TPR is TP / true edges with an unoriented edge on the skeleton one TP.
    links = [("0", "1", 0, "o-o"), ("1", "2", 0), ("2", "3", 0)]
    orientation = score(CHAIN, estimate(CHAIN, *links), convention=convention)["orientation"]
    assert orientation["recall"] == pytest.approx(tpr)
    assert 1 - orientation["precision"] == pytest.approx(fdr)


def test_gcastle_counts_reversal_and_extra_unoriented_in_its_fdr():
    links = [("1", "0", 0), ("1", "2", 0), ("0", "3", 0, "o-o")]
    orientation = score(CHAIN, estimate(CHAIN, *links), convention="gcastle")["orientation"]
    assert counts(orientation) == (1, 2, 2)


@pytest.mark.parametrize("convention, reversal, unoriented, shd", [
    ("causal-learn", 2, None, 1 * 2 + 1), ("gcastle", None, "mismatch", 1 + 1), ("cdt", 1, "match", 1 + 0),
    ("tigramite", 1, None, 1 + 2),
])
def test_reversal_and_unoriented_change_a_preset(convention, reversal, unoriented, shd):
    links = [("1", "0", 0), ("1", "2", 0, "o-o"), ("2", "3", 0)]
    result = score(CHAIN, estimate(CHAIN, *links), convention=convention, reversal=reversal, unoriented=unoriented)
    assert result["shd"] == shd
    assert result["reversal"] == (reversal or (2 if convention in ("cdt", "tigramite") else 1))


def test_tigramite_counts_the_entries_of_its_own_marks():
    # The SHD under tigramite's convention is the number of entries that differ between the two
    # graphs of marks as tigramite writes them.
    truth = TrueGraph(NODES, [Edge("a", "b", 0), Edge("b", "c", 0), Edge("c", "c", 1), Edge("a", "d", 1)])
    marks = np.full((4, 4, 2), "", dtype="<U3")
    marks[1, 0, 0], marks[0, 1, 0] = "-->", "<--"   # reversed
    marks[1, 2, 0] = marks[2, 1, 0] = "o-o"          # unoriented
    marks[2, 3, 0] = marks[3, 2, 0] = "x-x"          # extra
    marks[2, 2, 1] = "-->"
    marks[3, 0, 1] = "-->"                           # lagged, reversed
    true_marks = np.full((4, 4, 2), "", dtype="<U3")
    true_marks[0, 1, 0], true_marks[1, 0, 0] = "-->", "<--"
    true_marks[1, 2, 0], true_marks[2, 1, 0] = "-->", "<--"
    true_marks[2, 2, 1] = true_marks[0, 3, 1] = "-->"
    result = score(truth, to_estimate({"graph": marks}, truth), convention="tigramite")
    assert result["shd"] == int((marks != true_marks).sum()) == 8


def random_same_step(seed: int, count: int = 7):
    """A random true DAG over same-step links and a random estimate of it, as matrices: the truth's
    B[i, j] for i -> j, the estimate's directed D and symmetric unoriented U."""
    rng = np.random.default_rng(seed)
    truth = np.triu(rng.random((count, count)) < 0.35, 1)
    order = rng.permutation(count)
    truth = truth[np.ix_(order, order)]
    kind = np.triu(rng.integers(0, 6, size=(count, count)), 1)
    directed = (kind == 1) | ((kind == 2).T)
    unoriented = (kind == 3) | (kind == 3).T
    return truth, directed, unoriented


def peer_numbers(convention: str, truth: np.ndarray, directed: np.ndarray, unoriented: np.ndarray) -> dict:
    """Each peer's SHD as the peer computes it on matrices (and gCastle's documented TPR and FDR)."""
    if convention == "cdt":
        return {"shd": int(np.abs(truth.astype(int) - (directed | unoriented)).sum())}
    if convention == "tigramite":
        def marks(forward, both_ways):
            graph = np.full(forward.shape, "", dtype="<U3")
            graph[forward], graph[forward.T] = "-->", "<--"
            graph[both_ways] = "o-o"
            return graph
        return {"shd": int((marks(truth, np.zeros_like(truth)) != marks(directed, unoriented)).sum())}
    estimate = directed.astype(int) - np.tril(unoriented).astype(int)   # -1 once per undirected edge
    true = truth.astype(int)
    pred_und, pred = np.flatnonzero(estimate == -1), np.flatnonzero(estimate == 1)
    cond, cond_reversed = np.flatnonzero(true), np.flatnonzero(true.T)
    skeleton = np.concatenate([cond, cond_reversed])
    true_pos = len(np.intersect1d(pred, cond)) + len(np.intersect1d(pred_und, skeleton))
    false_pos = len(np.setdiff1d(pred, skeleton)) + len(np.setdiff1d(pred_und, skeleton))
    reverse = len(np.intersect1d(np.setdiff1d(pred, cond), cond_reversed))
    pred_lower = np.flatnonzero(np.tril(estimate + estimate.T))
    cond_lower = np.flatnonzero(np.tril(true + true.T))
    shd = len(np.setdiff1d(pred_lower, cond_lower)) + len(np.setdiff1d(cond_lower, pred_lower)) + reverse
    predicted = len(pred) + len(pred_und)
    return {"shd": shd, "tpr": true_pos / len(cond) if len(cond) else None,
            "fdr": (reverse + false_pos) / predicted if predicted else None}


@pytest.mark.parametrize("convention", ["gcastle", "cdt", "tigramite"])
@pytest.mark.parametrize("seed", range(5))
def test_each_preset_agrees_with_its_peer_on_matrices(convention, seed):
    truth, directed, unoriented = random_same_step(seed)
    names = [f"x{i}" for i in range(len(truth))]
    links = [(names[i], names[j], 0) for i, j in zip(*np.nonzero(directed))] + [
        (names[i], names[j], 0, "o-o") for i, j in zip(*np.nonzero(np.triu(unoriented)))]
    true_graph = TrueGraph(names, [Edge(names[i], names[j], 0) for i, j in zip(*np.nonzero(truth))])
    result = score(true_graph, Estimate(names, links), convention=convention)
    peer = peer_numbers(convention, truth, directed, unoriented)
    assert result["shd"] == peer["shd"]
    if convention == "gcastle":
        orientation = result["orientation"]
        assert orientation["recall"] == pytest.approx(peer["tpr"])
        assert (None if orientation["precision"] is None else 1 - orientation["precision"]) == pytest.approx(
            peer["fdr"])


def causal_learn_graph(names, pairs):
    from causallearn.graph.Edge import Edge as ClEdge
    from causallearn.graph.Endpoint import Endpoint
    from causallearn.graph.GeneralGraph import GeneralGraph
    from causallearn.graph.GraphNode import GraphNode

    nodes = [GraphNode(name) for name in names]
    graph = GeneralGraph(nodes)
    for parent, child, mark in pairs:
        i, j = names.index(parent), names.index(child)
        if mark == "-->":
            graph.add_directed_edge(nodes[i], nodes[j])
        else:
            graph.add_edge(ClEdge(nodes[i], nodes[j], Endpoint.CIRCLE, Endpoint.CIRCLE))
    return graph


@pytest.mark.parametrize("seed", range(6))
def test_same_step_counts_agree_with_causal_learn(seed):
    pytest.importorskip("causallearn")
    from causallearn.graph.AdjacencyConfusion import AdjacencyConfusion
    from causallearn.graph.ArrowConfusion import ArrowConfusion
    from causallearn.graph.SHD import SHD

    rng = np.random.default_rng(seed)
    names = [f"x{i}" for i in range(7)]
    true_pairs, est_pairs = [], []
    for i in range(len(names)):
        for j in range(i + 1, len(names)):
            if rng.random() < 0.35:
                true_pairs.append((names[i], names[j], "-->"))
            kind = rng.integers(6)
            if kind < 3:
                est_pairs.append(((names[i], names[j]) if kind != 1 else (names[j], names[i])) + (
                    "-->" if kind < 2 else "o-o",))
    truth = TrueGraph(names, [Edge(parent, child, 0) for parent, child, _ in true_pairs])
    result = score(truth, Estimate(names, [(parent, child, 0, mark) for parent, child, mark in est_pairs]),
                   convention="causal-learn")
    cl_truth, cl_estimate = causal_learn_graph(names, true_pairs), causal_learn_graph(names, est_pairs)
    adjacency = AdjacencyConfusion(cl_truth, cl_estimate)
    arrows = ArrowConfusion(cl_truth, cl_estimate)
    assert result["shd"] == SHD(cl_truth, cl_estimate).get_shd()
    assert counts(result["adjacency"]) == (adjacency.get_adj_tp(), adjacency.get_adj_fp(), adjacency.get_adj_fn())
    assert counts(result["orientation"]) == (arrows.get_arrows_tp(), arrows.get_arrows_fp(), arrows.get_arrows_fn())


def test_auroc_and_average_precision_by_hand():
    # Two nodes, tau 1: candidates are the pair {a, b} at lag 0 (the larger of its two scores) and
    # the four lagged links. True: a -> b at lag 0 and a -> a at lag 1.
    truth = TrueGraph(["a", "b"], [Edge("a", "b", 0), Edge("a", "a", 1)])
    weights = np.zeros((2, 2, 2))
    weights[1, 0, 0] = -0.9                   # the pair {a, b}: 0.9, true
    weights[0, 0, 1] = 0.5                    # a -> a: 0.5, true
    weights[0, 1, 1], weights[1, 0, 1], weights[1, 1, 1] = 0.7, 0.5, 0.1
    result = score(truth, to_estimate(weights, truth))
    assert result["candidates"] == {"count": 5, "positives": 2, "negatives": 3}
    # 0.9 outscores the three false ones, 0.5 one of them and ties another: (3 + 1.5) / 6.
    assert result["auroc"] == pytest.approx(0.75)
    # Precision 1 at recall 1/2, then 2/4 at recall 1 (the tie enters whole).
    assert result["average_precision"] == pytest.approx(0.5 * 1 + 0.5 * 0.5)
    assert result["at_alpha"] is None


@pytest.mark.parametrize("seed", range(4))
def test_ranking_metrics_agree_with_scikit_learn(seed):
    metrics = pytest.importorskip("sklearn.metrics")
    rng = np.random.default_rng(seed)
    scores = rng.integers(0, 12, size=300).astype(float)   # many ties
    labels = rng.random(300) < 0.2
    found = ranking_metrics(scores, labels)
    assert found["auroc"] == pytest.approx(metrics.roc_auc_score(labels, scores))
    assert found["average_precision"] == pytest.approx(metrics.average_precision_score(labels, scores))


@pytest.mark.parametrize("labels, expected", [
    ([False, False], {"auroc": None, "average_precision": None}),
    ([True, True], {"auroc": None, "average_precision": 1.0}),
    ([], {"auroc": None, "average_precision": None}),
])
def test_undefined_ranking_metrics_are_null(labels, expected):
    assert ranking_metrics(np.arange(len(labels), dtype=float), np.array(labels, dtype=bool)) == expected


def test_tpr_and_fpr_at_alpha_from_p_values():
    truth = TrueGraph(["a", "b"], [Edge("a", "b", 0), Edge("a", "a", 1)])
    p_matrix = np.ones((2, 2, 2))
    p_matrix[0, 1, 0] = p_matrix[1, 0, 0] = 0.01     # true pair, found
    p_matrix[0, 0, 1] = 0.2                          # true, not found at 0.05
    p_matrix[1, 0, 1] = 0.04                         # false, found
    graph = np.full((2, 2, 2), "", dtype="<U3")
    graph[0, 1, 0], graph[1, 0, 0] = "-->", "<--"
    result = score(truth, to_estimate({"graph": graph, "p_matrix": p_matrix}, truth), alpha=0.05)
    assert result["score_source"] == "p_matrix"
    assert result["at_alpha"] == {"alpha": 0.05, "tp": 1, "fp": 1, "fn": 1, "tn": 2, "tpr": 0.5, "fpr": 1 / 3}
    # Scores 1 - p: the true 0.99 and 0.8 against the false 0.96, 0 and 0.
    assert result["auroc"] == pytest.approx((3 + 2) / 6)


def test_no_candidate_scores_means_no_threshold_free_keys():
    assert "auroc" not in score(CHAIN, estimate(CHAIN, ("0", "1", 0)))


# (rankings, roots, AC@1..5, Avg@5, ranks of each case's roots)
RANKINGS = {
    "first": ([["a", "b", "c", "d", "e", "f"]], [{"a"}], [1, 1, 1, 1, 1], 1.0, [{"a": 1}]),
    "third": ([["a", "b", "c", "d", "e", "f"]], [{"c"}], [0, 0, 1, 1, 1], 0.6, [{"c": 3}]),
    "two roots, out of min(k, 2)": ([["a", "b", "c", "d"]], [{"b", "d"}], [0, 0.5, 0.5, 1, 1], 0.6,
                                    [{"b": 2, "d": 4}]),
    # A tie counts every order of it as equally likely.
    "tied with a root": ([["a", {"b", "c"}, "d"]], [{"c", "d"}], [0, 0.25, 0.5, 1, 1], 0.55, [{"c": 2.5, "d": 4}]),
    "all tied": ([[{"a", "b", "c", "d"}]], [{"a"}], [0.25, 0.5, 0.75, 1, 1], 0.7, [{"a": 2.5}]),
    "root left out": ([["a", "b"]], [{"z"}], [0, 0, 0, 0, 0], 0.0, [{"z": None}]),
    "many cases, one without roots": ([["a", "b"], ["b", "a"], ["a"]], [{"a"}, {"a"}, set()],
                                      [0.5, 1, 1, 1, 1], 0.9, [{"a": 1}, {"a": 2}, {}]),
}


@pytest.mark.parametrize("rankings, roots, ac, average, ranks", RANKINGS.values(), ids=RANKINGS.keys())
def test_root_cause_accuracy(rankings, roots, ac, average, ranks):
    result = score_ranking(rankings, roots)
    assert [result[f"ac@{k}"] for k in range(1, 6)] == pytest.approx(ac)
    assert result["avg@5"] == pytest.approx(average)
    assert [case["ranks"] for case in result["per_case"]] == ranks
    assert result["cases_with_roots"] == sum(bool(case) for case in roots)
    json.dumps(result, allow_nan=False)


@pytest.mark.parametrize("rankings, roots, message", [
    ([["a", "b", "a"]], [{"a"}], "lists 'a' twice"),
    ([["a"], ["b"]], [{"a"}], "2 rankings for 1 cases"),
])
def test_root_cause_refusals(rankings, roots, message):
    with pytest.raises(ValueError, match=message):
        score_ranking(rankings, roots)


def test_no_case_with_roots_gives_null():
    assert score_ranking([["a"]], [set()])["ac@1"] is None


def test_a_root_may_be_given_as_one_name():
    assert score_ranking([["ab", "a"]], ["ab"])["per_case"][0]["ranks"] == {"ab": 1}


@pytest.mark.parametrize("graph", [
    np.full((2, 2, 2), 4, dtype=np.uint8),                   # no such mark
    np.array([[[0, 2], [0, 0]], [[0, 0], [0, 0]]], dtype=np.uint8),  # unoriented at a lag
    np.array([[[0], [2]], [[0], [0]]], dtype=np.uint8),      # unoriented on one side only
    np.zeros((2, 3, 1), dtype=np.uint8),
])
def test_an_estimate_refuses_a_graph_of_other_codes(graph):
    with pytest.raises(ScoreInputError, match="<estimate>: the graph"):
        Estimate(["a", "b"], graph=graph)


# Writers of one estimate of MIXED in every format: a -> b same step, c o-o d same step, c -> d
# at lag 1, b -> b at lag 1.
def write_json(path):
    edges = [{"parent": "a", "child": "b", "lag": 0, "score": 0.9}, {"parent": "c", "child": "d", "lag": 0,
             "mark": "o-o", "score": 0.4}, {"parent": "c", "child": "d", "lag": 1, "score": 0.8},
             {"parent": "b", "child": "b", "lag": 1, "score": 0.7}]
    path.write_text(json.dumps({"nodes": NODES, "edges": edges}))


def tigramite_marks():
    graph = np.full((4, 4, 2), "", dtype="<U3")
    graph[0, 1, 0], graph[1, 0, 0] = "-->", "<--"
    graph[2, 3, 0] = graph[3, 2, 0] = "o-o"
    graph[2, 3, 1] = graph[1, 1, 1] = "-->"
    return graph


def write_npz(path):
    p_matrix = np.full((4, 4, 2), 0.5)
    # As np.savez(path, **results) saves them, with tigramite's sepsets pickled.
    np.savez(path, graph=tigramite_marks(), p_matrix=p_matrix, val_matrix=np.zeros((4, 4, 2)),
             var_names=np.array(NODES), sepsets=np.array([{(0, 1): []}], dtype=object))


def write_npy(path):
    array = np.zeros((4, 4, 2), dtype=bool)
    array[0, 1, 0] = array[2, 3, 0] = array[3, 2, 0] = True
    array[2, 3, 1] = array[1, 1, 1] = True
    np.save(path, array)


def write_weighted_npy(path):
    array = np.zeros((4, 4, 2))
    array[0, 1, 0], array[2, 3, 0], array[3, 2, 0], array[2, 3, 1], array[1, 1, 1] = 0.9, -0.4, 0.3, 0.8, 0.7
    np.save(path, array)


def write_csv(path):
    path.write_text(",a,b,c,d\na,0,1,0,0\nb,0,1,0,0\nc,0,0,0,1\nd,0,0,1,0\n")


UNORIENTED_CD = Link("c", "d", 0, "o-o")
CONFLICT_CD = Link("c", "d", 0, "x-x")
FORMATS = {
    "json": (write_json, "json", [Link("a", "b", 0, score=0.9), UNORIENTED_CD, Link("b", "b", 1), Link("c", "d", 1)],
             "scores"),
    "npz": (write_npz, "npz", [Link("a", "b", 0), UNORIENTED_CD, Link("b", "b", 1), Link("c", "d", 1)], "p_matrix"),
    "boolean npy": (write_npy, "npy", [Link("a", "b", 0), CONFLICT_CD, Link("b", "b", 1), Link("c", "d", 1)], None),
    "weighted npy": (write_weighted_npy, "npy", [Link("a", "b", 0), CONFLICT_CD, Link("b", "b", 1),
                                                 Link("c", "d", 1)], "weights"),
    "summary csv": (write_csv, "csv", [Link("a", "b", 0), Link("b", "b", 0), Link("d", "c", 0), Link("c", "d", 0)],
                    None),
}


@pytest.mark.parametrize("write, suffix, links, source", FORMATS.values(), ids=FORMATS.keys())
def test_every_format_is_read_into_one_form(write, suffix, links, source, tmp_path):
    path = tmp_path / f"estimate.{suffix}"
    write(path)
    found = read_estimate(path, MIXED)
    assert found.names == tuple(NODES)
    assert [(link.parent, link.child, link.lag, link.mark) for link in found.links] == [
        (link.parent, link.child, link.lag, link.mark) for link in links]
    assert found.score_source == source
    assert found.summary_only == (suffix == "csv")
    if suffix == "json":
        assert found.links[0].score == 0.9 and found.scores is not None and found.scores[0, 0, 0] == -np.inf
    result = score(MIXED, found)
    # a - b, c - d and the self-link b -> b are found, a -> c is not.
    assert counts(result["summary"]["adjacency"])[::2] == (3, 1)
    if suffix == "csv":
        assert result["adjacency"] is None and result["shd"] is None
    else:
        assert counts(result["adjacency"]) == (3, 1, 1)
    assert ("auroc" in result) == (source is not None)


def test_objects_in_memory_are_read_as_files_are(tmp_path):
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame([[0, 1, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], columns=NODES)
    write_csv(tmp_path / "e.csv")
    assert to_estimate(frame, MIXED).links == read_estimate(tmp_path / "e.csv", MIXED).links
    from_marks = to_estimate(tigramite_marks(), MIXED)
    assert from_marks.links == to_estimate({"graph": tigramite_marks()}, MIXED).links
    assert to_estimate(MIXED, MIXED).links == tuple(Link(*edge) for edge in sorted(
        MIXED.edges, key=lambda edge: (edge.lag, NODES.index(edge.child), NODES.index(edge.parent))))
    assert score(MIXED, to_estimate(MIXED, MIXED))["shd"] == 0


@pytest.mark.parametrize("content, suffix, message", [
    ({"nodes": ["a", "b", "c"], "edges": []}, "json", "missing from the estimate: d"),
    ({"nodes": ["a", "b", "c", "d", "e"], "edges": []}, "json", "not in the truth: e"),
    ({"nodes": ["b", "a", "c", "d"], "edges": []}, "json", "another order than the truth's: position 1 holds 'b'"),
    ({"nodes": ["a", "a", "c", "d"], "edges": []}, "json", "'a' is listed twice"),
    ({"edges": [{"parent": "a", "child": "z", "lag": 0}]}, "json", "node 'z' of link a --> z"),
    ({"edges": [{"parent": "a", "child": "b", "lag": 1, "mark": "o-o"}]}, "json", "lagged, so time orients it"),
    ({"edges": [{"parent": "a", "child": "b", "lag": -1}]}, "json", "not an integer of 0 or more"),
    ({"edges": [{"parent": "a", "child": "b", "lag": 0, "mark": "<->"}]}, "json", "marks are -->, o-o and x-x"),
    ({"edges": [{"parent": "a", "child": "b", "lag": 0, "score": 1}, {"parent": "b", "child": "c", "lag": 0}]},
     "json", "some links have a score and others not"),
    ({"edges": [{"parent": "a", "child": "b", "lag": 0, "mark": "o-o"}, {"parent": "a", "child": "b", "lag": 0}]},
     "json", "between a and b is given two marks"),
    (np.zeros((3, 3, 2), dtype=bool), "npy", "the array has 3 nodes, the truth has 4: a, b, c, d"),
    (np.zeros((4, 4), dtype=bool), "npy", r"shape \(4, 4\), not N x N x \(L \+ 1\)"),
    (np.full((4, 4, 1), np.nan), "npy", r"entry \[0, 0, 0\] is NaN"),
    ({"graph": np.full((4, 4, 1), "", dtype="<U3"), "var_names": np.array(["a", "b", "d", "c"])}, "npz",
     "position 3 holds 'd'"),
    ({"graph": np.where(np.eye(4, dtype=bool)[:, :, None], "o->", "")}, "npz", "mark 'o->' at graph"),
    ({"graph": np.where(np.eye(4, k=1, dtype=bool)[:, :, None], "-->", "")}, "npz",
     r"graph\[0, 1, 0\] is '-->' but graph\[1, 0, 0\] is ''"),
    ({"graph": np.full((4, 4, 1), "", dtype="<U3"), "p_matrix": np.zeros((4, 4, 2))}, "npz", "'p_matrix' has shape"),
    ({"p_matrix": np.zeros((4, 4, 2))}, "npz", "no 'graph'"),
    ("a,b,c\n0,1,0\n0,0,0\n0,0,0\n", "csv", "missing from the estimate: d"),
    (",a,b,c,d\na,0,1,0,0\nb,0,0,0,0\nd,0,0,0,0\nc,0,0,0,0\n", "csv", "row names a, b, d, c"),
    ("a,b,c,d\n0,x,0,0\n0,0,0,0\n0,0,0,0\n0,0,0,0\n", "csv", "row 2: 'x' is not a number"),
    ("a,b,c,d\n0,1,0,0\n0,0,0\n0,0,0,0\n0,0,0,0\n", "csv", "row 3 has 3 values, the header 4 names"),
    ("not json", "json", "cannot read"),
    ("", "txt", "unknown kind of estimate"),
])
def test_unfit_estimates_are_refused_naming_file_and_difference(content, suffix, message, tmp_path):
    path = tmp_path / f"estimate.{suffix}"
    if isinstance(content, dict) and suffix == "npz":
        np.savez(path, **content)
    elif isinstance(content, np.ndarray):
        np.save(path, content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    with pytest.raises(ScoreInputError, match=message) as error:
        read_estimate(path, MIXED)
    assert str(error.value).startswith(f"{path}: ")


def test_truth_from_a_configuration_or_its_graph_json(config, tmp_path):
    path = config(LAGGED_AND_SAME_STEP)
    graph_json = tmp_path / "graph.json"
    graph_json.write_text(json.dumps(read_graph(path).to_json()))
    assert read_truth(path) == read_truth(graph_json) == TrueGraph(["x", "n", "y"], [Edge("x", "y", 1),
                                                                                      Edge("n", "y", 0)])


@pytest.mark.parametrize("name, content, message", [
    ("missing.yaml", None, "cannot read: No such file"),
    ("graph.json", '{"nodes": ["a"]}', "lists 'nodes' and 'edges'"),
    ("graph.json", '{"nodes": ["a"], "edges": [{"parent": "a", "child": "b", "lag": 0}]}', "'b', which is not"),
    ("bad.yaml", "a: [", "bad.yaml:"),
    ("graph.json", '{"nodes": ["a", "b"], "edges": [{"parent": "a", "child": "b", "lag": 0, "mark": "o-o"}]}',
     "has a mark or a score"),
])
def test_unreadable_truth(name, content, message, tmp_path):
    path = tmp_path / name
    if content is not None:
        path.write_text(content)
    with pytest.raises(ScoreInputError, match=message):
        read_truth(path)


def test_cli_prints_a_table_per_estimate_and_a_mean_row(config, tmp_path, capsys):
    truth = config(LAGGED_AND_SAME_STEP)
    right, wrong = tmp_path / "right.json", tmp_path / "wrong.json"
    right.write_text(json.dumps({"edges": [{"parent": "x", "child": "y", "lag": 1},
                                           {"parent": "n", "child": "y", "lag": 0}]}))
    wrong.write_text(json.dumps({"edges": [{"parent": "y", "child": "n", "lag": 0}]}))
    assert main([truth, str(right), str(wrong), "--convention", "cdt"]) == 0
    output = capsys.readouterr().out
    assert output.count("(convention cdt: reversal 2, unoriented mismatch)") == 2
    assert "SHD 0" in output and "SHD 3" in output
    mean_row = next(line for line in output.splitlines() if line.startswith("mean ± sd"))
    assert "1.500 ± 2.121" in mean_row   # the SHDs 0 and 3


def test_cli_json_has_the_agreed_keys(tmp_path, capsys):
    truth = tmp_path / "graph.json"
    truth.write_text(json.dumps(MIXED.to_json()))
    write_npz(tmp_path / "e.npz")
    write_npy(tmp_path / "e.npy")
    assert main([str(truth), str(tmp_path / "e.npz"), str(tmp_path / "e.npy"), "--json", "--alpha", "0.6"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2
    scored, plain = (json.loads(line) for line in lines)
    for result in (scored, plain):
        assert {"adjacency", "orientation", "shd", "per_lag", "summary", "convention"} <= set(result)
        assert set(result["adjacency"]) == set(result["orientation"]) == {"tp", "fp", "fn", "precision", "recall",
                                                                          "f1"}
    assert {"auroc", "average_precision"} <= set(scored) and "auroc" not in plain
    assert scored["estimate"] == str(tmp_path / "e.npz") and scored["at_alpha"]["alpha"] == 0.6


@pytest.mark.parametrize("arguments, message", [
    (["{truth}", "{missing}"], "missing.json: cannot read: No such file"),
    (["{truth}", "{other}"], "other.json: other nodes than the truth's"),
    (["{missing}", "{other}"], "missing.json: cannot read: No such file"),
    (["{truth}", "{other}", "--convention", "sklearn"], "invalid choice: 'sklearn'"),
    (["{truth}", "{other}", "--alpha", "2"], "--alpha 2.0 is not within"),
])
def test_cli_exit_status_2_names_the_file_and_the_fault(arguments, message, tmp_path, capsys):
    truth = tmp_path / "graph.json"
    truth.write_text(json.dumps(MIXED.to_json()))
    other = tmp_path / "other.json"
    other.write_text(json.dumps({"nodes": ["a"], "edges": []}))
    paths = {"truth": truth, "missing": tmp_path / "missing.json", "other": other}
    argv = [argument.format(**paths) for argument in arguments]
    try:
        status = main(argv)
    except SystemExit as exit_:
        status = exit_.code
    assert status == 2
    assert message in capsys.readouterr().err


def test_help_states_the_default_convention(capsys):
    with pytest.raises(SystemExit):
        main(["--help"])
    help_text = " ".join(capsys.readouterr().out.split())
    assert f"The default is {DEFAULT_CONVENTION}" in help_text
    assert all(name in help_text for name in CONVENTIONS)


def test_the_site_page_runs_as_written(monkeypatch):
    monkeypatch.chdir(ROOT)
    run_python_blocks("user-guide/scoring.md")
    assert all(f"`{name}`" in site_page("user-guide/scoring.md") for name in CONVENTIONS)


def test_the_console_script_is_declared_and_runs_as_a_process(tmp_path):
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    assert scripts["brevanta-score"] == "brevanta_tools.scoring.score:main"
    truth = tmp_path / "graph.json"
    truth.write_text(json.dumps(MIXED.to_json()))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))}
    result = subprocess.run([sys.executable, "-m", "brevanta_tools.scoring.score", str(truth), str(tmp_path / "none.npz")],
                            capture_output=True, text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
    assert result.returncode == 2
    assert result.stderr.startswith(f"brevanta-score: {tmp_path / 'none.npz'}: cannot read: ")
    assert "Traceback" not in result.stderr
