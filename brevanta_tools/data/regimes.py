"""Regime changes inside one run: a node's intercept or a parent's coefficient that switches at
a step (or back and forth every k steps), and a slow trend, made of terms gated on the
injector's clock (brevanta_tools.model.clock), so the module runs them as it runs any model.

A Switch of node v from step T adds `intercept` to v's predictor and sets the coefficient of
`parent` at `lag` in it to `coefficient`, from T to the run's last step; with `every` k, the
switched regime holds for k steps, the model's own for the next k, and so on. A Trend adds
`slope` x (t - T) to v's predictor at every step t from T on. Steps are the simulator's time
steps, as in a case's `time` column; the first main step is WARM_UP_STEPS.

A parent's coefficient is the sum of the `value` of v's terms that read that parent alone at
that lag, without indicators; its other reads (products, indicators) stay as they are. The
truth lists each regime (which switches are on), the runs of steps it holds and its true graph:
an edge leaves the graph in a regime where its coefficient is 0 and no other term reads it.
Trends change no edge. The data gains no column: the tools leave the clock out of every table.
"""

from __future__ import annotations

import io
import math
from collections.abc import Mapping, Sequence
from dataclasses import asdict, dataclass, fields
from typing import Any

import numpy as np
from ruamel.yaml import YAML
from ruamel.yaml.comments import CommentedMap, CommentedSeq

from brevanta_tools import cli
from brevanta_tools.model.clock import CLOCK_LIMIT, CLOCK_NAME, clock_names, clock_section, is_same_step, same_step_key
from brevanta_tools.model.config import ConfigError, compose, node_sections
from brevanta_tools.fields import FieldError, named
from brevanta_tools.model.graph import Edge, TrueGraph, graph_of
from brevanta_tools.model.hidden import hidden_of_text, truth_json
from brevanta_tools.simulation import MAX_STEPS, WARM_UP_STEPS

__all__ = ["MAX_PIECES", "RegimeError", "Switch", "Trend", "apply_regimes", "clock_at", "parse_change"]

# Kernel types whose draws evaluate their terms.
WITH_TERMS = ("linear", "poisson", "binomial")
MAX_PIECES = 1000  # gated terms of one switch, each evaluated at every step of its node
FLOAT32_MAX = float(np.finfo(np.float32).max)


class RegimeError(FieldError):
    """A regime change that cannot be made; the message names the change (`switch` or `trend`) or
    parameter at fault, or the node, and what is allowed (`flagged()`: with the command line's flags)."""


@dataclass(frozen=True)
class Switch:
    """From step `at` on (for `every` steps at a time when above 0, alternating with the
    model's own regime), `intercept` added to `node`'s predictor and, when `parent` is given,
    the coefficient of `parent` at `lag` set to `coefficient`."""

    node: str
    at: int
    every: int = 0
    intercept: float = 0.0
    parent: str | None = None
    lag: int = 0
    coefficient: float | None = None

    def starts(self, last: int) -> list[int]:
        """The first step of each run of one regime, from `at` to the step `last`: the switched
        one first, then the model's own, and so on."""
        return [self.at] if not self.every else list(range(self.at, last + 1, self.every))

    def intervals(self, last: int) -> list[list[int]]:
        """The runs of steps the switch is on, each as [first, last], both inclusive."""
        starts = self.starts(last)
        return [[start, min(start + self.every - 1, last) if self.every else last] for start in starts[::2]]


@dataclass(frozen=True)
class Trend:
    """`slope` x (t - at) added to `node`'s predictor at every step t from `at` on."""

    node: str
    at: int
    slope: float


Change = Switch | Trend


def clock_at(step: int) -> int:
    """The clock's value at a time step of a run's main steps (1 at the first)."""
    return step - WARM_UP_STEPS + 1


def parse_change(flag: str, value: str) -> Change:
    """A change from a flag's KEY=VALUE,... text: `--switch node=x3,at=500[,every=100][,intercept=2]
    [,parent=x1,lag=1,coefficient=0]` or `--trend node=x3,at=500,slope=0.01`. RegimeError names
    the flag and the key."""
    kind = Trend if flag == "--trend" else Switch
    types = {item.name: item.type for item in fields(kind)}
    given: dict[str, Any] = {}
    for part in filter(None, (part.strip() for part in value.split(","))):
        key, equals, text = part.partition("=")
        key, text = key.strip(), text.strip()
        if not equals or key not in types:
            raise RegimeError(f"{flag} {value!r}: {key!r} is not one of {', '.join(types)} (KEY=VALUE,...)")
        if key in given:
            raise RegimeError(f"{flag} {value!r}: {key} is given twice")
        wanted = str(types[key])
        try:
            given[key] = text if key in ("node", "parent") else int(text) if "int" in wanted else float(text)
        except ValueError:
            number = "a whole number" if "int" in wanted else "a number"
            raise RegimeError(f"{flag} {value!r}: {key} must be {number}, not {text!r}") from None
    missing = [name for name in ("node", "at", "slope") if name in types and name not in given]
    if missing:
        raise RegimeError(f"{flag} {value!r}: give {', '.join(missing)}")
    return kind(**given)


def _simple(term: Mapping[str, Any]) -> tuple[str, int] | None:
    """The (parent, lag) that a term reads alone as a coefficient, without indicators; else None."""
    variables = term.get("variables")
    if term.get("indicators") or not isinstance(variables, Mapping) or len(variables) != 1:
        return None
    (lag, names), = variables.items()
    if not isinstance(names, list) or len(names) != 1:
        return None
    try:
        return str(names[0]), 0 if is_same_step(lag) else int(str(lag), 0)
    except ValueError:
        return None


def _reads(term: Mapping[str, Any]) -> set[tuple[str, int]]:
    """Every (node, lag) a term reads, its indicators' included."""
    found: set[tuple[str, int]] = set()
    variables = term.get("variables")
    pairs: list[tuple[object, object]] = list(variables.items()) if isinstance(variables, Mapping) else []
    for indicator in term.get("indicators") or []:
        if isinstance(indicator, Mapping) and isinstance(indicator.get("variable"), Mapping):
            pairs += list(indicator["variable"].items())
    for lag, names in pairs:
        for name in names if isinstance(names, list) else [names]:
            try:
                found.add((str(name), 0 if is_same_step(lag) else int(str(lag), 0)))
            except ValueError:
                continue
    return found


def _check(change: Change, kernels: Mapping[str, Any], rows: Mapping[str, set[tuple[str, int]]], last: int) -> None:
    flag = named("trend" if isinstance(change, Trend) else "switch")
    if change.node not in kernels:
        raise RegimeError(f"{flag}: '{change.node}' is not a node of the model")
    kernel = kernels[change.node]
    kind = kernel.get("type") if isinstance(kernel, Mapping) else None
    if kind not in WITH_TERMS:
        raise RegimeError(f"{flag}: node '{change.node}' has a {kind} kernel, whose draws evaluate no terms; a regime "
                          f"changes {', '.join(WITH_TERMS)} nodes")
    if not WARM_UP_STEPS <= change.at <= last:
        raise RegimeError(f"{flag}: at {change.at} is outside the run's main steps, {WARM_UP_STEPS} to {last}")
    if clock_at(last) > CLOCK_LIMIT:
        raise RegimeError(f"{flag}: the run's last step {last} is beyond step {CLOCK_LIMIT + WARM_UP_STEPS - 1}, as "
                          "far as the clock's 32-bit float counts exactly")
    numbers = [change.slope] if isinstance(change, Trend) else [change.intercept, change.coefficient or 0.0]
    if not all(math.isfinite(number) and abs(number) <= FLOAT32_MAX for number in numbers):
        raise RegimeError(f"{flag}: {cli.shown(numbers)} must be finite numbers within single precision")
    if isinstance(change, Trend):
        return
    if change.every < 0:
        raise RegimeError(f"{named('switch')}: every {change.every} must be 0 (switch once) or a number of steps "
                          "above 0")
    if len(change.starts(last)) > MAX_PIECES:
        raise RegimeError(f"{named('switch')}: every {change.every} switches more than {MAX_PIECES} times by step "
                          f"{last}")
    if (change.parent is None) != (change.coefficient is None):
        raise RegimeError(f"{named('switch')}: parent and coefficient go together (with lag, 0 by default)")
    if change.parent is not None and (change.parent, change.lag) not in rows[change.node]:
        raise RegimeError(f"{named('switch')}: node '{change.node}' does not read '{change.parent}' at lag "
                          f"{change.lag}; a switch changes the coefficient of a parent it reads")
    if change.parent is None and not change.intercept:
        raise RegimeError(f"{named('switch')}: give an intercept other than 0, or a parent and its coefficient")


def _coefficient(terms: Sequence[Mapping[str, Any]], parent: str, lag: int) -> float:
    return sum(float(term.get("value", 0.0)) for term in terms if _simple(term) == (parent, lag))


def _gated(step: int, sign: float, intercept: float, slope: float = 0.0,
           read: tuple[str, int] | None = None, value: float = 0.0) -> CommentedMap:
    indicator = CommentedMap(type="greater_or_equal_than_value", variable={0: CLOCK_NAME}, threshold=clock_at(step))
    term = CommentedMap(intercept=sign * intercept) if intercept else CommentedMap()
    if slope:
        term["value"], term["variables"] = sign * slope, CommentedMap({0: [CLOCK_NAME]})
    elif read is not None:
        term["value"], term["variables"] = sign * value, CommentedMap({read[1]: [read[0]]})
    term["indicators"] = [indicator]
    return term


def apply_regimes(text: str, changes: Sequence[Change], steps: int, *,
                  source: str = "<model>") -> tuple[str, dict[str, Any]]:
    """The model with its regime changes, for a run of `steps` main steps, and their truth.

    Parameters
    ----------
    text
        The model's configuration; it may hold the injector's clock already (a faulted model).
    changes
        Switches and trends, in the order their terms are added.
    steps
        The run's main steps: an alternating switch has terms up to the last one.
    source
        The name errors give the model.

    Returns
    -------
    tuple of (str, dict)
        The text, and the truth: ``changes`` (each as given, with a switched coefficient's
        ``coefficient_before``), and ``regimes``, each with ``switches`` (the indices of those on),
        ``intervals`` ([first, last] steps, both inclusive) and ``graph`` (the truth a case's
        graph.json holds, for that regime).

    Raises
    ------
    RegimeError
        Before any change, for a node, parent, step or number that cannot work.
    """
    if not 1 <= steps <= MAX_STEPS:
        raise RegimeError(f"{named('steps')} {cli.shown(steps)}: a run has from 1 to {MAX_STEPS:,} main steps")
    last = WARM_UP_STEPS + steps - 1
    try:
        root = compose(text, source)
        sections = node_sections(root, source)
        graph = graph_of(root, source)
    except ConfigError as error:
        raise RegimeError(str(error)) from None
    has_clock = bool(clock_names(sections))
    if not has_clock and any(section.name == CLOCK_NAME for section in sections):
        raise RegimeError(f"{source}: node '{CLOCK_NAME}' clashes with the name kept for the clock; rename it")
    yaml = YAML(typ="rt")
    yaml.preserve_quotes = True
    yaml.width = 4096
    yaml.indent(mapping=2, sequence=4, offset=2)
    document = yaml.load(text)
    kernels = {str(name): (section or {}).get("kernel") for name, section in document.items()}
    rows: dict[str, set[tuple[str, int]]] = {name: set() for name in kernels}
    for edge in graph.edges:
        rows[edge.child].add((edge.parent, edge.lag))
    for change in changes:
        _check(change, kernels, rows, last)
    # Each node's terms as the model writes them, before the gated ones are added.
    terms_of = {name: _terms(kernel) for name, kernel in kernels.items()}
    keys = {str(name): name for name in document}
    base: dict[int, float] = {}
    for number, change in enumerate(changes):
        section = document[keys[change.node]]
        kernel = section["kernel"]
        kept = _terms(kernel)
        if isinstance(change, Trend):
            added = [_gated(change.at, 1.0, -change.slope * clock_at(change.at), change.slope)]
        else:
            read = None if change.parent is None else (change.parent, change.lag)
            delta = 0.0
            if read is not None:
                base[number] = _coefficient(kept, *read)
                delta = float(change.coefficient) - base[number]  # type: ignore[arg-type]
            added = [_gated(start, 1.0 if turn % 2 == 0 else -1.0, change.intercept, read=read, value=delta)
                     for turn, start in enumerate(change.starts(last))]
        kernel["terms"] = CommentedSeq([*kept, *added])
        row = section.get("dependencies")
        if not isinstance(row, Mapping):
            row = section["dependencies"] = CommentedMap()
        lag = same_step_key(row)
        if CLOCK_NAME not in (row.get(lag) or []):
            row[lag] = CommentedSeq([*(row.get(lag) or []), CLOCK_NAME])
    if not has_clock and changes:
        document[CLOCK_NAME] = clock_section()
    out = io.StringIO()
    yaml.dump(document, out)
    return out.getvalue(), _truth(text, graph, terms_of, changes, base, last)


def _terms(kernel: object) -> list[Any]:
    terms = kernel.get("terms") if isinstance(kernel, Mapping) else None
    return list(terms) if isinstance(terms, list) else []


def _truth(text: str, graph: TrueGraph, terms_of: Mapping[str, list[Any]], changes: Sequence[Change],
           base: Mapping[int, float], last: int) -> dict[str, Any]:
    switches = [(number, change) for number, change in enumerate(changes) if isinstance(change, Switch)]
    on_at: dict[int, list[list[int]]] = {number: change.intervals(last) for number, change in switches}
    cuts = sorted({WARM_UP_STEPS, last + 1} | {bound for spans in on_at.values() for first, final in spans
                                                for bound in (first, final + 1)})
    regimes: dict[tuple[int, ...], list[list[int]]] = {}
    for first, end in zip(cuts, cuts[1:]):
        active = tuple(number for number, spans in on_at.items()
                       if any(low <= first <= high for low, high in spans))
        spans = regimes.setdefault(active, [])
        if spans and spans[-1][1] == first - 1:
            spans[-1][1] = end - 1
        else:
            spans.append([first, end - 1])
    hidden = hidden_of_text(text)
    listed = []
    for active, spans in regimes.items():
        coefficients: dict[tuple[str, str, int], float] = {}
        for number, change in switches:
            if change.parent is not None:
                key = (change.parent, change.node, change.lag)
                coefficients[key] = change.coefficient if number in active else base[number]  # type: ignore[assignment]
        edges = [edge for edge in graph.edges
                 if coefficients.get((edge.parent, edge.child, edge.lag), 1.0) != 0
                 or _read_otherwise(terms_of.get(edge.child, []), edge)]
        listed.append({"switches": list(active), "intervals": spans,
                       "graph": truth_json(TrueGraph(list(graph.nodes), edges), hidden)})
    described = []
    for number, made in enumerate(changes):
        item = {"type": "trend" if isinstance(made, Trend) else "switch", **asdict(made)}
        if number in base:
            item["coefficient_before"] = base[number]
        if isinstance(made, Switch):
            item["intervals"] = made.intervals(last)
        described.append(item)
    return {"changes": described, "regimes": listed}


def _read_otherwise(terms: Sequence[Any], edge: Edge) -> bool:
    """Whether the child reads the parent at that lag in a term other than its plain coefficient."""
    return any((edge.parent, edge.lag) in _reads(term) and _simple(term) != (edge.parent, edge.lag)
               for term in terms if isinstance(term, Mapping))
