"""Root-cause rankings: each convention's AC@k against hand counts and the peers' own evaluators,
ties as the mean over their orders, and the ranking files the bench and users write."""

import itertools
import json
import re

import numpy as np
import pytest

from brevanta_tools.bench import methods
from brevanta_tools.scoring import score
from brevanta_tools.scoring.ranking import CONVENTIONS, RankingError, parse_ranking, read_ranking, score_ranking

pytestmark = pytest.mark.tools

KS = range(1, 6)

# (ranking, roots in order, AC@1..5 under brevanta, circa and rcaeval)
HAND_COUNTED = {
    "one root": (["a", "b", "c"], ["b"], {"brevanta": [0, 1, 1, 1, 1], "circa": [0, 1, 1, 1, 1],
                                          "rcaeval": [0, 1, 1, 1, 1]}),
    # rcaeval answers with the first root only, c.
    "two roots": (["a", "b", "c"], ["c", "a"], {"brevanta": [1, 0.5, 1, 1, 1], "circa": [0.5, 0.5, 1, 1, 1],
                                                "rcaeval": [0, 0, 1, 1, 1]}),
    "three roots first": (["a", "b", "c", "d"], ["a", "b", "c"], {
        "brevanta": [1, 1, 1, 1, 1], "circa": [1 / 3, 2 / 3, 1, 1, 1], "rcaeval": [1, 1, 1, 1, 1]}),
    # The tie b, c takes places 2 and 3: c lies within the first 2 half the time.
    "tie": (["a", {"b", "c"}, "d"], ["c", "d"], {"brevanta": [0, 0.25, 0.5, 1, 1], "circa": [0, 0.25, 0.5, 1, 1],
                                                 "rcaeval": [0, 0.5, 1, 1, 1]}),
    "root left out": (["a", "b"], ["z", "a"], {"brevanta": [1, 0.5, 0.5, 0.5, 0.5], "circa": [0.5] * 5,
                                               "rcaeval": [0] * 5}),
}


@pytest.mark.parametrize("convention", CONVENTIONS)
@pytest.mark.parametrize("ranking, roots, expected", HAND_COUNTED.values(), ids=HAND_COUNTED.keys())
def test_each_convention_counts_as_by_hand(ranking, roots, expected, convention):
    result = score_ranking([ranking], [roots], convention=convention)
    assert [result[f"ac@{k}"] for k in KS] == pytest.approx(expected[convention])
    assert result["avg@5"] == pytest.approx(sum(expected[convention]) / 5)
    assert result["convention"] == convention
    json.dumps(result, allow_nan=False)


def random_cases(seed, count=200):
    """Rankings of up to 12 nodes (some cut short) and 1-3 roots in order, some not ranked."""
    rng = np.random.default_rng(seed)
    rankings, roots = [], []
    for _ in range(count):
        nodes = [f"n{i}" for i in range(int(rng.integers(3, 13)))]
        order = [str(name) for name in rng.permutation(nodes)]
        rankings.append(order[: int(rng.integers(1, len(order) + 1))])
        roots.append([str(name) for name in rng.choice(nodes, size=int(rng.integers(1, 4)), replace=False)])
    return rankings, roots


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_circa_agrees_with_its_own_evaluation(seed):
    common = pytest.importorskip("circa.alg.common", reason="CIRCA (circa-clue, installed without its "
                                 "dependencies) is not installed")
    from circa.model.graph import Node

    rankings, roots = random_cases(seed)
    evaluation = common.Evaluation(recommendation_num=5)
    for ranking, case_roots in zip(rankings, roots):
        evaluation([Node("SIM", name) for name in ranking], {Node("SIM", name) for name in case_roots})
    result = score_ranking(rankings, roots, convention="circa")
    assert [result[f"ac@{k}"] for k in KS] == pytest.approx([evaluation.accuracy(k) for k in KS], abs=1e-12)
    assert result["avg@5"] == pytest.approx(evaluation.average(5), abs=1e-12)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_rcaeval_agrees_with_its_own_evaluator(seed):
    evaluation = pytest.importorskip("RCAEval.benchmark.evaluation", reason="RCAEval is not installed")
    from RCAEval.classes.graph import Node

    rankings, roots = random_cases(seed)
    evaluator = evaluation.Evaluator()
    for ranking, case_roots in zip(rankings, roots):
        evaluator.add_case(ranks=[Node("SIM", name) for name in ranking], answer=Node("SIM", case_roots[0]))
    result = score_ranking(rankings, roots, convention="rcaeval")
    assert [result[f"ac@{k}"] for k in KS] == pytest.approx([evaluator.accuracy(k) for k in KS], abs=1e-12)
    assert result["avg@5"] == pytest.approx(evaluator.average(5), abs=1e-12)


@pytest.mark.parametrize("convention", CONVENTIONS)
def test_a_tie_scores_the_mean_over_its_orders(convention):
    ranking = ["a", {"b", "c", "d"}, "e", {"f", "g"}]
    roots = ["g", "c", "e"]
    orders = [["a", *first, "e", *second]
              for first in itertools.permutations("bcd") for second in itertools.permutations("fg")]
    tied = score_ranking([ranking], [roots], convention=convention)
    resolved = score_ranking(orders, [roots] * len(orders), convention=convention)
    assert [tied[f"ac@{k}"] for k in KS] == pytest.approx([resolved[f"ac@{k}"] for k in KS], abs=1e-12)
    assert tied["per_case"][0]["ranks"] == {"g": 6.5, "c": 3, "e": 5}


def test_the_old_import_is_the_same_function():
    assert score.score_ranking is score_ranking


@pytest.mark.parametrize("call, message", [
    (lambda: score_ranking([["a"]], [["a"]], convention="peer"), "convention 'peer' is not one of"),
    (lambda: score_ranking([["a", "b"]], [{"a", "b"}], convention="rcaeval"), "case 0: convention rcaeval scores "
                                                                               "the first root only"),
    (lambda: score_ranking([["a"]], [["a", "a"]]), "case 0: a root is named twice"),
    (lambda: score_ranking([["time", "a"]], [["a"]], nodes=["a", "b"]), "ranking 0: entry 1 names 'time', which "
                                                                         "is not a node of the truth"),
    (lambda: score_ranking([["a", {"b", "a"}]], [["a"]]), "ranking 0: entry 2 lists 'a' twice"),
    (lambda: score_ranking([["a", set()]], [["a"]]), "ranking 0: entry 2 .* is neither a node name nor"),
])
def test_scoring_refuses(call, message):
    with pytest.raises(RankingError, match=message):
        call()


def test_reads_the_ranking_the_bench_writes(tmp_path):
    path = tmp_path / "estimates" / "case--baseline-ranker.json"
    methods.save_result(["b", {"c", "a"}, "d"], "root-cause", tmp_path / "unused.truth.json", path)
    assert read_ranking(path, ["a", "b", "c", "d", "e"]) == ["b", frozenset({"a", "c"}), "d"]


def test_reads_a_plain_list_with_ties_as_nested_lists(tmp_path):
    path = tmp_path / "ranking.json"
    path.write_text('["b", ["c", "a"], "d"]')
    ranking = read_ranking(path, ["a", "b", "c", "d"])
    assert ranking == ["b", frozenset({"a", "c"}), "d"]
    assert score_ranking([ranking], [["a"]])["per_case"][0]["ranks"] == {"a": 2.5}


@pytest.mark.parametrize("text, message", [
    ('["a", "time"]', "entry 2 names 'time', which is not a node of the truth"),
    ('["a", "b", "a"]', "entry 3 lists 'a' twice \\(first in entry 1\\)"),
    ('[["a", "a"]]', "entry 1 lists 'a' twice$"),
    ("[]", "the ranking is empty"),
    ('{"ranking": []}', "the ranking is empty"),
    ('["a", 3]', "entry 2 \\(3\\) is neither a node name nor a non-empty list of tied names"),
    ('["a", []]', "entry 2 \\(\\[\\]\\) is neither"),
    ('[["a", ["b"]]]', "entry 1 .* is neither"),
    ('{"ranks": ["a"]}', 'an object without "ranking"'),
    ('"a"', "a ranking is a list of node names, not a str"),
    ("null", "not null"),
    ('["a",', "1: not JSON"),
])
def test_a_bad_ranking_file_is_refused_naming_the_file_and_entry(tmp_path, text, message):
    path = tmp_path / "ranking.json"
    path.write_text(text)
    with pytest.raises(RankingError, match=f"^{re.escape(str(path))}:.*{message}"):
        read_ranking(path, ["a", "b", "c"])


def test_a_missing_ranking_file_is_refused(tmp_path):
    with pytest.raises(RankingError, match=f"^{re.escape(str(tmp_path / 'none.json'))}: cannot read: No such file"):
        read_ranking(tmp_path / "none.json", ["a"])


def test_parse_ranking_takes_any_collection_for_a_tie():
    assert parse_ranking(["a", ("b", "c"), {"d"}]) == ["a", frozenset("bc"), frozenset("d")]


@pytest.fixture
def case_folder(tmp_path):
    """A case folder as brevanta-inject writes it, trimmed to what a ranking is scored against."""
    folder = tmp_path / "case"
    folder.mkdir()
    (folder / "info.json").write_text(json.dumps({"truth": {"root_causes": ["c", "a"]}}))
    (folder / "graph.json").write_text(json.dumps({"nodes": ["a", "b", "c", "d"], "edges": []}))
    return folder


def test_cli_scores_a_ranking_against_a_case_as_a_table_and_as_json(case_folder, tmp_path, capsys):
    plain = tmp_path / "plain.json"
    plain.write_text('["a", ["b", "c"], "d"]')
    bench = tmp_path / "estimates" / "case--baseline-ranker.json"
    methods.save_result(["c", "a", "b"], "root-cause", tmp_path / "unused.truth.json", bench)
    assert score.main([str(case_folder), str(plain), str(bench), "--convention", "circa"]) == 0
    table = capsys.readouterr().out
    assert re.search(r"AC@1 +AC@2 +AC@3 +AC@4 +AC@5 +Avg@5\n +0\.500 +0\.750 +1\.000 +1\.000 +1\.000 +0\.850", table)
    assert "rank of c: 2.5\n  rank of a: 1" in table and "convention circa" in table
    assert score.main([str(case_folder / "info.json"), str(plain), "--json", "--convention", "rcaeval"]) == 0
    result = json.loads(capsys.readouterr().out)
    assert result["roots"] == ["c", "a"] and result["ranks"] == {"c": 2.5, "a": 1}
    assert [result[f"ac@{k}"] for k in KS] == [0, 0.5, 1, 1, 1] and result["avg@5"] == pytest.approx(0.7)


def test_cli_reads_the_truth_of_a_bench_case(tmp_path, capsys):
    models = tmp_path / "models"
    models.mkdir()
    (models / "m-f0.fault.json").write_text(json.dumps({"fault": {}, "truth": {"root_causes": ["b"]}}))
    (models / "m-f0.truth.json").write_text(json.dumps({"nodes": ["a", "b"], "edges": []}))
    ranking = tmp_path / "ranking.json"
    ranking.write_text('{"ranking": ["a", "b"]}')
    assert score.main([str(models / "m-f0.fault.json"), str(ranking), "--json"]) == 0
    result = json.loads(capsys.readouterr().out)
    assert result["convention"] == "brevanta" and result["ac@1"] == 0 and result["ac@2"] == 1


@pytest.mark.parametrize("ranking_text, arguments, message", [
    ('["a", "e"]', [], "ranking.json: entry 2 names 'e', which is not a node of the truth"),
    ('["a", "b", "a"]', [], "ranking.json: entry 3 lists 'a' twice"),
    ("[]", [], "ranking.json: the ranking is empty"),
])
def test_cli_refuses_a_bad_ranking_naming_the_file_and_entry(case_folder, tmp_path, capsys, ranking_text, arguments,
                                                             message):
    path = tmp_path / "ranking.json"
    path.write_text(ranking_text)
    assert score.main([str(case_folder), str(path), *arguments]) == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("info, graph, message", [
    ({"truth": {}}, {"nodes": ["a"]}, "info.json: truth.root_causes is not a non-empty list"),
    ({"truth": {"root_causes": ["z"]}}, {"nodes": ["a"]}, "info.json: root 'z' is not a node of"),
    ({"truth": {"root_causes": ["a"]}}, {"edges": []}, "graph.json: nodes is not a list"),
])
def test_cli_refuses_a_case_without_roots_or_nodes(tmp_path, capsys, info, graph, message):
    (tmp_path / "info.json").write_text(json.dumps(info))
    (tmp_path / "graph.json").write_text(json.dumps(graph))
    (tmp_path / "ranking.json").write_text('["a"]')
    assert score.main([str(tmp_path), str(tmp_path / "ranking.json")]) == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("use_case, convention", [(True, "gcastle"), (False, "circa")])
def test_cli_refuses_a_convention_of_the_other_kind(case_folder, tmp_path, capsys, use_case, convention):
    truth = case_folder if use_case else case_folder / "graph.json"
    with pytest.raises(SystemExit) as raised:
        score.main([str(truth), str(tmp_path / "x.json"), "--convention", convention])
    assert raised.value.code == 2
    assert f"--convention {convention} scores" in capsys.readouterr().err
