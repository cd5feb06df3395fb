"""brevanta-generate: random configurations with a known structure, calibrated so that every
edge leaves a trace in the data.

A family (ModelFamily) fixes every knob: the structure and its size, the kinds of kernel, the
strength of the effects and a linear node's own randomness (noise picks, or additive noise of a
continuous law drawn by a hidden node of its own, brevanta_tools.cases.noise). `generate(family, seed)` draws one model of the family: the graph,
the kernel of every node and its coefficients, then (unless the family says not to) runs the
model with brevanta, measures every node and sets the coefficients and intercepts from what it
measured, until a fresh run shows the model healthy.

Usage: brevanta-generate [KNOBS] [--family FILE] [--seed K] [--count M --out DIR [--force]]
Exit status: 0 done, 1 a model could not be made healthy, an output that cannot be written, or
not enough memory, 2 wrong usage, a bad family file, or an output folder that another process is
using, 130 interrupted.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import functools
import importlib.metadata
import math
import os
import pathlib
import re
import sys
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, fields, replace
from typing import Any, TypeVar

import numpy as np

from brevanta_tools import cli, seeds
from brevanta_tools.cases import noise
from brevanta_tools.model import schema as schemas
from brevanta_tools.fields import FieldError, flag, named
from brevanta_tools.model.config import (
    COMPOSE_BYTES_PER_FILE_BYTE, ConfigError, compose, expansion_limit, line_of, read_text, to_data,
)
from brevanta_tools.seeds import MAX_SEED
from brevanta_tools.files import FolderBusy, lock_folder, write_atomic
from brevanta_tools.model.graph import Edge, TrueGraph
from brevanta_tools.model.hidden import HiddenError, choose_hidden, mark_hidden
from brevanta_tools.simulation import simulate

__all__ = [
    "CalibrationError", "Calibration", "FamilyError", "KINDS", "KNOBS", "Knob", "Model", "ModelFamily", "NOISE_LAWS",
    "STRUCTURES", "build_parser", "family_from_mapping", "generate", "knob_flag", "main", "read_family",
]

STRUCTURES = ("erdos-renyi", "scale-free", "layered", "single-sink")
KINDS = ("linear", "poisson", "binomial", "uniform")
# How a linear node gets its own randomness: `picks` from LINEAR_DOMAIN with probability
# linear_noise, or additive noise of a continuous law from a hidden node of its own.
NOISE_LAWS = ("picks", *noise.LAWS)
NOISE_SUFFIX = "_noise"  # a noise node is named after its linear node: x3 reads x3_noise

# What the schema line of a generated file points to: a copy of the configuration schema in the
# same folder, which `--out` writes there. A path that depends on where brevanta is installed
# would make the same seed give different bytes on different machines.
DEFAULT_SCHEMA_REF = schemas.CONFIGURATION

# Calibration: passes of short trial runs, then one health run.
TRIAL_STEPS = 300
TRIAL_BURN_IN = 20  # main steps left out of a trial's measurement: the warm-up picks echo in them
CALIBRATION_PASSES = 2
HEALTH_STEPS = 2000
# The health run's steps come from this many runs of equal length at once, each on a thread of its
# own (the engine releases the interpreter lock): on a large model the health run is the longest.
HEALTH_RUNS = 2
ATTEMPTS = 4  # the first draw of the parameters and three re-draws
# Health: shares of the health run's main steps.
MAX_MODAL_SHARE = 0.95  # one value of a count or categorical node
MAX_BOUND_SHARE = 0.20  # a linear node at a bound
MAX_CAP_SHARE = 0.05  # a Poisson node at its cap
# Parents explain at most this share of a node's variance; stronger effects are scaled down
# together, since a node without variance of its own would be a function of its parents.
MAX_EXPLAINED = 0.8
LINEAR_DOMAIN = (-2.0, -1.0, 0.0, 1.0, 2.0)  # a linear node's noise picks; it is centred at 0
LINEAR_DOMAIN_VARIANCE = 2.0
PARENTLESS_LINEAR_NOISE = 0.5  # a linear node without parents gets at least this much noise
BOUND_SDS = 10.0  # linear bounds, in the node's standard deviations from its mean
CAP_SDS = 8.0  # Poisson cap, in standard deviations above the mean
# A Poisson node reads each parent clamped this many standard deviations from the parent's mean,
# on the side that raises its own mean: a log link turns a parent's long tail, or a loop of
# parents that excite each other, into counts that grow without end.
CLAMP_SDS = 2.5
MAX_REACH = 6.0  # the cap allows for parents that raise a Poisson mean by at most e^this
UNIFORM_SIZES = (2, 5)  # a uniform node picks from 0 .. k - 1, k in this range
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
MAX_COUNT = 1_000_000  # models of one command
MAX_NODES = 1_000_000
MAX_LAG = 1000


class FamilyError(FieldError):
    """A knob out of its range, or knobs that contradict each other; `knob` names the first, and
    the message names knobs as ModelFamily's fields (`flagged()`: as the command line's flags)."""

    FLAGS = {"calibrate": "--no-calibrate"}

    def __init__(self, knob: str, message: str) -> None:
        super().__init__(message, knob)

    @property
    def knob(self) -> str:
        """The knob at fault (a field of ModelFamily, or `seed` or `schema` of generate)."""
        return self.field


class CalibrationError(RuntimeError):
    """No draw of the parameters made the model healthy; the message names the node and the criterion."""


@dataclass(frozen=True)
class Knob:
    """What a knob is besides its field's type and default: how its value is read and written
    (`form`), its help on the command line, its allowed values or range (a bound may depend on
    the family), and when the range holds and when flags() names it (None: always)."""

    form: str  # text | choice | int | float | pair | int_pair | kinds | switch
    help: str
    choices: tuple[str, ...] = ()
    low: float | None = None
    high: float | Callable[[ModelFamily], float] = math.inf
    open_low: bool = False
    open_high: bool = False
    applies: Callable[[ModelFamily], bool] | None = None
    given: Callable[[ModelFamily], bool] | None = None


Value = TypeVar("Value")


def _knob(default: Value, knob: Knob) -> Value:
    """A field of ModelFamily with its Knob."""
    return field(default=default, metadata={"knob": knob})


@dataclass(frozen=True)
class ModelFamily:
    """Every knob of a family of generated models, with its default.

    Effects are standardised: a `strength` of 0.5 means that a one-standard-deviation change of
    the parent moves the child's mean by half the child's standard deviation, whatever the
    kinds of the two nodes.

    Each field carries its Knob (``dataclasses.fields(ModelFamily)[i].metadata["knob"]``): the
    command line's flags, the range checks and flags() come from it.
    """

    name: str = _knob("default", Knob("text", "the family's name, used in file names <name>-n<nodes>-s<seed>.yaml"))
    structure: str = _knob("erdos-renyi", Knob("choice", f"one of {', '.join(STRUCTURES)}", choices=STRUCTURES))
    nodes: int = _knob(10, Knob("int", "the number of nodes", low=1, high=MAX_NODES))
    # A node has at most MAX_NODES x (MAX_LAG + 1) (parent, lag) pairs; _plan says exactly what fits.
    degree: float = _knob(2.0, Knob("float", "the mean number of (parent, lag) pairs per node, self-lags included",
                                    low=0, high=MAX_NODES * (MAX_LAG + 1)))
    max_lag: int = _knob(2, Knob("int", "the largest lag of an edge", low=0, high=MAX_LAG))
    same_step_fraction: float = _knob(0.2, Knob("float", "the share of the edges at lag 0", low=0, high=1))
    self_lag_fraction: float = _knob(0.5, Knob(
        "float", "the share of the nodes that can have parents which read their own value at lag 1", low=0, high=1))
    layers: int = _knob(3, Knob("int", "layered: the number of layers", low=1, high=lambda family: family.nodes,
                                applies=lambda family: family.structure == "layered"))
    kinds: tuple[tuple[str, float], ...] = _knob(
        (("linear", 0.5), ("poisson", 0.25), ("binomial", 0.15), ("uniform", 0.1)),
        Knob("kinds", f"KIND=SHARE,... over {', '.join(KINDS)}; the shares sum to 1"))
    strength: tuple[float, float] = _knob((0.3, 0.6), Knob(
        "pair", "LOW..HIGH: the size of each effect, in the child's standard deviations per standard deviation of "
                "the parent", low=0, high=1, open_low=True, open_high=True))
    poisson_mean: tuple[float, float] = _knob((2.0, 50.0), Knob(
        "pair", "LOW..HIGH: the range of the Poisson nodes' means", low=0, high=10_000, open_low=True))
    binomial_dim: tuple[int, int] = _knob((1, 10), Knob(
        "int_pair", "LOW..HIGH: the range of the binomial nodes' trials", low=1, high=100_000))
    binomial_p: tuple[float, float] = _knob((0.2, 0.8), Knob(
        "pair", "LOW..HIGH: the range of the binomial nodes' success probabilities", low=0, high=1, open_low=True,
        open_high=True))
    linear_noise: float = _knob(0.2, Knob(
        "float", "--noise picks: the probability that a linear node's draw is a noise pick", low=0, high=1,
        open_low=True, open_high=True))
    # Continuous laws give each linear node additive noise from a hidden node, and a standard
    # deviation of 1 wherever it sits in the graph, so that variance tells nothing of the
    # causal order; the noise is at least noise_scale of that standard deviation.
    noise: str = _knob("gaussian", Knob(
        "choice", f"one of {', '.join(NOISE_LAWS)}: a linear node's own randomness, picks from "
                  f"{LINEAR_DOMAIN[0]:g}..{LINEAR_DOMAIN[-1]:g} or additive noise of that law from a hidden node of "
                  "its own; the node's standard deviation is then 1 wherever it sits", choices=NOISE_LAWS))
    noise_scale: float = _knob(0.7, Knob(
        "float", "a law of --noise: the least standard deviation of a linear node's noise, in the node's standard "
                 "deviations, from 0 up to 1 (excluded)", low=0, high=1, open_high=True,
        given=lambda family: family.noise != "picks"))
    # Confounders to hide, picked after the structure is drawn; each drives two observed nodes at least.
    hidden: int = _knob(0, Knob(
        "int", "how many confounders to hide: each drives two observed nodes or more and is no node's only parent; "
               "simulated, named in the header, left out of the data", low=0,
        high=lambda family: max(0, family.nodes - 2), given=lambda family: family.hidden != 0))
    calibrate: bool = _knob(True, Knob("switch", "skip the trial runs: coefficients from the targets alone",
                                       given=lambda family: not family.calibrate))

    def __post_init__(self) -> None:
        # Accept a mapping of kinds and lists for the ranges, and keep them hashable.
        if isinstance(self.kinds, Mapping):
            object.__setattr__(self, "kinds", tuple(self.kinds.items()))
        for knob in ("kinds", "strength", "poisson_mean", "binomial_dim", "binomial_p"):
            value = getattr(self, knob)
            if isinstance(value, list):
                object.__setattr__(self, knob, tuple(tuple(part) if isinstance(part, list) else part
                                                     for part in value))

    @property
    def shares(self) -> dict[str, float]:
        """The share of each kernel kind, by kind."""
        return dict(self.kinds)

    def flags(self) -> list[str]:
        """The command-line flags that give this family."""
        given: list[str] = []
        for name, knob in KNOBS.items():
            if knob.given is None or knob.given(self):
                value = getattr(self, name)
                given += [knob_flag(name)] if knob.form == "switch" else [knob_flag(name), _written(knob, value)]
        return given


# Every knob by name, in the order of the fields.
KNOBS: dict[str, Knob] = {item.name: item.metadata["knob"] for item in fields(ModelFamily)}


def knob_flag(name: str) -> str:
    """The flag of a knob: `--max-lag`, or `--no-calibrate` for a switch that is on by default."""
    return f"--no-{name.replace('_', '-')}" if KNOBS[name].form == "switch" else flag(name)


@dataclass(frozen=True)
class Calibration:
    """How a calibrated model came about, and what its health run measured."""

    attempt: int  # 1 when the first draw of the parameters was healthy
    passes: int
    trial_steps: int
    health_steps: int
    means: tuple[float, ...]  # per node in file order, over the health run
    sds: tuple[float, ...]
    modal_share: float  # the largest share of one value of a count or categorical node
    bound_share: float  # the largest share of a linear node at a bound
    cap_share: float  # the largest share of a Poisson node at its cap


@dataclass(frozen=True)
class Model:
    """One generated model: its configuration text and its true graph."""

    family: ModelFamily
    seed: int
    text: str  # the YAML configuration, ready to write
    graph: TrueGraph  # equal to brevanta_tools.model.graph.graph_from_text(text)
    calibration: Calibration | None = None  # None without calibration
    hidden: tuple[str, ...] = ()  # the header names them: confounders, then noise nodes

    @property
    def name(self) -> str:
        """The model's name, ``<family>-n<nodes>-s<seed>``, which its file takes."""
        return f"{self.family.name}-n{self.family.nodes}-s{self.seed}"

    @property
    def sink(self) -> str | None:
        """single-sink: the node that every other node has a path to (the monitored one); else None."""
        if self.family.structure != "single-sink":
            return None
        parents = {edge.parent for edge in self.graph.edges if edge.parent != edge.child}
        return next(node for node in self.graph.nodes if node not in parents)


# ---------------------------------------------------------------------------------------------
# Knobs


def _plain(value: float) -> str:
    """A knob's value as written in flags and files: 2 rather than 2.0."""
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def _range(pair: tuple[float, float]) -> str:
    return f"{_plain(pair[0])}..{_plain(pair[1])}"


def _written(knob: Knob, value: object) -> str:
    """A knob's value as its flag takes it."""
    if knob.form == "kinds" and isinstance(value, tuple):
        return ",".join(f"{kind}={_plain(share)}" for kind, share in value)
    if isinstance(value, tuple):
        return _range(value)
    return _plain(value) if knob.form == "float" and isinstance(value, (int, float)) else str(value)


@dataclass(frozen=True)
class _Plan:
    """The edge counts a family asks for, checked against what its structure allows."""

    same_step: int
    self_lags: int
    lagged: int
    counts: dict[str, int]  # nodes per kind


def _kind_counts(shares: Mapping[str, float], nodes: int) -> dict[str, int]:
    """Nodes per kind in proportion to the shares, rounded by largest remainder (ties in KINDS order)."""
    exact = {kind: shares.get(kind, 0.0) * nodes for kind in KINDS}
    counts = {kind: math.floor(value) for kind, value in exact.items()}
    rest = nodes - sum(counts.values())
    for kind in sorted(KINDS, key=lambda kind: (-(exact[kind] - counts[kind]), KINDS.index(kind)))[:rest]:
        counts[kind] += 1
    return counts


def _positions_layers(nodes: int, layers: int) -> np.ndarray:
    """The first position of each position's layer, for layers of as equal sizes as possible."""
    starts = np.zeros(nodes, dtype=np.int64)
    for chunk in np.array_split(np.arange(nodes), layers):
        starts[chunk] = chunk[0] if len(chunk) else 0
    return starts


def _capacities(family: ModelFamily, uniform: int) -> tuple[np.ndarray, np.ndarray]:
    """Per causal position, how many same-step and lagged (parent, lag) pairs it may have as a
    child, other than itself at lag 1. Uniform nodes come first and have none."""
    n, lags = family.nodes, family.max_lag
    position = np.arange(n, dtype=np.int64)
    can = position >= uniform
    if family.structure == "layered":
        starts = _positions_layers(n, family.layers)
        return np.where(can, starts, 0), np.where(can, starts * lags, 0)
    others = np.full(n, n - 1, dtype=np.int64)
    if family.structure == "single-sink":
        # Nothing reads the sink at a lag either: every other node is one of its ancestors.
        others = np.where(position == n - 1, n - 1, n - 2)
    return np.where(can, position, 0), np.where(can, others * lags, 0)


def _plan(family: ModelFamily) -> _Plan:
    counts = _kind_counts(family.shares, family.nodes)
    n = family.nodes
    can_read = n - counts["uniform"]
    degree, max_lag, same, own = (named(knob) for knob in ("degree", "max_lag", "same_step_fraction",
                                                          "self_lag_fraction"))
    if family.max_lag == 0 and family.self_lag_fraction > 0:
        raise FamilyError("self_lag_fraction", f"{own} must be 0 when {max_lag} is 0: a self-lag reads the node's "
                                               "own value at lag 1")
    edges = round(family.degree * n)
    self_lags = round(family.self_lag_fraction * can_read)
    same_step = round(family.same_step_fraction * edges)
    lagged = edges - same_step - self_lags
    if can_read == 0 and edges:
        raise FamilyError("degree", f"{degree} must be 0 when {named('kinds')} makes every node uniform: uniform "
                                    "nodes read no other node")
    if family.max_lag == 0 and lagged > 0:
        raise FamilyError("same_step_fraction", f"{same} must be 1 when {max_lag} is 0: every edge is then at lag 0")
    if lagged < 0:
        raise FamilyError("self_lag_fraction", (
            f"{own} {_plain(family.self_lag_fraction)} asks for {self_lags} self-lags, but {degree} "
            f"{_plain(family.degree)} with {same} {_plain(family.same_step_fraction)} leaves room for "
            f"{edges - same_step}; lower it to at most {(edges - same_step) / max(can_read, 1):.3g}"))
    same_cap, lagged_cap = (int(part.sum()) for part in _capacities(family, counts["uniform"]))
    where = f"{n} nodes" + (f" in {family.layers} layers" if family.structure == "layered" else "")
    if same_step > same_cap:
        most = same_cap / (family.same_step_fraction * n)
        raise FamilyError("degree", (
            f"{degree} {_plain(family.degree)} is out of range: {where} allow {same_cap} same-step edges "
            f"(they follow a causal order), so with {same} {_plain(family.same_step_fraction)} "
            f"{degree} may be at most {most:.3g}"))
    if lagged > lagged_cap:
        most = (lagged_cap + self_lags) / ((1 - family.same_step_fraction) * n)
        raise FamilyError("degree", (
            f"{degree} {_plain(family.degree)} is out of range: {where} allow {lagged_cap} lagged edges besides "
            f"self-lags up to {max_lag} {family.max_lag}, so {degree} may be at most {most:.3g}"))
    if family.structure == "single-sink" and same_step + lagged < n - 1:
        least = (n - 1 + self_lags) / n
        raise FamilyError("degree", (
            f"{degree} {_plain(family.degree)} is too low for single-sink: every node but the sink needs a child, "
            f"so {degree} must be at least {least:.3g} (self-lags included)"))
    return _Plan(same_step, self_lags, lagged, counts)


def _pair(value: object, knob: str, kind: type) -> tuple[float, float]:
    if isinstance(value, str):
        parts = value.split("..")
        if len(parts) != 2:
            raise FamilyError(knob, f"{named(knob)} must be LOW..HIGH, not {value!r}")
        value = parts
    if not isinstance(value, Sequence) or len(value) != 2:
        raise FamilyError(knob, f"{named(knob)} must be a pair LOW..HIGH, not {value!r}")
    try:
        low, high = (kind(part) if not isinstance(part, bool) else None for part in value)
    except (TypeError, ValueError, OverflowError):
        raise FamilyError(knob, f"{named(knob)} must be two numbers LOW..HIGH, not {cli.shown(value)}") from None
    if low is None or high is None or (kind is int and (float(value[0]) != low or float(value[1]) != high)):
        raise FamilyError(knob, f"{named(knob)} must be two {kind.__name__}s LOW..HIGH, not {cli.shown(value)}")
    if not (math.isfinite(low) and math.isfinite(high)):
        raise FamilyError(knob, f"{named(knob)} must be two finite numbers LOW..HIGH, not {cli.shown(value)}")
    return low, high


def _kinds(value: object) -> tuple[tuple[str, float], ...]:
    kinds = named("kinds")
    if isinstance(value, Sequence) and not isinstance(value, str):
        value = dict(value)
    if isinstance(value, str):
        mapping: dict[str, object] = {}
        for part in filter(None, value.split(",")):
            kind, _, share = part.partition("=")
            mapping[kind.strip()] = share.strip()
        value = mapping
    if not isinstance(value, Mapping):
        raise FamilyError("kinds", f"{kinds} must be KIND=SHARE,... over {', '.join(KINDS)}, not {value!r}")
    shares = {}
    for kind, share in value.items():
        if kind not in KINDS:
            raise FamilyError("kinds", f"{kinds}: unknown kind {kind!r}; the kinds are {', '.join(KINDS)}")
        try:
            shares[kind] = float(share)
        except (TypeError, ValueError, OverflowError):
            raise FamilyError("kinds", f"{kinds}: the share of {kind} must be a number, not "
                                       f"{cli.shown(share)}") from None
        if not 0 <= shares[kind] <= 1 or isinstance(share, bool):
            raise FamilyError("kinds", f"{kinds}: the share of {kind} must be between 0 and 1, not {cli.shown(share)}")
    total = sum(shares.values())
    if not math.isclose(total, 1.0, abs_tol=1e-9):
        raise FamilyError("kinds", f"{kinds}: the shares must sum to 1, not {total:.6g}")
    return tuple((kind, shares[kind]) for kind in KINDS if kind in shares)


def _number(value: object, knob: str, kind: type) -> float:
    try:
        if isinstance(value, bool):
            raise TypeError
        if kind is int and isinstance(value, int):
            number: float = value
        else:
            number = kind(value)
            if kind is int and float(value) != number:  # type: ignore[arg-type]
                raise ValueError
    except (TypeError, ValueError, OverflowError):
        raise FamilyError(knob, f"{named(knob)} must be {'an integer' if kind is int else 'a number'}, "
                                f"not {cli.shown(value)}") from None
    if kind is float and not math.isfinite(number):
        raise FamilyError(knob, f"{named(knob)} must be finite, not {cli.shown(value)}")
    return number


def _read_knob(knob: str, value: object) -> object:
    """A knob's value from a flag's text or a file's value, of its field's type."""
    form = KNOBS[knob].form
    if form in ("int", "float"):
        return _number(value, knob, int if form == "int" else float)
    if form in ("pair", "int_pair"):
        return _pair(value, knob, int if form == "int_pair" else float)
    if form == "kinds":
        return _kinds(value)
    if form == "switch" and not isinstance(value, bool):
        raise FamilyError(knob, f"{knob} must be true or false, not {value!r}")
    return value if form == "switch" else str(value)


def family_from_mapping(mapping: Mapping[str, object], source: str = "<family>") -> ModelFamily:
    """A family from knob names (the fields of ModelFamily) and values, checked before any work:
    FamilyError names the first knob that is out of range or contradicts another, and its range."""
    for knob in mapping:
        if knob not in KNOBS:
            raise FamilyError(knob, f"{source}: {schemas.unknown_key(knob, sorted(KNOBS))}")
    # Each value has its knob's type, which a mapping by name cannot say.
    values: dict[str, Any] = {knob: _read_knob(knob, value) for knob, value in mapping.items()}
    family = replace(ModelFamily(), **values)
    _check(family)
    return family


def _within(knob: str, value: float, low: float, high: float, *, open_low: bool = False,
            open_high: bool = False) -> None:
    below = value <= low if open_low else value < low
    above = value >= high if open_high else value > high
    if below or above:
        bounds = f"{'(' if open_low else '['}{_plain(low)}, {_plain(high) if math.isfinite(high) else 'inf'}" \
                 f"{')' if open_high else ']'}"
        shown = _plain(value) if abs(value) < 10**15 else cli.shown(value)
        raise FamilyError(knob, f"{named(knob)} {shown} is out of range: it must be in {bounds}")


def _check(family: ModelFamily) -> _Plan:
    """Every knob in its range and the knobs together possible, and the edge counts they ask
    for; FamilyError otherwise."""
    for knob, rules in KNOBS.items():
        value = getattr(family, knob)
        if rules.applies is not None and not rules.applies(family):
            continue
        if rules.form == "text" and not NAME.fullmatch(str(value)):
            raise FamilyError(knob, f"{named(knob)} must be letters, digits, '.', '_' and '-', starting with a "
                                    f"letter or digit, not {cli.shown(value)}")
        if rules.form == "choice" and value not in rules.choices:
            raise FamilyError(knob, f"{named(knob)} must be one of {', '.join(rules.choices)}, not {cli.shown(value)}")
        if rules.form == "kinds":
            _kinds(value)
        if rules.low is None:
            continue
        high = rules.high(family) if callable(rules.high) else rules.high
        for number in value if isinstance(value, tuple) else (value,):
            _within(knob, number, rules.low, high, open_low=rules.open_low, open_high=rules.open_high)
        if isinstance(value, tuple) and value[0] > value[1]:
            raise FamilyError(knob, f"{named(knob)} {_range(value)}: LOW must not be above HIGH")
    return _plan(family)


def read_family(path: str | os.PathLike[str]) -> ModelFamily:
    """A family from a YAML file of knobs. ConfigError ("FILE:LINE: message") when the file is not
    readable YAML, breaks the family schema or holds a knob out of range; OSError when unreadable."""
    source = os.fspath(path)
    text = read_text(path, kind="Family file", cost=COMPOSE_BYTES_PER_FILE_BYTE)
    root = compose(text, source)
    data = to_data(root, expansion_limit(text), source, unique_keys=True)
    if data is None:
        data = {}
    invalid = schemas.first_error(schemas.FAMILY, data)
    if invalid is not None:
        line, message = schemas.report(schemas.findings(schemas.FAMILY, invalid)[0], root)
        raise ConfigError(line, message, source)
    try:
        return family_from_mapping(data, source)  # type: ignore[arg-type]
    except FamilyError as error:
        line = line_of(schemas.locate(root, (error.knob,))) if root is not None else 1
        raise ConfigError(line, str(error), source) from None


# ---------------------------------------------------------------------------------------------
# Structure


@dataclass
class _Structure:
    """The drawn graph: kinds, causal order and every node's parents as (parent, lag), sorted."""

    names: list[str]
    kinds: list[str]
    order: list[int]  # node indices in causal order
    parents: list[list[tuple[int, int]]]
    sink: int | None


def _sample_units(rng: np.random.Generator, counts: np.ndarray, size: int) -> tuple[np.ndarray, np.ndarray]:
    """`size` distinct units drawn uniformly from counts[p] units per position p, in random
    order: for each, the position and the unit's index within the position."""
    total = int(counts.sum())
    if size == 0:
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)
    index = rng.choice(total, size=size, replace=False).astype(np.int64)
    bounds = np.concatenate([[0], np.cumsum(counts)])
    position = np.searchsorted(bounds, index, side="right") - 1
    return position, index - bounds[position]


def _lagged_parent(unit: np.ndarray, child: np.ndarray, lags: int, family: ModelFamily) -> tuple[np.ndarray, np.ndarray]:
    """The parent position and lag of lagged units (see _capacities for what each position allows)."""
    j, lag = unit // lags, unit % lags + 1
    if family.structure == "layered":
        return j, lag
    return j + (j >= child), lag


def _draw_structure(family: ModelFamily, plan: _Plan, rng: np.random.Generator) -> _Structure:
    n = family.nodes
    width = len(str(n - 1))
    names = [f"x{index:0{width}d}" for index in range(n)]
    uniform = plan.counts["uniform"]
    others = [kind for kind in KINDS if kind != "uniform" for _ in range(plan.counts[kind])]
    rng.shuffle(others)
    by_position = ["uniform"] * uniform + others
    order = [int(index) for index in rng.permutation(n)]
    kinds = [""] * n
    for position, index in enumerate(order):
        kinds[index] = by_position[position]
    same_counts, lagged_counts = _capacities(family, uniform)
    edges: set[tuple[int, int, int]] = set()  # (parent position, child position, lag)
    sink = n - 1 if family.structure == "single-sink" else None
    if family.structure == "scale-free":
        _scale_free(family, plan, rng, same_counts, lagged_counts, edges)
    else:
        same_step, lagged = plan.same_step, plan.lagged
        tree_same = tree_lagged = 0
        if sink is not None and n > 1:
            tree_same = min(same_step, max(n - 1 - lagged, round((n - 1) * same_step / (same_step + lagged))))
            tree_lags = rng.permutation(np.r_[np.zeros(tree_same, dtype=np.int64),
                                              rng.integers(1, family.max_lag + 1, n - 1 - tree_same)])
            for position in range(n - 1):
                child = int(rng.integers(max(position + 1, uniform), n))
                edges.add((position, child, int(tree_lags[position])))
            tree_lagged = n - 1 - tree_same
            same_step -= tree_same
            lagged -= tree_lagged
        # Draw as many more as the tree took of each kind of edge, to skip those.
        children, firsts = _sample_units(rng, same_counts, same_step + tree_same)
        new = [edge for edge in ((int(p), int(c), 0) for p, c in zip(firsts, children)) if edge not in edges]
        later: list[tuple[int, int, int]] = []
        if family.max_lag:
            children, units = _sample_units(rng, lagged_counts, lagged + tree_lagged)
            sources, lags = _lagged_parent(units, children, family.max_lag, family)
            later = [edge for edge in ((int(p), int(c), int(ell)) for p, c, ell in zip(sources, children, lags))
                     if edge not in edges]
        edges.update(new[:same_step] + later[:lagged])
    for position in (rng.choice(n - uniform, size=plan.self_lags, replace=False) + uniform).tolist():
        edges.add((position, position, 1))
    parents: list[list[tuple[int, int]]] = [[] for _ in range(n)]
    for parent, child, lag in edges:
        parents[order[child]].append((order[parent], lag))
    for row in parents:
        row.sort(key=lambda pair: (pair[1], pair[0]))
    return _Structure(names, kinds, order, parents, order[sink] if sink is not None else None)


def _scale_free(family: ModelFamily, plan: _Plan, rng: np.random.Generator, same_counts: np.ndarray,
                lagged_counts: np.ndarray, edges: set[tuple[int, int, int]]) -> None:
    """Preferential attachment: a parent is picked with weight 1 + the children it has so far.
    Same-step edges arrive in causal order (each node picks earlier nodes); lagged edges keep the
    children and lags of a uniform draw and pick their parents among all nodes."""
    n = family.nodes
    urn: list[int] = []  # each position once, plus once per child it has
    children, _ = _sample_units(rng, same_counts, plan.same_step)
    wanted = np.bincount(children, minlength=n)
    for position in range(n):
        chosen: set[int] = set()
        while len(chosen) < wanted[position]:
            chosen.add(_preferred(rng, urn, position, lambda p: p not in chosen and p < position))
        for parent in chosen:
            edges.add((parent, position, 0))
            urn.append(parent)
        urn.append(position)
    if not family.max_lag:
        return
    child, unit = _sample_units(rng, lagged_counts, plan.lagged)
    for position, lag in zip(child.tolist(), (unit % family.max_lag + 1).tolist()):
        parent = _preferred(rng, urn, n, lambda p: p != position and (p, position, lag) not in edges)
        edges.add((parent, position, lag))
        urn.append(parent)


def _preferred(rng: np.random.Generator, urn: list[int], limit: int, allowed: Callable[[int], bool]) -> int:
    """A pick from the urn that `allowed` accepts; after many refusals, a uniform pick among the
    allowed positions below `limit` (the caller's counts guarantee there is one)."""
    for _ in range(64):
        pick = urn[int(rng.random() * len(urn))]
        if allowed(pick):
            return pick
    candidates = [position for position in range(limit) if allowed(position)]
    return candidates[int(rng.random() * len(candidates))]


# ---------------------------------------------------------------------------------------------
# Parameters


@dataclass
class _Node:
    """One node's kernel parameters. Coefficients follow the parents of its _Structure row."""

    kind: str
    mean: float  # the mean the intercept aims at
    variance: float  # the variance of the node's own randomness, without its parents' share
    gain: float  # how much of the parents' share reaches the node's variance (linear: 1 - noise)
    slope: float  # d mean / d predictor at the target
    beta: np.ndarray  # standardised effects of the parents
    noise: float = 0.0
    continuous: bool = False  # additive noise from a node of its own, rather than picks
    most: float = MAX_EXPLAINED  # the largest share of its variance that its parents may explain
    dim: int = 0
    size: int = 0
    centred: float = 0.0  # the predictor's value with every parent at its mean
    explained: float = 0.0  # the share of the node's variance its parents explain
    sd: float = 1.0  # the standard deviation the node is expected to have
    coefficients: np.ndarray = field(default_factory=lambda: np.zeros(0))
    intercept: float = 0.0
    bound: float = 0.0  # linear: half the width of [lower_bound, upper_bound]
    limit: int = 0  # Poisson: the `limit` value (the cap is one less)
    clamps: list[float | None] = field(default_factory=list)  # Poisson: where each parent's value is clamped


def _draw_nodes(family: ModelFamily, structure: _Structure, rng: np.random.Generator) -> list[_Node]:
    low, high = family.strength
    nodes = []
    for index, kind in enumerate(structure.kinds):
        row = structure.parents[index]
        magnitude = rng.uniform(low, high, len(row))
        sign = np.where(rng.random(len(row)) < 0.5, -1.0, 1.0)
        # A node's own past pushes it the same way: persistence, not oscillation.
        sign[[parent == index for parent, _ in row]] = 1.0
        beta = magnitude * sign
        if kind == "poisson":
            mean = math.exp(rng.uniform(*np.log(family.poisson_mean)))
            node = _Node(kind, mean, mean, 1.0, mean, beta, centred=math.log(mean))
        elif kind == "binomial":
            dim = int(rng.integers(family.binomial_dim[0], family.binomial_dim[1] + 1))
            p = rng.uniform(*family.binomial_p)
            spread = dim * p * (1 - p)
            # The parents' share of the variance of a count of `dim` trials is the variance of p
            # times dim (dim - 1): a single trial's variance is p (1 - p) whatever moves p.
            node = _Node(kind, dim * p, spread, (dim - 1) / dim, spread, beta, dim=dim,
                         centred=math.log(p / (1 - p)))
        elif kind == "uniform":
            size = int(rng.integers(UNIFORM_SIZES[0], UNIFORM_SIZES[1] + 1))
            node = _Node(kind, (size - 1) / 2, (size * size - 1) / 12, 0.0, 0.0, beta, size=size)
        elif family.noise != "picks":
            # The variance is set with the explained share, for a standard deviation of 1.
            node = _Node(kind, 0.0, 1.0, 1.0, 1.0, beta, continuous=True,
                         most=min(MAX_EXPLAINED, 1 - family.noise_scale**2))
        else:
            noise = family.linear_noise if row else max(family.linear_noise, PARENTLESS_LINEAR_NOISE)
            node = _Node(kind, 0.0, noise * LINEAR_DOMAIN_VARIANCE, 1 - noise, 1.0, beta, noise=noise)
        nodes.append(node)
    return nodes


def _explained_cap(node: _Node, explained: float) -> float:
    """Scales the node's effects down when its parents would explain too much; returns the share."""
    if explained > node.most:
        node.beta = node.beta * math.sqrt(node.most / explained)
        return node.most
    return explained


def _set_coefficients(structure: _Structure, nodes: list[_Node], explained: Sequence[float]) -> None:
    """Coefficients and intercepts from each node's explained share and its parents' target means
    and standard deviations. Targets, not measured values: a loop of nodes then has the product of
    its effects as its gain, whatever a trial run measured."""
    for node, share in zip(nodes, explained):
        node.explained = share
        if node.continuous:
            node.variance = 1 - share
        node.sd = math.sqrt(node.variance / (1 - node.gain * share))
    means = [node.mean for node in nodes]
    sds = [node.sd for node in nodes]
    for index, node in enumerate(nodes):
        row = structure.parents[index]
        if node.kind == "uniform":
            continue
        parent_sds = np.array([max(sds[parent], 1e-6) for parent, _ in row])
        parent_means = np.array([means[parent] for parent, _ in row])
        node.coefficients = np.array([_sig(value) for value in node.beta * node.sd / (node.slope * parent_sds)])
        node.clamps = [None] * len(row)
        reach = 0.0  # how far the parents can move the predictor up from its centre
        if node.kind == "poisson":
            for position, ((parent, _), coefficient) in enumerate(zip(row, node.coefficients)):
                threshold, extent = _clamp(nodes[parent], means[parent], sds[parent], coefficient > 0)
                node.clamps[position] = threshold
                reach += abs(coefficient) * extent
        node.intercept = node.centred - float(np.dot(node.coefficients, parent_means))
        if node.kind == "linear":
            node.bound = _sig(BOUND_SDS * node.sd)
        elif node.kind == "poisson":
            # The parents' clamps bound the mean, so a cap above that mean's high quantiles is
            # rarely reached.
            most = math.exp(node.centred + min(reach, MAX_REACH))
            node.limit = _ceil_sig(max(most + CAP_SDS * math.sqrt(most), node.mean + CAP_SDS * node.sd) + 2, 2)


def _clamp(parent: _Node, mean: float, sd: float, upward: bool) -> tuple[float | None, float]:
    """Where a Poisson child clamps a parent's value, on the side where the parent raises its mean
    (None when the parent cannot go that far), and how far from its mean the clamped value reaches."""
    low, high = {"uniform": (0.0, parent.size - 1.0), "binomial": (0.0, float(parent.dim)),
                 "poisson": (0.0, math.inf)}.get(parent.kind, (-math.inf, math.inf))
    if upward:
        threshold = _sig(mean + CLAMP_SDS * sd)
        return (threshold, threshold - mean) if threshold < high else (None, high - mean)
    threshold = _sig(mean - CLAMP_SDS * sd)
    return (threshold, mean - threshold) if threshold > low else (None, mean - low)


def _uncalibrated(structure: _Structure, nodes: list[_Node], drawn: Sequence[int]) -> None:
    """Coefficients from the targets for the nodes just drawn, taking their parents' effects as
    independent; the other nodes keep the share their parents explained."""
    for index in drawn:
        nodes[index].explained = _explained_cap(nodes[index], float(np.sum(nodes[index].beta ** 2)))
    _set_coefficients(structure, nodes, [node.explained for node in nodes])


# ---------------------------------------------------------------------------------------------
# Text


def _sig(value: float, digits: int = 3) -> float:
    """value rounded to `digits` significant digits."""
    return float(f"{value:.{digits - 1}e}")


def _ceil_sig(value: float, digits: int) -> int:
    """The smallest integer of at most `digits` significant digits that is at least value."""
    scale = 10 ** max(0, math.floor(math.log10(max(value, 1))) + 1 - digits)
    return int(math.ceil(value / scale) * scale)


# A model writes few distinct numbers (3 significant digits, shared bounds and noise), many times.
@functools.lru_cache(maxsize=2**16)
def _num(value: float) -> str:
    """A number as the file writes it: positional, shortest, no exponent."""
    if value == 0:
        return "0"
    text = repr(float(value))
    if "e" in text:
        return np.format_float_positional(value, trim="-")
    return text[:-2] if text.endswith(".0") else text


def _render(family: ModelFamily, seed: int, structure: _Structure, nodes: list[_Node], schema: str,
            calibration: Calibration | None, *, comments: bool = True) -> str:
    """The configuration text: the schema line, the header, then one section per node. Without
    `comments`, the same model without a comment line: what the trial runs load, since the
    loader's parse takes a quarter longer over them."""
    edges = sum(len(row) for row in structure.parents)
    same = sum(lag == 0 for row in structure.parents for _, lag in row)
    lines = [
        f"# yaml-language-server: $schema={schema}",
        f"# Generated by brevanta-generate (brevanta {_version()}), family {family.name!r}, seed {seed}:",
        "#   brevanta-generate " + " ".join(family.flags()) + f" --seed {seed}",
        f"# {family.nodes} nodes, {edges} edges ({same} at lag 0)"
        + (f"; every node has a path to the sink {structure.names[structure.sink]}" if structure.sink is not None
           else "") + ".",
    ]
    if calibration is None:
        lines.append("# Not calibrated: coefficients and intercepts come from the targets, not from measurement.")
    else:
        lines += [
            f"# Calibrated in {calibration.passes} passes of {calibration.trial_steps} steps, attempt "
            f"{calibration.attempt} of {ATTEMPTS}; {HEALTH_RUNS} fresh runs of {calibration.health_steps} steps "
            "in all measured:",
            f"#   no constant node; the largest share of one value of a count or categorical node "
            f"{calibration.modal_share:.3f} (at most {MAX_MODAL_SHARE});",
            f"#   of a linear node at a bound {calibration.bound_share:.3f} (at most {MAX_BOUND_SHARE}); "
            f"of a Poisson node at its cap {calibration.cap_share:.3f} (at most {MAX_CAP_SHARE}).",
        ]
    lines.append("")
    names = structure.names
    domain = f"    sample_domain: [{', '.join(_num(value) for value in LINEAR_DOMAIN)}]"
    for index, node in enumerate(nodes):
        row = structure.parents[index]
        about = f"# {names[index]}: {node.kind}"
        if calibration is not None:
            about += f", measured mean {calibration.means[index]:.3g}, sd {calibration.sds[index]:.3g}"
        lines += [about, f"{names[index]}:", "  kernel:", f"    type: {node.kind}"]
        if node.kind == "uniform":
            lines.append(f"    sample_domain: [{', '.join(str(value) for value in range(node.size))}]")
        elif node.kind == "linear":
            lines += [f"    noise: {_num(node.noise)}"] if not node.continuous else []
            lines += [domain, f"    lower_bound: {_num(-node.bound)}", f"    upper_bound: {_num(node.bound)}"]
        elif node.kind == "binomial":
            lines.append(f"    dim: {node.dim}")
        if node.kind != "uniform":
            # c * max(x, T) = c * T + [x >= T] * c * (x - T): the constant joins the intercept.
            shift = sum(_sig(coefficient * clamp) for coefficient, clamp in zip(node.coefficients, node.clamps)
                        if clamp is not None and coefficient < 0)
            lines += ["    terms:", f"      - intercept: {_num(_sig(node.intercept + shift))}"]
            for (parent, lag), coefficient, clamp in zip(row, node.coefficients, node.clamps):
                variables = ["        variables:", f"          {lag}: [{names[parent]}]"]
                if clamp is None:
                    lines += [f"      - value: {_num(coefficient)}", *variables]
                    continue
                # c * min(x, T) = c * x - [x > T] * c * (x - T); c * max(x, T) as above.
                upward = coefficient > 0
                if upward:
                    lines += [f"      - value: {_num(coefficient)}", *variables]
                lines += [f"      - intercept: {_num(_sig(coefficient * clamp) * (1 if upward else -1))}",
                          f"        value: {_num(-coefficient if upward else coefficient)}", *variables,
                          "        indicators:",
                          f"          - type: {'greater_than_value' if upward else 'greater_or_equal_than_value'}",
                          f"            variable: {{{lag}: {names[parent]}}}", f"            threshold: {_num(clamp)}"]
        if node.continuous:
            lines += _noise_term_lines(family.noise, f"{names[index]}{NOISE_SUFFIX}", math.sqrt(node.variance))
        if node.kind == "poisson":
            lines += ["    limit:", f"      value: {node.limit}"]
        lines.append("  dependencies:")
        by_lag: dict[int, list[str]] = {0: []} if node.continuous else {}
        for parent, lag in row:
            by_lag.setdefault(lag, []).append(names[parent])
        if node.continuous:
            by_lag[0].append(f"{names[index]}{NOISE_SUFFIX}")
        lines += [f"    {lag}: [{', '.join(parents)}]" for lag, parents in by_lag.items()]
    for index, node in enumerate(nodes):
        if node.continuous:
            lines += _noise_lines(family, names[index], math.sqrt(node.variance))
    if not comments:
        lines = [line for line in lines if not line.startswith("#")]
    return "\n".join(lines) + "\n"


def _noise_term_lines(law: str, name: str, sd: float) -> list[str]:
    """The term of a linear node that adds its noise node `name`, of standard deviation `sd`."""
    term = noise.noise_term(name, law, sd)
    lines = [f"      - intercept: {_num(term['intercept'])}"] if "intercept" in term else []
    lines.append(f"{'        ' if lines else '      - '}value: {_num(term['value'])}")
    return [*lines, "        variables:", f"          0: [{name}]"]


def _noise_lines(family: ModelFamily, name: str, sd: float) -> list[str]:
    """The section of a linear node's noise node: an exogenous node of one child, hidden."""
    return ["", f"# {name}{NOISE_SUFFIX}: the additive {family.noise} noise of {name}, sd {sd:.3g} (hidden)",
            f"{name}{NOISE_SUFFIX}:", *_noise_kernel_lines(family.noise), "  dependencies:"]


@functools.cache
def _noise_kernel_lines(law: str) -> tuple[str, ...]:
    """The kernel of every noise node of the law: noise.noise_section's, as the file writes it."""
    kernel = noise.noise_section(law)["kernel"]
    assert isinstance(kernel, dict)
    lines = ["  kernel:", f"    type: {kernel['type']}"]
    if kernel["type"] == "binomial":
        return (*lines, f"    dim: {kernel['dim']}", "    terms:", "      - intercept: 0")
    return (*lines, f"    sample_domain: [{', '.join(_num(value) for value in kernel['sample_domain'])}]",
            f"    probs: [{', '.join(_num(value) for value in kernel['probs'])}]")


def _check_schema_ref(schema: str) -> None:
    """The schema reference goes into a comment line: FamilyError unless it is one line of
    printable text (a line break would let it write YAML into the model)."""
    if not schema.isprintable():
        raise FamilyError("schema", f"{named('schema')} must be one line of printable text, not {cli.shown(schema)}")


@functools.cache
def _version() -> str:
    return importlib.metadata.version("brevanta")


def _graph(structure: _Structure) -> TrueGraph:
    names = structure.names
    return TrueGraph(list(names), [Edge(names[parent], names[child], lag)
                                   for child, row in enumerate(structure.parents) for parent, lag in row])


def _noise_names(family: ModelFamily, structure: _Structure) -> list[str]:
    """The noise nodes of a family's model, in file order: one per linear node unless picks."""
    if family.noise == "picks":
        return []
    return [f"{name}{NOISE_SUFFIX}" for name, kind in zip(structure.names, structure.kinds) if kind == "linear"]


def _model_graph(structure: _Structure, noise_names: Sequence[str]) -> TrueGraph:
    """The true graph of the text: the structure's, each noise node the last parent of its
    linear node, as the text's terms read them."""
    if not noise_names:
        return _graph(structure)
    names = structure.names
    edges = []
    for child, row in enumerate(structure.parents):
        own = f"{names[child]}{NOISE_SUFFIX}"
        edges += [Edge(names[parent], names[child], lag) for parent, lag in row]
        edges += [Edge(own, names[child], 0)] if own in noise_names else []
    return TrueGraph([*names, *noise_names], edges)


# ---------------------------------------------------------------------------------------------
# Calibration


def _simulate(text: str, steps: int, seed: np.random.SeedSequence, runs: int = 1) -> np.ndarray:
    """The main steps of `runs` seeded runs of steps / runs steps each, one after the other, as
    an array [step, node] of float32 values, nodes in file order. Run r draws from the child of
    `seed` with spawn key r; the runs go on threads of their own."""
    config = text.encode("utf-8")
    if runs == 1:
        return simulate(config, steps, seed=seeds.derive(seed, 0)).values
    with concurrent.futures.ThreadPoolExecutor(runs) as pool:
        parts = pool.map(lambda run: simulate(config, steps // runs, seed=seeds.derive(seed, run)).values,
                         range(runs))
        return np.concatenate(list(parts))


@dataclass(frozen=True)
class _Edges:
    """Every (parent, lag) of every node as flat arrays, grouped by child in file order."""

    child: np.ndarray
    parent: np.ndarray
    lag: np.ndarray
    starts: np.ndarray  # where each child's group starts, for the children that have parents
    readers: np.ndarray  # those children
    longest: int

    @staticmethod
    def of(structure: _Structure) -> _Edges:
        rows = [(child, parent, lag) for child, row in enumerate(structure.parents) for parent, lag in row]
        child, parent, lag = (np.array(column, dtype=np.int64) for column in zip(*rows)) if rows else \
            (np.zeros(0, dtype=np.int64),) * 3
        readers, starts = np.unique(child, return_index=True)
        return _Edges(child, parent, lag, starts, readers, int(lag.max()) if rows else 0)

    def sums(self, values: np.ndarray, weights: np.ndarray, low: np.ndarray | None = None,
             high: np.ndarray | None = None) -> np.ndarray:
        """Per step (from the longest lag on) and node, the sum over its parents of weight times the
        parent's value at its lag, each value first kept within [low, high] of its edge."""
        steps = values.shape[0]
        total = np.zeros((steps - self.longest, values.shape[1]))
        if not len(self.child):
            return total
        parts = np.empty((steps - self.longest, len(self.child)))
        for lag in np.unique(self.lag):
            edges = np.flatnonzero(self.lag == lag)
            parts[:, edges] = values[self.longest - lag: steps - lag][:, self.parent[edges]]
        if low is not None and high is not None:
            np.clip(parts, low, high, out=parts)
        parts *= weights
        total[:, self.readers] = np.add.reduceat(parts, self.starts, axis=1)
        return total


def _calibrate_pass(structure: _Structure, edges: _Edges, nodes: list[_Node], values: np.ndarray) -> None:
    """Sets each node's coefficients from the effects its parents had in a trial run, then its
    intercept so that its mean would be its target were every parent at its own target."""
    values = values.astype(np.float64)
    means = values.mean(axis=0)
    sds = values.std(axis=0)
    standard = (values - means) / np.where(sds > 0, sds, 1.0)
    beta = np.concatenate([node.beta for node in nodes]) if len(edges.child) else np.zeros(0)
    explained = edges.sums(standard, beta).var(axis=0)
    _set_coefficients(structure, nodes, [_explained_cap(node, float(share)) for node, share in zip(nodes, explained)])
    # Each series moved to its node's target mean: what the parents will look like once calibrated.
    moved = values - means + np.array([node.mean for node in nodes])
    coefficients = np.concatenate([node.coefficients for node in nodes]) if len(edges.child) else np.zeros(0)
    clamps = np.array([np.nan if clamp is None else clamp for node in nodes for clamp in node.clamps])
    upward = coefficients > 0
    low = np.where(upward | np.isnan(clamps), -np.inf, clamps)
    high = np.where(~upward | np.isnan(clamps), np.inf, clamps)
    predictor = edges.sums(moved, coefficients, low, high)
    kinds = np.array([node.kind for node in nodes])
    target = np.array([node.mean for node in nodes])
    intercept = np.zeros(len(nodes))
    poisson = np.flatnonzero(kinds == "poisson")
    if len(poisson):
        part = predictor[:, poisson]
        top = part.max(axis=0)
        intercept[poisson] = np.log(target[poisson]) - top - np.log(np.mean(np.exp(part - top), axis=0))
    linear = np.flatnonzero(kinds == "linear")
    noise = np.array([nodes[index].noise for index in linear])
    intercept[linear] = target[linear] / (1 - noise) - predictor[:, linear].mean(axis=0)
    binomial = np.flatnonzero(kinds == "binomial")
    if len(binomial):
        share = target[binomial] / np.array([nodes[index].dim for index in binomial])
        part = predictor[:, binomial]
        lows, highs = np.full(len(binomial), -40.0), np.full(len(binomial), 40.0)
        for _ in range(40):  # the mean success probability grows with the intercept
            middle = (lows + highs) / 2
            below = np.mean(1 / (1 + np.exp(-(middle + part))), axis=0) < share
            lows, highs = np.where(below, middle, lows), np.where(below, highs, middle)
        intercept[binomial] = (lows + highs) / 2
    for index, node in enumerate(nodes):
        if node.kind != "uniform":
            node.intercept = float(intercept[index])
            node.centred = node.intercept + sum(coefficient * nodes[parent].mean for (parent, _), coefficient
                                                in zip(structure.parents[index], node.coefficients))


@dataclass(frozen=True)
class _Health:
    modal_share: float
    bound_share: float
    cap_share: float
    problems: list[str]
    failing: list[int]  # the nodes the problems name


def _health(nodes: list[_Node], names: list[str], values: np.ndarray) -> _Health:
    """The health criteria on a run's values [node, step]; problems name the node and the criterion."""
    steps = values.shape[1]
    problems: list[str] = []
    failing: list[int] = []
    modal = bound = cap = 0.0
    constant = values.min(axis=1) == values.max(axis=1)
    for index, node in enumerate(nodes):
        series = values[index]
        found = []
        if constant[index]:
            found.append(f"is constant ({_num(float(series[0]))}) over {steps} steps")
        elif node.kind == "linear":
            lower, upper = np.float32(-node.bound), np.float32(node.bound)
            share = float(np.mean((series <= lower) | (series >= upper)))
            bound = max(bound, share)
            if share > MAX_BOUND_SHARE:
                found.append(f"is at a bound on {share:.1%} of {steps} steps (at most {MAX_BOUND_SHARE:.0%})")
        else:
            share = float(np.bincount(series.astype(np.int64)).max() / steps)
            modal = max(modal, share)
            if share > MAX_MODAL_SHARE:
                found.append(f"takes one value on {share:.1%} of {steps} steps (at most {MAX_MODAL_SHARE:.0%})")
            if node.kind == "poisson":
                share = float(np.mean(series >= node.limit - 1))
                cap = max(cap, share)
                if share > MAX_CAP_SHARE:
                    found.append(f"is at its cap {node.limit - 1} on {share:.1%} of {steps} steps "
                                 f"(at most {MAX_CAP_SHARE:.0%})")
        if found:
            problems += [f"node {names[index]} {problem}" for problem in found]
            failing.append(index)
    return _Health(modal, bound, cap, problems, failing)


# ---------------------------------------------------------------------------------------------
# Generation


def generate(family: ModelFamily, seed: int, *, schema: str = DEFAULT_SCHEMA_REF) -> Model:
    """One model of the family. The seed fixes the structure, the kinds, every draw made here
    and, with calibration, the seeded trial runs that the coefficients are measured on (rounded
    to 3 significant digits): one seed, one model, byte for byte, in any process (of one
    brevanta version). `schema` is what the file's schema line points to.

    FamilyError for a family out of range (checked before any work); CalibrationError when no
    draw of the parameters makes the model healthy.

    Examples
    --------
    >>> model = generate(ModelFamily(structure="layered", nodes=6, layers=2, calibrate=False), seed=7)
    >>> model.name, model.graph.nodes[:3]
    ('default-n6-s7', ['x0', 'x1', 'x2'])
    >>> len(model.graph.edges)  # round(degree x nodes), degree 2 by default, and one per noise node
    15
    >>> model.hidden  # each linear node's noise, left out of the data
    ('x0_noise', 'x1_noise', 'x5_noise')
    """
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or not 0 <= seed <= MAX_SEED:
        raise FamilyError("seed", f"{named('seed')} must be an integer of 0 or more and at most 2**63 - 1, not "
                                  f"{cli.shown(seed)}")
    _check_schema_ref(schema)
    plan = _check(family)
    root = np.random.SeedSequence(int(seed))
    streams = root.spawn(1 + ATTEMPTS)
    # Every trial and health run draws from a stream of its own under the seed, named by its
    # attempt and pass, so that the calibrated coefficients are the same for the seed.
    runs = seeds.derive(root, 1 + ATTEMPTS)
    # The hidden nodes are picked from a stream of their own: the others stay what they are without any.
    choosing = seeds.derive(root, 2 + ATTEMPTS)
    structure = _draw_structure(family, plan, np.random.Generator(np.random.PCG64(streams[0])))
    graph = _graph(structure)
    hidden: tuple[str, ...] = ()
    if family.hidden:
        try:
            hidden = tuple(choose_hidden(graph, family.hidden, np.random.Generator(np.random.PCG64(choosing))))
        except HiddenError as error:
            raise FamilyError("hidden", f"{named('hidden')} {family.hidden}, seed {seed}: {error}") from None
    noise_names = _noise_names(family, structure)
    graph, hidden = _model_graph(structure, noise_names), (*hidden, *noise_names)
    edges = _Edges.of(structure)
    nodes = _draw_nodes(family, structure, np.random.Generator(np.random.PCG64(streams[1])))
    _uncalibrated(structure, nodes, range(len(nodes)))
    if not family.calibrate:
        return Model(family, int(seed), mark_hidden(_render(family, seed, structure, nodes, schema, None), hidden),
                     graph, hidden=hidden)
    failures: list[str] = []
    failing: list[int] = []
    for attempt in range(1, ATTEMPTS + 1):
        if attempt > 1:
            # Draw again the parameters of the nodes that failed (of all, when a run failed):
            # the others keep what calibration found, so a large model converges.
            fresh = _draw_nodes(family, structure, np.random.Generator(np.random.PCG64(streams[attempt])))
            for index in failing:
                nodes[index] = fresh[index]
            _uncalibrated(structure, nodes, failing)
        try:
            for number in range(CALIBRATION_PASSES):
                text = _render(family, seed, structure, nodes, schema, None, comments=False)
                trial = _simulate(text, TRIAL_STEPS, seeds.derive(runs, attempt, number))
                _calibrate_pass(structure, edges, nodes, trial[TRIAL_BURN_IN:, :len(nodes)])
            text = _render(family, seed, structure, nodes, schema, None, comments=False)
            health_run = _simulate(text, HEALTH_STEPS, seeds.derive(runs, attempt, CALIBRATION_PASSES), HEALTH_RUNS)
            values = np.ascontiguousarray(health_run[:, :len(nodes)].T)
        except (ArithmeticError, ValueError) as error:
            # The module refuses a Poisson mean too large for a count: a loop that excites itself.
            failures, failing = [f"a run failed: {error}"], list(range(len(nodes)))
            continue
        health = _health(nodes, structure.names, values)
        if not health.problems:
            calibration = Calibration(attempt, CALIBRATION_PASSES, TRIAL_STEPS, HEALTH_STEPS,
                                      tuple(values.mean(axis=1, dtype=np.float64).tolist()),
                                      tuple(values.std(axis=1, dtype=np.float64).tolist()),
                                      health.modal_share, health.bound_share, health.cap_share)
            return Model(family, int(seed), mark_hidden(_render(family, seed, structure, nodes, schema, calibration),
                                                         hidden), graph, calibration, hidden)
        failures, failing = health.problems, health.failing
    raise CalibrationError(f"seed {seed}: no healthy model after {ATTEMPTS} attempts, each drawing again the "
                           f"parameters of the nodes that failed; the last one: {'; '.join(failures[:3])}"
                           + (f"; and {len(failures) - 3} more" if len(failures) > 3 else ""))


# ---------------------------------------------------------------------------------------------
# Command line

PROG = "brevanta-generate"


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser, which also documents its flags and exit statuses."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Generate random brevanta configurations with a known structure, calibrated by trial runs so "
                    "that every node is healthy. Without --out, print one model.",
        epilog="Exit status: 0 done, 1 a model could not be made healthy or an output could not be written, 2 wrong "
               "usage or a bad family file.",
    )
    parser.add_argument("--family", metavar="FILE", help="a YAML file of knobs; flags given as well override it")
    family = ModelFamily()
    for knob, rules in KNOBS.items():
        if rules.form == "switch":
            parser.add_argument(knob_flag(knob), dest=knob, action="store_false", default=None, help=rules.help)
        else:
            default = _written(rules, getattr(family, knob))
            parser.add_argument(knob_flag(knob), dest=knob, metavar="VALUE", help=f"{rules.help} (default {default})")
    parser.add_argument("--seed", type=cli.seed, default=0, help="the first seed (default 0)")
    parser.add_argument("--count", type=cli.whole_number(1, MAX_COUNT), default=1,
                        help="how many models, seeds K..K+M-1 (needs --out above 1)")
    parser.add_argument("--out", metavar="DIR", help="write DIR/<name>-n<nodes>-s<seed>.yaml instead of printing")
    parser.add_argument("--force", action="store_true", help="overwrite files that exist")
    parser.add_argument("--schema", default=DEFAULT_SCHEMA_REF, metavar="URI",
                        help=f"what the files' schema line points to (default {DEFAULT_SCHEMA_REF}, a copy that "
                             "--out puts beside the files)")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run brevanta-generate with the arguments `argv` (default: the command line); return the exit status."""
    return cli.run(build_parser(), argv, _main, refused=(FamilyError,), os_error_status=cli.FAILED)


def _main(args: argparse.Namespace) -> int:
    try:
        mapping: dict[str, object] = {}
        if args.family:
            base = read_family(args.family)
            mapping = {item.name: getattr(base, item.name) for item in fields(ModelFamily)}
        mapping.update({knob: getattr(args, knob) for knob in KNOBS if getattr(args, knob) is not None})
        family = family_from_mapping(mapping, "flags")
        _check_schema_ref(args.schema)
    except OSError as error:
        raise cli.Refusal(cli.cannot_read(args.family, error)) from None
    except ConfigError as error:  # already "FILE:LINE: message"
        raise cli.Refusal(error, located=True) from None
    if args.seed + args.count - 1 > MAX_SEED:
        raise cli.Usage("--seed plus --count must stay within 2**63")
    if args.out is None:
        if args.count != 1:
            raise cli.Usage("--count above 1 needs --out DIR")
        try:
            print(generate(family, args.seed, schema=args.schema).text, end="")
        except CalibrationError as error:
            raise cli.Refusal(error, cli.FAILED) from None
        return cli.DONE
    out = pathlib.Path(args.out)
    with contextlib.ExitStack() as held:
        try:
            held.enter_context(lock_folder(out, PROG))
        except OSError as error:  # the folder cannot be used: refused before any work
            raise cli.Refusal(cli.describe(error, None if isinstance(error, FolderBusy) else "write")) from None
        try:
            return _write_models(family, args.seed, args.count, out, args.force, args.schema)
        except OSError as error:
            raise cli.Refusal(cli.describe(error, "write"), cli.FAILED) from None


def _write_models(family: ModelFamily, first: int, count: int, out: pathlib.Path, force: bool, schema: str) -> int:
    """Writes the models of seeds first .. first + count - 1 into `out` (which the caller has
    locked), and a copy of the schema. OSError when a file cannot be written; cli.Refusal when
    one exists and `force` is not given."""
    from tqdm import tqdm

    seeds = range(first, first + count)
    paths = [out / f"{family.name}-n{family.nodes}-s{seed}.yaml" for seed in seeds]
    existing = [path for path in paths if path.exists()]
    if existing and not force:
        shown = ", ".join(map(str, existing[:3])) + (f" and {len(existing) - 3} more" if len(existing) > 3 else "")
        raise cli.Refusal(f"{shown} exist{'s' if len(existing) == 1 else ''}; --force overwrites")
    if schema == DEFAULT_SCHEMA_REF and not (out / DEFAULT_SCHEMA_REF).exists():
        write_atomic(out / DEFAULT_SCHEMA_REF, schemas.path(schemas.CONFIGURATION).read_bytes())
    status = cli.DONE
    for seed, path in zip(seeds, tqdm(paths, desc="models", unit="model", disable=None)):
        try:
            write_atomic(path, generate(family, seed, schema=schema).text.encode("utf-8"))
        except CalibrationError as error:
            print(f"{path}: {error}", file=sys.stderr)
            status = cli.FAILED
        except FamilyError as error:  # this seed's structure has too few nodes to hide
            print(f"{path}: {error.flagged()}", file=sys.stderr)
            status = max(status, cli.REFUSED)
    return status


if __name__ == "__main__":
    sys.exit(main())
