"""The true graph as the scorers read it (a configuration, or a graph JSON as `brevanta-check
--graph` prints it), and the links that graph files list: checked once here for the scorer of
graphs and the scorer of graphs of marks."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from brevanta_tools import cli
from brevanta_tools.model.config import (
    JSON_BYTES_PER_FILE_BYTE, approximate_size, available_memory, read_input, size_budget,
)
from brevanta_tools.model.graph import Edge, TrueGraph, read_graph

__all__ = [
    "BYTES_PER_CANDIDATE", "MARKS", "MARK_CODES", "Link", "ScoreInputError", "check_candidates", "describe_link",
    "graph_of_json", "json_link", "link_of", "name_index", "read_json", "read_truth",
]

MARKS = ("", "-->", "o-o", "x-x")
MARK_CODES = {mark: code for code, mark in enumerate(MARKS) if mark}
# Memory per candidate link while an estimate is read and scored: its mark, score and p-value,
# and the temporaries of scoring.
BYTES_PER_CANDIDATE = 64


class ScoreInputError(ValueError):
    """An input that cannot be read or does not fit the truth; the message names the source."""


@dataclass(frozen=True)
class Link:
    """`parent` -> `child` at `lag`; at lag 0 the mark may say the link is unoriented (o-o) or its
    orientation conflicting (x-x), and then parent and child are in node order."""

    parent: str
    child: str
    lag: int
    mark: str = "-->"
    score: float | None = None


def read_truth(path: str | os.PathLike[str]) -> TrueGraph:
    """The true graph: a configuration file's, or a graph JSON as `brevanta-check --graph` prints it."""
    source = os.fspath(path)
    try:
        if Path(source).suffix.lower() == ".json":
            truth = graph_of_json(read_json(path, "Truth"), source)
        else:
            truth = read_graph(source)
        check_candidates(len(truth.nodes), max((edge.lag for edge in truth.edges), default=0), source)
        return truth
    except ScoreInputError:
        raise
    except (OSError, UnicodeDecodeError) as error:
        raise ScoreInputError(cli.cannot_read(source, error)) from None
    except ValueError as error:  # JSON and configuration errors name the source and line themselves
        text = str(error)
        raise ScoreInputError(text if text.startswith(source) else f"{source}: {text}") from None


def read_json(path: str | os.PathLike[str], kind: str) -> object:
    """A JSON file's data, read within its budget. ScoreInputError when it nests too deeply."""
    data = read_input(path, kind=kind, language="JSON", cost=JSON_BYTES_PER_FILE_BYTE)
    try:
        return json.loads(data)
    except RecursionError:
        raise ScoreInputError(cli.cannot_read(os.fspath(path), "the JSON is nested too deeply")) from None


def graph_of_json(data: object, source: str) -> TrueGraph:
    """The true graph of a graph JSON's data: named nodes, directed links and nothing more."""
    if not isinstance(data, Mapping) or not isinstance(data.get("nodes"), list) or not isinstance(
            data.get("edges"), list):
        raise ScoreInputError(f"{source}: not a graph: a JSON object with lists 'nodes' and 'edges'")
    nodes = [str(name) for name in data["nodes"]]
    name_index(nodes, source)
    edges = []
    for position, edge in enumerate(data["edges"]):
        link = json_link(edge, position, source)
        if link.mark != "-->" or link.score is not None:
            raise ScoreInputError(f"{source}: edge {position} of the true graph has a mark or a score; its edges "
                                  "are directed links and nothing more")
        for name in (link.parent, link.child):
            if name not in nodes:
                raise ScoreInputError(f"{source}: edge {position} names {name!r}, which is not among the nodes")
        edges.append(Edge(link.parent, link.child, link.lag))
    return TrueGraph(nodes, list(dict.fromkeys(edges)))


def json_link(edge: object, position: int, source: str) -> Link:
    """The link of a JSON edge object at `position` of its list: parent, child, lag, and optionally mark and score."""
    if not isinstance(edge, Mapping) or not {"parent", "child", "lag"} <= set(edge):
        raise ScoreInputError(f"{source}: edge {position} is not an object with parent, child and lag")
    unknown = sorted(set(edge) - {"parent", "child", "lag", "mark", "score"})
    if unknown:
        raise ScoreInputError(f"{source}: edge {position} has unknown key {unknown[0]!r}")
    return link_of(Link(edge["parent"], edge["child"], edge["lag"], edge.get("mark", "-->"), edge.get("score")),
                    f"{source}: edge {position}")


def link_of(value: Link | Edge | tuple[Any, ...], source: str) -> Link:
    """A link, an edge or a tuple (parent, child, lag[, mark[, score]]) as a checked Link of plain types."""
    if isinstance(value, Link):
        link = value
    else:
        try:
            link = Link(*value)
        except TypeError:
            raise ScoreInputError(f"{source}: {value!r} is not a (parent, child, lag[, mark[, score]]) link") from None
    if isinstance(link.lag, bool) or not isinstance(link.lag, (int, np.integer)) or link.lag < 0:
        raise ScoreInputError(f"{source}: link {describe_link(link)} has lag {link.lag!r}, not an integer of 0 or more")
    if link.mark not in MARK_CODES:
        raise ScoreInputError(f"{source}: link {describe_link(link)} has mark {link.mark!r}; marks are -->, o-o and x-x")
    if link.mark != "-->" and link.lag > 0:
        raise ScoreInputError(f"{source}: link {describe_link(link)} is lagged, so time orients it; only a same-step "
                              "link can be o-o or x-x")
    number = (int, float, np.integer, np.floating)
    if link.score is not None and (isinstance(link.score, bool) or not isinstance(link.score, number)
                                   or math.isnan(link.score)):
        raise ScoreInputError(f"{source}: link {describe_link(link)} has score {link.score!r}, not a number")
    return Link(str(link.parent), str(link.child), int(link.lag), link.mark,
                None if link.score is None else float(link.score))


def describe_link(link: Link) -> str:
    """A link as messages show it: `P --> C (lag L)`."""
    return f"{link.parent} {link.mark} {link.child} (lag {link.lag})"


def name_index(names: Sequence[str], source: str) -> dict[str, int]:
    """Each node name's position; ScoreInputError for a name listed twice."""
    index: dict[str, int] = {}
    for position, name in enumerate(names):
        if name in index:
            raise ScoreInputError(f"{source}: node {name!r} is listed twice")
        index[name] = position
    return index


def check_candidates(count: int, tau_max: int, source: str, bytes_per_candidate: int = BYTES_PER_CANDIDATE) -> None:
    """Refuses, before anything is allocated, a graph whose candidate links (count x count x
    (tau_max + 1)) would not fit in the memory this process can still get."""
    candidates = count * count * (tau_max + 1)
    available = available_memory()
    if candidates > size_budget(available, bytes_per_candidate):
        raise ScoreInputError(
            f"{source}: {count:,} nodes at lags up to {cli.shown(tau_max)} make {cli.shown(candidates)} candidate "
            f"links, {approximate_size(candidates * bytes_per_candidate)} to read and score; "
            f"{'an unknown amount' if available is None else approximate_size(available)} is available")
