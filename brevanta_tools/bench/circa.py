"""Root-cause cases in the layout of CIRCA's simulation datasets, which its loader
``circa.experiment.simulation.SimDataset.load(folder)`` reads unchanged::

    FOLDER/graph.json          the summary graph: {"nodes": [{"entity": "SIM", "metric": "0"}, ...],
                               "edges": [[cause, effect], ...]}, each node named by its column
    FOLDER/cases/index         the number of cases
    FOLDER/cases/K/data.csv    the case's data, no header, one column per node, the SLI in column 0
    FOLDER/cases/K/info.json   {"causes": [columns of the roots], "length_normal": rows before
                               the fault, "sli": NAME, "nodes": [NAME of each column], "roots": [NAME, ...],
                               "dataset": the case's own name, when it has one}

CIRCA names a node by its column (entity "SIM", metric the column's number), so every case of a
dataset shares one column order: the SLI first, then the other nodes in the order given. The
loader reads `causes` and `length_normal`; `sli`, `nodes` and `roots` give the names back. The
summary graph links a parent to a child when any lag does; a node's link to itself is left out.
"""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from brevanta_tools.files import write_folder
from brevanta_tools.model.graph import TrueGraph

__all__ = ["ENTITY", "CircaCase", "write_circa"]

ENTITY = "SIM"  # the entity of every node in CIRCA's simulation datasets


@dataclass(frozen=True)
class CircaCase:
    """One case: its data, whose columns are `names`, the SLI, the roots and the normal length.

    Attributes
    ----------
    data : numpy.ndarray
        Rows of time steps by columns of nodes, floating point (written as its own precision).
    names : tuple of str
        The node of each column.
    sli : str
        The service-level indicator, the node a method starts from.
    roots : tuple of str
        The true root causes.
    length_normal : int
        The number of rows before the fault's first step.
    dataset : str or None
        The case's own name (such as the data file it came from), written beside the rest.
    """

    data: np.ndarray
    names: tuple[str, ...]
    sli: str
    roots: tuple[str, ...]
    length_normal: int
    dataset: str | None = None


def write_circa(folder: str | os.PathLike[str], cases: Sequence[CircaCase], graph: TrueGraph, *,
                replace: bool = False) -> Path:
    """Writes cases of one model in CIRCA's simulation layout (see the module's docstring).

    The folder appears whole or not at all: it is filled under a temporary name beside it and
    then renamed.

    Parameters
    ----------
    folder : str or os.PathLike
        The dataset's folder, new unless `replace`.
    cases : sequence of CircaCase
        The cases, written as cases/0, cases/1, ...; all with the same nodes and SLI.
    graph : TrueGraph
        The model's true graph, over the same nodes as the cases.
    replace : bool
        Replace a folder that exists instead of refusing it.

    Returns
    -------
    pathlib.Path
        The folder written.

    Raises
    ------
    ValueError
        For no case, cases with other nodes or SLI than the first or than the graph, data of
        another shape or not floating point, a root or SLI that is no node, no root, or a
        normal length that leaves no normal or no faulty row; the message names the case.
    FileExistsError
        When the folder exists and `replace` is false.
    """
    target = Path(folder)
    order = _column_order(cases, graph)

    def fill(temporary: Path) -> None:
        _write_graph(temporary / "graph.json", graph, order)
        cases_folder = temporary / "cases"
        cases_folder.mkdir()
        (cases_folder / "index").write_text(f"{len(cases)}\n", encoding="utf-8")
        for number, case in enumerate(cases):
            _write_case(cases_folder / str(number), case, order)

    write_folder(target, fill, replace=replace)
    return target


def _column_order(cases: Sequence[CircaCase], graph: TrueGraph) -> list[str]:
    """The nodes in CIRCA's column order, the SLI first; refuses cases that do not fit it."""
    if not cases:
        raise ValueError("no case to write")
    first = cases[0]
    for number, case in enumerate(cases):
        where = f"case {number}"
        if len(set(case.names)) != len(case.names):
            raise ValueError(f"{where}: a node is named twice in {', '.join(case.names)}")
        if set(case.names) != set(first.names) or case.sli != first.sli:
            raise ValueError(f"{where}: other nodes or another SLI than case 0; a CIRCA dataset has one graph, "
                             "so its cases share their nodes and SLI")
        if case.sli not in case.names:
            raise ValueError(f"{where}: the SLI {case.sli!r} is not a node ({', '.join(case.names)})")
        if not case.roots:
            raise ValueError(f"{where}: no root")
        for root in case.roots:
            if root not in case.names:
                raise ValueError(f"{where}: root {root!r} is not a node ({', '.join(case.names)})")
        if case.data.ndim != 2 or case.data.shape[1] != len(case.names) or case.data.dtype.kind != "f":
            raise ValueError(f"{where}: the data are {case.data.dtype} of shape {case.data.shape}, not floating "
                             f"point of shape (steps, {len(case.names)})")
        if not 0 < case.length_normal < case.data.shape[0]:
            raise ValueError(f"{where}: length_normal {case.length_normal} leaves no normal or no faulty row of "
                             f"{case.data.shape[0]}")
    if set(first.names) != set(graph.nodes):
        raise ValueError(f"the cases' nodes ({', '.join(first.names)}) are not the graph's ({', '.join(graph.nodes)})")
    return [first.sli, *(name for name in first.names if name != first.sli)]


def _write_graph(path: Path, graph: TrueGraph, order: list[str]) -> None:
    column = {name: number for number, name in enumerate(order)}
    pairs = sorted({(column[edge.parent], column[edge.child]) for edge in graph.edges if edge.parent != edge.child})
    nodes = [{"entity": ENTITY, "metric": str(number)} for number in range(len(order))]
    path.write_text(json.dumps({"nodes": nodes, "edges": [list(pair) for pair in pairs]}, indent=2) + "\n",
                    encoding="utf-8")


def _write_case(folder: Path, case: CircaCase, order: list[str]) -> None:
    import pandas as pd  # only an export writes CSV: importing this module stays light

    folder.mkdir()
    position = {name: number for number, name in enumerate(case.names)}
    columns = case.data[:, [position[name] for name in order]]
    # The shortest text that reads back to the same value at the data's precision; CIRCA's
    # reader takes "nan" for a missing value.
    (folder / "data.csv").write_text(pd.DataFrame(columns).to_csv(header=False, index=False, na_rep="nan"),
                                     encoding="utf-8")
    info = {"causes": [order.index(root) for root in case.roots], "length_normal": case.length_normal,
            "sli": case.sli, "nodes": order, "roots": list(case.roots)}
    if case.dataset is not None:
        info["dataset"] = case.dataset
    (folder / "info.json").write_text(json.dumps(info, indent=2) + "\n", encoding="utf-8")
