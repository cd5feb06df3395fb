"""CIRCA's simulation layout: the files as CIRCA's loader reads them, read back by that loader."""

import json

import numpy as np
import pytest

from brevanta_tools.bench.circa import CircaCase, write_circa
from brevanta_tools.model.graph import Edge, TrueGraph

pytestmark = pytest.mark.tools

NAMES = ("a", "b", "kpi")
# a -> b at lag 0, b -> kpi at lag 1 and 2 (one summary link), kpi -> kpi (left out).
GRAPH = TrueGraph(list(NAMES), [Edge("a", "b", 0), Edge("b", "kpi", 1), Edge("b", "kpi", 2), Edge("kpi", "kpi", 1)])


def cases():
    data = np.array([[1.5, -2.0, 10.25], [0.1, np.nan, 11.0], [3.0, 4.0, 1e-7]], dtype=np.float32)
    rng = np.random.default_rng(0)
    return [CircaCase(data, NAMES, "kpi", ("a",), 1),
            CircaCase(rng.normal(size=(40, 3)).astype(np.float32), NAMES, "kpi", ("b", "a"), 25)]


def test_writes_the_layout_with_the_sli_in_column_0(tmp_path):
    folder = write_circa(tmp_path / "circa", cases(), GRAPH)
    assert sorted(str(path.relative_to(folder)) for path in folder.rglob("*")) == [
        "cases", "cases/0", "cases/0/data.csv", "cases/0/info.json", "cases/1", "cases/1/data.csv",
        "cases/1/info.json", "cases/index", "graph.json"]
    graph = json.loads((folder / "graph.json").read_text())
    assert graph == {"nodes": [{"entity": "SIM", "metric": str(column)} for column in range(3)],
                     "edges": [[1, 2], [2, 0]]}
    assert (folder / "cases" / "index").read_text() == "2\n"
    assert (folder / "cases" / "0" / "data.csv").read_text() == "10.25,1.5,-2.0\n11.0,0.1,nan\n1e-07,3.0,4.0\n"
    assert json.loads((folder / "cases" / "1" / "info.json").read_text()) == {
        "causes": [2, 1], "length_normal": 25, "sli": "kpi", "nodes": ["kpi", "a", "b"], "roots": ["b", "a"]}
    written = np.loadtxt(folder / "cases" / "1" / "data.csv", delimiter=",", dtype=np.float32)
    assert np.array_equal(written, cases()[1].data[:, [2, 0, 1]])


def test_circas_loader_reads_it_unchanged(tmp_path):
    simulation = pytest.importorskip("circa.experiment.simulation", reason="CIRCA (circa-clue, installed without "
                                     "its dependencies) is not installed")
    from circa.model.graph import Node

    written = cases()
    folder = write_circa(tmp_path / "circa", written, GRAPH)
    dataset = simulation.SimDataset.load(str(folder))
    assert len(dataset.cases) == 2
    assert [case.answer for case in dataset.cases] == [{Node("SIM", "1")}, {Node("SIM", "2"), Node("SIM", "1")}]
    assert all(case.data.sli == Node("SIM", "0") for case in dataset.cases)
    assert [case.data.detect_time for case in dataset.cases] == [60.0, 25 * 60.0]
    # What the loader read from data.csv (CIRCA keeps it only there), back at the data's precision.
    assert np.array_equal(dataset.cases[1]._time_series.astype(np.float32), written[1].data[:, [2, 0, 1]])
    graph = dataset.graph_factory.create(data=dataset.cases[0].data, current=60.0)
    assert graph.parents(Node("SIM", "0")) == {Node("SIM", "2")} and graph.parents(Node("SIM", "2")) == {
        Node("SIM", "1")}


def test_an_existing_folder_is_kept_unless_replaced(tmp_path):
    folder = tmp_path / "circa"
    folder.mkdir()
    with pytest.raises(FileExistsError, match="exists already"):
        write_circa(folder, cases(), GRAPH)
    write_circa(folder, cases()[:1], GRAPH, replace=True)
    assert (folder / "cases" / "index").read_text() == "1\n"
    assert [path.name for path in tmp_path.iterdir()] == ["circa"]


def case(**changes):
    fields = {"data": np.zeros((4, 3), dtype=np.float32), "names": NAMES, "sli": "kpi", "roots": ("a",),
              "length_normal": 2}
    return CircaCase(**(fields | changes))


@pytest.mark.parametrize("written, message", [
    ([], "no case to write"),
    ([case(), case(sli="a")], "case 1: other nodes or another SLI than case 0"),
    ([case(), case(names=("a", "b", "c"))], "case 1: other nodes or another SLI"),
    ([case(names=("a", "a", "kpi"))], "case 0: a node is named twice"),
    ([case(sli="z")], "case 0: the SLI 'z' is not a node"),
    ([case(roots=())], "case 0: no root"),
    ([case(roots=("a", "z"))], "case 0: root 'z' is not a node"),
    ([case(data=np.zeros((4, 2), dtype=np.float32))], "case 0: the data are float32 of shape \\(4, 2\\)"),
    ([case(data=np.zeros((4, 3), dtype=np.int64))], "case 0: the data are int64"),
    ([case(length_normal=0)], "case 0: length_normal 0 leaves no normal or no faulty row of 4"),
    ([case(length_normal=4)], "case 0: length_normal 4 leaves"),
    ([case(names=("a", "b", "c"), sli="c")], "the cases' nodes \\(a, b, c\\) are not the graph's"),
])
def test_cases_that_do_not_fit_are_refused_before_writing(tmp_path, written, message):
    with pytest.raises(ValueError, match=message):
        write_circa(tmp_path / "circa", written, GRAPH)
    assert not any(tmp_path.iterdir())
