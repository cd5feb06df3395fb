"""Root-cause rankings: reading them from files, and scoring them against each case's true roots
under the convention of brevanta or of a peer, so that a number says how it was counted.

A ranking lists node names, most likely root cause first. An entry may be a set of tied names:
a tie counts as every order of its names equally likely, and each number is its expectation
over those orders (a tie across place k adds, for each root in it, the share of its places
within the first k). A root in a tie has the mean of the tie's places as its rank; a root the
ranking leaves out has no rank and is missed at every k.

AC@k of one case, by convention (Avg@5 is the mean of AC@1..5; over many cases each number is
the mean over the cases that have roots):

- ``brevanta``: the roots within the first k, out of min(k, roots), so that a case reaches 1
  at k once every root that fits in k places is there.
- ``circa``: the roots within the first k, out of all the case's roots, as CIRCA's
  ``Evaluation`` counts (``circa.alg.common``): a case of 3 roots reaches 1 only from k = 3.
- ``rcaeval``: 1 when the case's first root is within the first k, else 0, as RCAEval's
  ``Evaluator`` counts; it takes one answer per case, and RCAEval's evaluation reads the first
  line of ``root_cause.txt``. The roots of a case are therefore taken in order here.

On one root and no ties the three agree.

A case's truth, for scoring a ranking from the command line, is a case folder (brevanta-inject
``--case`` or brevanta-export's rca-cases: ``info.json`` and ``graph.json``), that folder's
``info.json``, or brevanta-bench's ``models/NAME.fault.json`` (its nodes from ``NAME.truth.json``
beside it).
"""

from __future__ import annotations

import json
import os
from collections.abc import Collection, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

from brevanta_tools import cli
from brevanta_tools.model.config import JSON_BYTES_PER_FILE_BYTE, read_input
from brevanta_tools.layout import Layout

__all__ = ["CONVENTIONS", "DEFAULT_CONVENTION", "KS", "CaseTruth", "Entry", "RankingError", "format_ranking",
           "is_case_truth", "parse_ranking", "read_case_truth", "read_ranking", "score_ranking", "score_ranking_file"]

Convention = Literal["brevanta", "circa", "rcaeval"]
CONVENTIONS: tuple[Convention, ...] = ("brevanta", "circa", "rcaeval")
DEFAULT_CONVENTION: Convention = "brevanta"
KS = (1, 2, 3, 4, 5)

Entry = str | frozenset[str]
"""One place of a ranking: a node name, or a set of names tied for the places they take."""


class RankingError(ValueError):
    """A ranking that cannot be read or scored; the message names the file or case and the entry."""


def read_ranking(path: str | os.PathLike[str], nodes: Collection[str]) -> list[Entry]:
    """Reads a ranking from a JSON file and checks it against the truth's nodes.

    Parameters
    ----------
    path : str or os.PathLike
        Either what brevanta-bench writes for a root-cause method under ``estimates/``, an
        object ``{"ranking": [...]}``, or a plain JSON list. An entry is a node name, or a list
        of tied names.
    nodes : collection of str
        The truth's nodes: every name of the ranking must be one of them.

    Returns
    -------
    list of str or frozenset of str
        The entries, most likely root cause first; a tie as a frozenset.

    Raises
    ------
    RankingError
        When the file cannot be read or is no ranking, and for an empty ranking, an entry that
        is neither a name nor a list of names, a name the truth does not have, or a name listed
        twice; the message names the file and the entry.
    """
    source = os.fspath(path)
    try:
        text = read_input(path, kind="Ranking", language="JSON", cost=JSON_BYTES_PER_FILE_BYTE).decode("utf-8")
    except OSError as error:
        raise RankingError(cli.cannot_read(source, error)) from None
    except UnicodeDecodeError as error:
        raise RankingError(f"{source}: not UTF-8 text ({error.reason} at byte {error.start})") from None
    try:
        value = json.loads(text)
    except json.JSONDecodeError as error:
        raise RankingError(f"{source}:{error.lineno}: not JSON: {error.msg}") from None
    if isinstance(value, dict):
        if "ranking" not in value:
            raise RankingError(f'{source}: an object without "ranking"; a ranking is a JSON list of node names '
                               'or an object {"ranking": [...]}')
        value = value["ranking"]
    ranking = parse_ranking(value, nodes, source)
    if not ranking:
        raise RankingError(f"{source}: the ranking is empty")
    return ranking


def parse_ranking(value: object, nodes: Collection[str] | None = None, source: str = "<ranking>") -> list[Entry]:
    """A ranking from JSON-like data: a list whose entries are names or collections of tied names.

    Parameters
    ----------
    value : object
        A sequence of entries, such as a list (a tie as a list, set or tuple of names).
    nodes : collection of str, optional
        The truth's nodes; when given, every name must be one of them.
    source : str
        What the messages name.

    Returns
    -------
    list of str or frozenset of str
        The entries, a tie as a frozenset.

    Raises
    ------
    RankingError
        For a value that is no list, an entry that is neither a name nor a non-empty collection
        of names, a name not in `nodes`, or a name listed twice.
    """
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise RankingError(f"{source}: a ranking is a list of node names, not {_kind(value)}")
    known = None if nodes is None else set(nodes)
    first: dict[str, int] = {}
    entries: list[Entry] = []
    for number, entry in enumerate(value, start=1):
        where = f"{source}: entry {number}"
        if isinstance(entry, str):
            names = [entry]
        elif isinstance(entry, (list, tuple, set, frozenset)) and entry and all(isinstance(n, str) for n in entry):
            names = list(entry)
        else:
            raise RankingError(f"{where} ({json.dumps(entry, default=repr)}) is neither a node name nor a non-empty "
                               "list of tied names")
        for name in names:
            if known is not None and name not in known:
                raise RankingError(f"{where} names {name!r}, which is not a node of the truth")
            if name in first:
                place = "" if first[name] == number else f" (first in entry {first[name]})"
                raise RankingError(f"{where} lists {name!r} twice{place}")
            first[name] = number
        entries.append(entry if isinstance(entry, str) else frozenset(names))
    return entries


def _kind(value: object) -> str:
    return "null" if value is None else f"a {type(value).__name__}"


def score_ranking(rankings: Sequence[Sequence[str | Collection[str]]], roots: Sequence[str | Collection[str]], *,
                  convention: Convention = DEFAULT_CONVENTION, nodes: Collection[str] | None = None) -> dict[str, Any]:
    """Root-cause metrics of rankings (best first) against each case's true roots.

    Parameters
    ----------
    rankings : sequence of rankings
        One ranking per case; an entry is a name or a collection of tied names.
    roots : sequence of str or collection of str
        Each case's roots, a single root possibly as one string. Under ``rcaeval`` the first
        root is the case's answer, so a case of several roots gives them as a list or tuple.
    convention : {"brevanta", "circa", "rcaeval"}
        How AC@k counts the roots of a case (see the module's docstring).
    nodes : collection of str, optional
        The truth's nodes; when given, a ranking naming any other node is refused.

    Returns
    -------
    dict
        ``convention``, ``cases``, ``cases_with_roots``, ``ac@1`` .. ``ac@5`` and ``avg@5``
        (None without a case that has roots), and ``per_case``: for each case its number of
        ``roots``, its own ``ac@k`` and ``avg@5`` (None without roots) and the ``ranks`` of its
        roots (None for a root left out).

    Raises
    ------
    RankingError
        For another number of rankings than of cases, an unknown convention, a root named twice,
        an unordered set of several roots under ``rcaeval``, or a ranking that `parse_ranking`
        refuses.

    Examples
    --------
    >>> result = score_ranking([["a", "b", "c"]], [["c", "a"]], convention="circa")
    >>> result["ac@1"], result["ac@2"], result["per_case"][0]["ranks"]
    (0.5, 0.5, {'c': 3, 'a': 1})
    """
    if convention not in CONVENTIONS:
        raise RankingError(f"convention {convention!r} is not one of {', '.join(CONVENTIONS)}")
    if len(rankings) != len(roots):
        raise RankingError(f"{len(rankings)} rankings for {len(roots)} cases of roots")
    cases = [_case(parse_ranking(ranking, nodes, f"ranking {number}"), _roots(case_roots, number, convention),
                   convention)
             for number, (ranking, case_roots) in enumerate(zip(rankings, roots))]
    scored = [case for case in cases if case["roots"]]
    result: dict[str, Any] = {"convention": convention, "cases": len(cases), "cases_with_roots": len(scored)}
    for key in [f"ac@{k}" for k in KS] + ["avg@5"]:
        result[key] = sum(case[key] for case in scored) / len(scored) if scored else None
    result["per_case"] = cases
    return result


def _roots(value: str | Collection[str], number: int, convention: Convention) -> list[str]:
    """A case's roots in order; refuses a root named twice, and several unordered ones where order counts."""
    if isinstance(value, str):
        return [value]
    if convention == "rcaeval" and len(value) > 1 and not isinstance(value, Sequence):
        raise RankingError(f"case {number}: convention rcaeval scores the first root only, so give the case's "
                           f"{len(value)} roots in order (a list), not as a set")
    ordered = list(value) if isinstance(value, Sequence) else sorted(value)
    if len(set(ordered)) != len(ordered):
        raise RankingError(f"case {number}: a root is named twice in {ordered}")
    return ordered


def _case(ranking: list[Entry], roots: list[str], convention: Convention) -> dict[str, Any]:
    # Each root's chance of lying within the first k places, for every k, and its (mean) rank.
    within: dict[str, list[float]] = {root: [0.0] * len(KS) for root in roots}
    ranks: dict[str, float | int | None] = dict.fromkeys(roots)
    start = 0
    for entry in ranking:
        group = (entry,) if isinstance(entry, str) else tuple(entry)
        rank = start + (len(group) + 1) / 2
        for name in group:
            if name in within:
                ranks[name] = int(rank) if rank.is_integer() else rank
                within[name] = [min(max(k - start, 0), len(group)) / len(group) for k in KS]
        start += len(group)
    case: dict[str, Any] = {"roots": len(roots)}
    for index, k in enumerate(KS):
        if not roots:
            value = None
        elif convention == "rcaeval":
            value = within[roots[0]][index]
        else:
            found = sum(chances[index] for chances in within.values())
            value = found / (min(k, len(roots)) if convention == "brevanta" else len(roots))
        case[f"ac@{k}"] = value
    case["avg@5"] = sum(case[f"ac@{k}"] for k in KS) / len(KS) if roots else None
    case["ranks"] = ranks
    return case


@dataclass(frozen=True)
class CaseTruth:
    """What a ranking of one case is scored against: the case's nodes and its roots in order."""

    source: str
    nodes: tuple[str, ...]
    roots: tuple[str, ...]


_CASE_INFO = "info.json"


def is_case_truth(path: str | os.PathLike[str]) -> bool:
    """Whether a truth names one case (a folder that holds an ``info.json``, an ``info.json`` or a
    ``.fault.json``) rather than a graph."""
    name = Path(path).name
    return (Path(path) / _CASE_INFO).is_file() or name == _CASE_INFO or Layout.is_fault(name)


def read_case_truth(path: str | os.PathLike[str]) -> CaseTruth:
    """A case's nodes and roots (see the module's docstring for the files read).

    Raises
    ------
    RankingError
        When a file cannot be read or holds no case; the message names the file and key.
    """
    given = Path(path)
    if given.is_dir():
        info, graph = given / _CASE_INFO, given / "graph.json"
    elif Layout.is_fault(given.name):
        info, graph = given, Layout.truth_of_fault(given)
    else:
        info, graph = given, given.with_name("graph.json")
    truth = _json_object(info).get("truth")
    roots = truth.get("root_causes") if isinstance(truth, Mapping) else None
    if not (isinstance(roots, list) and roots and all(isinstance(root, str) for root in roots)):
        raise RankingError(f"{info}: truth.root_causes is not a non-empty list of node names; a case's truth is "
                           "the info.json brevanta-inject writes or the .fault.json brevanta-bench writes")
    nodes = _json_object(graph).get("nodes")
    if not (isinstance(nodes, list) and all(isinstance(node, str) for node in nodes)):
        raise RankingError(f"{graph}: nodes is not a list of node names")
    for root in roots:
        if root not in nodes:
            raise RankingError(f"{info}: root {root!r} is not a node of {graph}")
    return CaseTruth(os.fspath(path), tuple(nodes), tuple(roots))


def _json_object(path: Path) -> dict[str, Any]:
    try:
        value = json.loads(read_input(path, kind="Case file", language="JSON", cost=JSON_BYTES_PER_FILE_BYTE))
    except OSError as error:
        raise RankingError(cli.cannot_read(path, error)) from None
    except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as error:
        raise RankingError(f"{path}: not JSON ({error})") from None
    if not isinstance(value, dict):
        raise RankingError(f"{path}: not a JSON object")
    return value


def score_ranking_file(truth: CaseTruth, path: str | os.PathLike[str], *,
                       convention: Convention = DEFAULT_CONVENTION) -> dict[str, Any]:
    """One ranking file scored against a case: ``ranking``, ``truth``, ``convention``, ``roots``,
    ``ac@1`` .. ``ac@5``, ``avg@5`` and ``ranks`` (None for a root the ranking leaves out).
    RankingError for a ranking that `read_ranking` refuses."""
    case = score_ranking([read_ranking(path, truth.nodes)], [list(truth.roots)], convention=convention)["per_case"][0]
    return {"ranking": os.fspath(path), "truth": truth.source, "convention": convention, "roots": list(truth.roots),
            **{key: case[key] for key in [*(f"ac@{k}" for k in KS), "avg@5"]}, "ranks": case["ranks"]}


def format_ranking(result: Mapping[str, Any]) -> str:
    """A scored ranking as a table: AC@1..5 and Avg@5, then each root's rank."""
    keys = [*(f"ac@{k}" for k in KS), "avg@5"]
    lines = [f"{result['ranking']}  (convention {result['convention']}; truth {result['truth']})",
             "  " + "".join(f"{key.replace('ac', 'AC').replace('avg', 'Avg'):>8}" for key in keys),
             "  " + "".join(f"{result[key]:>8.3f}" for key in keys)]
    lines += [f"  rank of {root}: {'not ranked' if rank is None else rank}" for root, rank in result["ranks"].items()]
    return "\n".join(lines)
