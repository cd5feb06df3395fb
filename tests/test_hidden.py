"""brevanta_tools.model.hidden: the latent projection, the time-series DMAG and DPAG over the observed
nodes of a model with hidden nodes, checked by hand and against tigramite's oracle."""

import json

import numpy as np
import pytest

from brevanta_tools.bench.export import tigramite_graph
from brevanta_tools.cases.generate import ModelFamily, generate
from brevanta_tools.model.graph import Edge, TrueGraph, read_graph
from brevanta_tools.model.hidden import (
    HiddenError, as_true_graph, check_hidden, choose_hidden, dmag, dpag, hideable, latent_projection, observed_truth,
)
from brevanta_tools.model.mixed_graph import MixedGraph, graph_of_json
from helpers import EXAMPLES

pytestmark = pytest.mark.tools


def marks(nodes: list[str], tau_max: int, *links: tuple[str, str, int, str]) -> np.ndarray:
    """An array of marks from (x, y, lag, mark) links, each same-step link mirrored."""
    array = np.full((len(nodes), len(nodes), tau_max + 1), "", dtype="<U3")
    flip = str.maketrans("<>", "><")
    for x, y, lag, mark in links:
        array[nodes.index(x), nodes.index(y), lag] = mark
        if lag == 0:
            array[nodes.index(y), nodes.index(x), 0] = mark[::-1].translate(flip)
    return array


def graph(nodes: str, *edges: str) -> TrueGraph:
    """A true graph from "parent child lag" strings."""
    return TrueGraph(nodes.split(), [Edge(parent, child, int(lag)) for parent, child, lag in map(str.split, edges)])


# a -> b <- h -> c <- d at the same step, h hidden: the classic confounded pair that the
# colliders at b and at c reveal.
SAME_STEP = graph("a b c d h", "a b 0", "h b 0", "h c 0", "d c 0")
# The same, with h driving x one step later and y two steps later: x at t-1 and y at t share
# h at t-2.
LAGGED = graph("a x y d h", "a x 0", "h x 1", "h y 2", "d y 0")


@pytest.mark.parametrize("model, tau_max, admg, dmag_links, dpag_links", [
    pytest.param(SAME_STEP, 1, [("a", "b", 0, "-->"), ("b", "c", 0, "<->"), ("d", "c", 0, "-->")],
                 [("a", "b", 0, "-->"), ("b", "c", 0, "<->"), ("d", "c", 0, "-->")],
                 [("a", "b", 0, "o->"), ("b", "c", 0, "<->"), ("d", "c", 0, "o->")], id="same-step-confounder"),
    pytest.param(LAGGED, 2, [("a", "x", 0, "-->"), ("x", "y", 1, "<->"), ("d", "y", 0, "-->")],
                 [("a", "x", 0, "-->"), ("x", "y", 1, "<->"), ("d", "y", 0, "-->")],
                 [("a", "x", 0, "o->"), ("x", "y", 1, "<->"), ("d", "y", 0, "o->")], id="lagged-confounder"),
])
def test_hand_checked_confounders(model, tau_max, admg, dmag_links, dpag_links):
    truth = observed_truth(model, ["h"], tau_max)
    observed = [node for node in model.nodes if node != "h"]
    assert truth.observed == observed and truth.hidden == ("h",) and truth.tau_max == tau_max
    for found, links in ((truth.admg, admg), (truth.dmag, dmag_links), (truth.dpag, dpag_links)):
        assert found.marks.tolist() == marks(observed, tau_max, *links).tolist(), found.kind


def test_a_persistent_hidden_cause_links_its_children_across_the_window():
    # h reads its own past, so x and y share it at every lag: besides each one's own past, x and
    # y are linked at each lag, the four nodes of the window are all adjacent, and no collider
    # orients anything.
    model = graph("x y h", "h h 1", "h x 0", "h y 0", "x x 1", "y y 1")
    truth = observed_truth(model, ["h"], 1)
    own, shared = [("x", "x", 1), ("y", "y", 1)], [("x", "y", 0), ("x", "y", 1), ("y", "x", 1)]
    assert truth.dmag.marks.tolist() == marks(["x", "y"], 1, *[link + ("-->",) for link in own],
                                              *[link + ("<->",) for link in shared]).tolist()
    assert truth.dpag.marks.tolist() == marks(["x", "y"], 1, *[
        link + ("o-o" if link[2] == 0 else "o->",) for link in own + shared]).tolist()


def test_a_latent_chain_projects_to_directed_links():
    # a -> h -> b and h -> c: hiding h leaves a -> b and a -> c at the sums of the lags, and b at t
    # and c at t-1 share h at t-1.
    model = graph("a b c h", "a h 1", "h b 1", "h c 0", "b b 1", "c c 1")
    truth = observed_truth(model, ["h"], 2)
    a, b, c = 0, 1, 2
    for found in (truth.admg, truth.dmag):
        assert (found.marks[a, b, 2], found.marks[a, c, 1], found.marks[c, b, 1]) == ("-->", "-->", "<->")


def random_models(count: int, seed: int, sizes: tuple[int, int] = (4, 8)):
    """Models of the generator's default family, without calibration, with 1 to 3 nodes hidden."""
    rng = np.random.default_rng(seed)
    found, number = [], 0
    while len(found) < count:
        number += 1
        family = ModelFamily(nodes=int(rng.integers(*sizes)), max_lag=int(rng.integers(1, 3)), calibrate=False)
        model = generate(family, seed * 1000 + number).graph
        try:
            hidden = choose_hidden(model, int(rng.integers(1, 4)), rng)
        except HiddenError:
            continue
        found.append((model, hidden, max(1, family.max_lag) + int(rng.integers(0, 2))))
    return found


def tigramite_links(model: TrueGraph) -> dict:
    index = {name: i for i, name in enumerate(model.nodes)}
    links: dict[int, list] = {i: [] for i in range(len(model.nodes))}
    for edge in model.edges:
        links[index[edge.child]].append(((index[edge.parent], -edge.lag), 1.0, None))
    return links


# tigramite follows the time series back to a depth it guesses from the nodes' ancestors; the
# guess can stop short (below), so the comparison fixes a depth that reaches far enough.
DEPTH = 30


def tigramite_truth(model: TrueGraph, hidden: list[str], tau_max: int, is_mag: bool) -> np.ndarray:
    from tigramite.independence_tests.oracle_conditional_independence import OracleCI

    observed = [i for i, name in enumerate(model.nodes) if name not in hidden]
    return OracleCI(links=tigramite_links(model), observed_vars=observed, graph_is_mag=is_mag, tau_max=tau_max).graph


def test_agrees_with_tigramites_oracle_on_random_models(monkeypatch):
    pytest.importorskip("tigramite")
    from tigramite.independence_tests.oracle_conditional_independence import OracleCI

    monkeypatch.setattr(OracleCI, "_get_maximum_possible_lag", lambda self, nodes: DEPTH)
    for model, hidden, tau_max in random_models(40, seed=1):
        truth = observed_truth(model, hidden, tau_max)
        assert truth.dmag.marks.tolist() == tigramite_truth(model, hidden, tau_max, True).tolist(), (model, hidden)
        assert truth.admg.marks.tolist() == tigramite_truth(model, hidden, tau_max, False).tolist(), (model, hidden)


def test_tigramites_own_depth_can_miss_a_lagged_common_cause():
    pytest.importorskip("tigramite")
    # k drives x and z at the same step and h one step later. No node that tigramite starts its
    # guess of the depth from has a parent before t, so it searches step t alone and misses the
    # link that h at t-1 makes between x and z at t.
    model = graph("k x z h", "k x 0", "k z 0", "h x 1", "h z 1")
    truth = observed_truth(model, ["h"], 1)
    assert truth.dmag.marks[1, 2, 0] == "<->"
    assert tigramite_truth(model, ["h"], 1, True)[1, 2, 0] == ""


@pytest.mark.parametrize("seed", range(4))
def test_without_hidden_nodes_the_dmag_is_the_true_graph(seed):
    model = generate(ModelFamily(nodes=12, max_lag=3, calibrate=False), seed).graph
    assert dmag(model, []).marks.tolist() == tigramite_graph(model).tolist()


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda path: path.name)
def test_without_hidden_nodes_the_dmag_of_each_example_is_its_true_graph(path):
    model = read_graph(path)
    assert dmag(model, []).marks.tolist() == tigramite_graph(model).tolist()


def test_the_dpag_agrees_with_lpcmci_and_a_perfect_oracle():
    pytest.importorskip("tigramite")
    import tigramite.data_processing as pp
    from tigramite.independence_tests.oracle_conditional_independence import OracleCI
    from tigramite.lpcmci import LPCMCI

    for model in (SAME_STEP, LAGGED):
        truth = observed_truth(model, ["h"], 2)
        observed = [i for i, name in enumerate(model.nodes) if name != "h"]
        oracle = OracleCI(links=tigramite_links(model), observed_vars=observed, tau_max=2)
        found = LPCMCI(pp.DataFrame(np.zeros((10, len(observed)))), oracle).run_lpcmci(tau_max=2, pc_alpha=0.01)
        assert found["graph"].tolist() == truth.dpag.marks.tolist()


def test_inputs_in_tigramites_forms():
    array = tigramite_graph(LAGGED)
    links = tigramite_links(LAGGED)
    for form in (LAGGED, array, LAGGED.to_array(2), links):
        assert as_true_graph(form, LAGGED.nodes).to_array(2).tolist() == LAGGED.to_array(2).tolist()
    assert as_true_graph({0: [], 1: [((0, -1), 0.0, None), (0, 0)]}).edges == [Edge("0", "1", 0)]
    by_position = observed_truth(links, [4], 2, names=LAGGED.nodes)
    assert by_position.dpag == observed_truth(LAGGED, ["h"], 2).dpag


@pytest.mark.parametrize("form, message", [
    (np.zeros((2, 3, 1)), "shape N x N"),
    (np.array([[["", "o->"], ["<-o", ""]]]).transpose(1, 2, 0), "holds 'o->'"),
    (np.array([[["", "-->"], ["", ""]]]).transpose(1, 2, 0), "not mirrored"),
    ({0: [], 2: []}, "keys"),
    ({0: [(1, 1)], 1: []}, "names no node"),
])
def test_unreadable_graph_forms(form, message):
    with pytest.raises(ValueError, match=message):
        as_true_graph(form)


# x -> y and x -> z at the same step, z reads y one step back, w reads only x.
MODEL = graph("x y z w", "x y 0", "x z 0", "y z 1", "x w 2")


@pytest.mark.parametrize("hidden, tau_max, problems", [
    (["q"], None, ["hidden node 'q': no node of the model has that name"]),
    ([7], None, ["hidden node 7: no node has that position; there are 4 nodes"]),
    (["y"], None, ["hidden node 'y': not a common cause; it drives 1 observed node (z at lag 1), a hidden node "
                   "needs at least two"]),
    (["z"], None, ["hidden node 'z': not a common cause; it drives 0 observed nodes (none), a hidden node needs "
                   "at least two"]),
    (["x"], None, ["hidden node 'x': the only parent of 'y'", "hidden node 'x': the only parent of 'w'"]),
    (["x", "x"], None, ["hidden node 'x': named 2 times", "hidden node 'x': the only parent of 'y'",
                        "hidden node 'x': the only parent of 'w'"]),
    (["x", "y", "z", "w"], None, ["every node is hidden: nothing would be observed"]),
    ([], 1, ["tau_max 1: below the model's largest lag, 2 (x -> w); the window must hold every link"]),
    ([], -1, ["tau_max -1: not an integer of 0 or more"]),
    ([], 2.0, ["tau_max 2.0: not an integer of 0 or more"]),
])
def test_bad_hidden_nodes_and_tau_max_are_refused_with_the_name_and_the_reason(hidden, tau_max, problems):
    with pytest.raises(HiddenError) as error:
        observed_truth(MODEL, hidden, tau_max)
    assert error.value.problems == problems
    assert str(error.value) == "; ".join(problems)


def test_a_same_step_cycle_is_refused():
    with pytest.raises(HiddenError, match=r"the model reads a -> b -> a at the same step, a cycle"):
        check_hidden(graph("a b", "a b 0", "b a 0"), [])


def test_hideable_and_choose_hidden():
    assert hideable(MODEL) == []
    # h drives x and y; x drives y at two lags, which counts as two children; w drives only x.
    model = graph("x y w h", "h x 0", "h y 1", "x x 1", "y y 1", "x y 0", "x y 1", "w x 0")
    assert hideable(model) == ["x", "h"]
    assert choose_hidden(model, 1, np.random.default_rng(0)) in (["x"], ["h"])
    # Hiding x leaves h one observed child, and the reverse.
    with pytest.raises(HiddenError, match="2 hidden nodes: only 1 of the model's nodes could be hidden together"):
        choose_hidden(model, 2, np.random.default_rng(0))


def test_the_truth_as_json_keeps_the_true_graph_for_old_readers(tmp_path):
    from brevanta_tools.scoring.score import read_truth

    truth = observed_truth(LAGGED, ["h"], 2)
    data = json.loads(json.dumps(truth.to_json()))
    assert {key: data[key] for key in ("nodes", "edges")} == LAGGED.to_json()
    assert data["hidden"] == ["h"] and data["tau_max"] == 2 and data["observed"] == ["a", "x", "y", "d"]
    assert data["dpag"] == [{"parent": "a", "child": "x", "lag": 0, "mark": "o->"},
                            {"parent": "d", "child": "y", "lag": 0, "mark": "o->"},
                            {"parent": "x", "child": "y", "lag": 1, "mark": "<->"}]
    path = tmp_path / "truth.json"
    path.write_text(json.dumps(data))
    assert read_truth(path) == LAGGED
    for kind in ("admg", "dmag", "dpag"):
        assert graph_of_json(data, kind=kind) == getattr(truth, kind)
        alone = getattr(truth, kind).to_json()
        assert graph_of_json(json.loads(json.dumps(alone))) == getattr(truth, kind)


@pytest.mark.parametrize("module", ["brevanta_tools.model.hidden", "brevanta_tools.scoring.mixed_score"])
def test_the_examples_in_the_docstrings_hold(module):
    import doctest
    import importlib

    assert doctest.testmod(importlib.import_module(module)).failed == 0


def test_each_graph_alone():
    truth = observed_truth(LAGGED, ["h"], 2)
    assert latent_projection(LAGGED, ["h"], 2) == truth.admg
    assert dmag(LAGGED, ["h"], 2) == truth.dmag
    assert dpag(LAGGED, ["h"], 2) == truth.dpag
    assert isinstance(truth.dpag, MixedGraph) and truth.dpag.tau_max == 2
    assert dmag(LAGGED, ["h"]).tau_max == 2  # the model's largest lag
