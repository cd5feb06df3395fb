"""brevanta-inject: turns a model into root-cause-analysis cases, a fault with a known start,
length and root cause inside one continuous run, with the ground truth beside the data.

The injector adds the clock of brevanta_tools.model.clock to the model and pairs of terms to each
root's kernel, put before its own terms: in each pair one is gated on from a step, the other,
its negative, from a later step. Before the first both are 0; from the second on they sum to
exactly 0; in between the first one acts. The fault kinds, by kernel::

    linear    shift  the level moved by SIZE (in sigma units unless --units absolute)
              stuck  held at the upper bound (SIZE > 0) or the lower bound (SIZE < 0)
    poisson   rate   the mean multiplied by SIZE (ln SIZE added to the predictor)
              down   the count held at 0
    binomial  logit  SIZE added to the log-odds

The shapes of a fault that moves a level (shift, rate, logit; stuck and down are steps only),
over its window of D steps from the start::

    step      the size, from the start to the window's last step
    ramp      grows linearly: size * i / D at the window's i-th step (1 .. D), so the last holds it
    spikes    the size for W steps (--width) every P steps (--every) from the start, within the window
    recovery  the size over the window, then back towards 0 over R steps (--recovery): the i-th
              step after the window (1 .. R) holds size * (1 - i / (R + 1))

Steps are the simulator's time steps of one run, as in the case's `time` column: 0 to
WARM_UP_STEPS - 1 are the warm-up, the first main step is WARM_UP_STEPS. The truth gives the
first and last step that the fault changes (both inclusive: `start` and `last`) and each run of
steps it is on (`intervals`). Sigma and the normal band come from a trial run of the unfaulted
model.

The service-level indicator (SLI) is the node a root-cause method starts from: by default the
model's only sink (a node no other node depends on), or the node --sli names. It is never a
root. With --detectable TAU the size doubles until the fault is visible at the SLI; a random
case that stays invisible is drawn again, each draw from its own seed stream, up to
MAX_REDRAWS times, and is then skipped.

Every run is seeded from --seed: the trial run, the runs that grow a fault's size until it is
detectable and the case's data each draw from a stream of their own under the seed (see
brevanta_tools.seeds), so a case folder is the same, byte for byte, for a seed. Without --seed,
a single fault's seed is drawn from the operating system and recorded in info.json.

Usage::

    brevanta-inject CONFIG --root NODE[,NODE...] --at T --duration D --kind K --size S
        [--units sigma|absolute] [--shape SHAPE [--every P --width W] [--recovery R]]
        [--sli NODE] [--detectable TAU] [--out FILE] [--case DIR [--steps N] [--detect-delay K]] [--seed S]
        [--switch node=N,at=T[,every=K][,intercept=D][,parent=P,lag=L,coefficient=C]] [--trend node=N,at=T,slope=S]
    brevanta-inject CONFIG --random K --seed S --case DIR [--steps N] [...]

--switch and --trend add regime changes to the case's run on top of its fault (brevanta_tools.data.regimes); the
case's truth lists them under "regimes", with each regime's true graph and the steps it holds.

Exit status: 0 done, 1 calibration failed, an output that cannot be written, or not enough
memory, 2 unreadable input or wrong usage, 130 interrupted.
"""

from __future__ import annotations

import argparse
import hashlib
import io
import json
import math
import os
import re
import sys
import threading
from collections.abc import Callable, Collection, Mapping, Sequence
from dataclasses import asdict, dataclass, replace
from importlib import metadata
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeVar

import numpy as np
from ruamel.yaml import YAML
from ruamel.yaml.comments import CommentedMap, CommentedSeq
from ruamel.yaml.constructor import DuplicateKeyError
from ruamel.yaml.nodes import MappingNode, Node

from brevanta_tools import cli, seeds
from brevanta_tools.model.clock import CLOCK_LIMIT, CLOCK_NAME, clock_section, same_step_key
from brevanta_tools.model.config import (
    DUPLICATE_KEY, ConfigError, collector_paused, compose, expansion_limit, get, node_sections, read_text, to_data,
)
from brevanta_tools.data.csv_table import frame_csv
from brevanta_tools.seeds import MAX_SEED
from brevanta_tools.fields import FieldError, named
from brevanta_tools.files import write_atomic, write_folder
from brevanta_tools.model.graph import TrueGraph, graph_from_text, graph_of
from brevanta_tools.model.hidden import (
    HiddenError, check_hidden, hidden_of_text, hide_in_text, observed_data, parse_hide, truth_json,
)
from brevanta_tools.data.regimes import Change, RegimeError, apply_regimes, parse_change
from brevanta_tools.simulation import MAX_STEPS, WARM_UP_STEPS, Seed
from brevanta_tools.simulation import simulate as simulate_run

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "KINDS", "MAX_REDRAWS", "RESERVED_NAMES", "SHAPES", "CalibrationError", "Case", "Fault", "FaultError", "Normal",
    "build_parser", "default_sli", "inject", "main", "normal_band", "random_cases", "random_faults",
    "rank_root_causes", "simulate", "write_case", "write_case_folder", "write_cases",
]

_Result = TypeVar("_Result")

# The fault kinds each kernel type takes; other kernel types draw without evaluating terms.
KINDS: dict[str, tuple[str, ...]] = {"linear": ("shift", "stuck"), "poisson": ("rate", "down"), "binomial": ("logit",)}
UNITS = ("sigma", "absolute")
SHAPES = ("step", "ramp", "spikes", "recovery")
MAX_SPIKES = 1000  # two terms each, evaluated at every step of the root
MAX_REDRAWS = 10  # further draws of a random case that stays invisible at the SLI
# The columns the tools write beside the nodes: data.csv's `time`, the tables' `time_step`.
RESERVED_NAMES = ("time", "time_step")
WITHOUT_TERMS = ("constant", "uniform", "mixed")  # the other kernel types
DEFAULT_STEPS = 1000  # main steps of a case
DEFAULT_TRIAL_STEPS = 2000
DEFAULT_DOUBLINGS = 10
# The spawn keys of the runs under a case's seed (brevanta_tools.seeds): the trial run, the runs
# that grow the size (then the doubling), the case's data; random cases put case i under (1, i).
TRIAL_STREAM, CALIBRATION_STREAM, DATA_STREAM = 0, 1, 2
CASE_STREAM = 1
MAX_CASES = 10_000  # random cases of one call
MAX_ROOTS_RATE = 1000.0
# The simulator reads every number of a configuration in single precision.
FLOAT32_MAX = float(np.finfo(np.float32).max)
# Added to a predictor to pin it: far beyond any bound, and its negative cancels it exactly.
PIN = 1e30
# What makes a document more than its entries one after the other: anchors and aliases (or a
# text that merely holds their marks), directives and document markers.
_NOT_PLAIN = re.compile(r"[&*]|^(%|---|\.\.\.)", re.MULTILINE)
# Ranges of random cases: sizes per kind (uniform; stuck and down take only the sign).
DEFAULT_SIZES: dict[str, tuple[float, float]] = {
    "shift": (1.0, 3.0), "stuck": (1.0, 1.0), "rate": (2.0, 5.0), "down": (1.0, 1.0), "logit": (1.0, 3.0),
}


class FaultError(FieldError):
    """A fault that cannot be injected; the message names the node, or the field of Fault or
    parameter at fault (`flagged()`: the command line's flag), and what is allowed."""

    FLAGS = {"roots": "--root", "count": "--random"}


class CalibrationError(FaultError):
    """The SLI stayed in its normal band after every allowed doubling."""


@dataclass(frozen=True)
class Fault:
    """Which nodes, from which step (as in the `time` column), for how many steps, how, how much,
    in which shape (`every` and `width` for spikes, `recovery` steps after the window).
    Every root takes the one kind, so the roots of a fault share a kernel type."""

    roots: tuple[str, ...]
    at: int
    duration: int
    kind: str
    size: float
    units: str = "sigma"
    shape: str = "step"
    every: int = 0
    width: int = 0
    recovery: int = 0

    def pieces(self) -> list[tuple[int, float, float]]:
        """The gated terms of each root, in pairs, as (first step, intercept, coefficient of the
        clock) per unit of the fault's level; each pair's second term is its first's negative."""
        at, end = self.at, self.at + self.duration
        if self.shape == "ramp":
            pairs = [(at, end, -(_gate(at) - 1) / self.duration, 1 / self.duration)]
        elif self.shape == "spikes":
            pairs = [(on, min(on + self.width, end), 1.0, 0.0) for on in range(at, end, self.every)]
        elif self.shape == "recovery":
            share = 1 / (self.recovery + 1)
            pairs = [(at, end, 1.0, 0.0), (end, end + self.recovery, 1 + (_gate(end) - 1) * share, -share)]
        else:
            pairs = [(at, end, 1.0, 0.0)]
        return [piece for on, off, intercept, slope in pairs
                for piece in ((on, intercept, slope), (off, -intercept, -slope))]

    def intervals(self) -> list[list[int]]:
        """The runs of steps the fault changes, each as [first, last], both inclusive."""
        at, end = self.at, self.at + self.duration
        if self.shape == "spikes":
            return [[on, min(on + self.width, end) - 1] for on in range(at, end, self.every)]
        return [[at, end - 1 + (self.recovery if self.shape == "recovery" else 0)]]


@dataclass(frozen=True)
class Case:
    """A faulted configuration with its ground truth (JSON-able), its true graph (the model's:
    the clock is no node of it) and the seed that inject drew its runs from; the case's data
    draws from its child with spawn key 2 (a Case made without a seed draws its data from the
    operating system)."""

    text: str
    fault: Fault
    truth: dict[str, Any]
    graph: TrueGraph
    seed: np.random.SeedSequence | None = None


@dataclass(frozen=True)
class Normal:
    """Each node's mean and standard deviation over the main steps of an unfaulted run."""

    steps: int
    mean: dict[str, float]
    sigma: dict[str, float]


@dataclass(frozen=True)
class _Model:
    """What the injector needs to know of a model."""

    text: str
    names: list[str]
    kernels: dict[str, dict[str, Any]]  # each node's kernel section as plain data
    graph: TrueGraph
    # Where each node's entry begins in the text, when every entry is a block at column 0 of a
    # plain document: no anchor, alias, directive or document marker. Each entry then reads on
    # its own, from its key to the next key, and the injector rewrites only the roots' entries.
    entries: dict[str, int] | None
    hidden: list[str]  # the nodes the text's header names hidden, checked against the graph


def _read_model(text: str, source: str) -> _Model:
    # The model's tree lives only in the call below, so that it is gone when the pause ends.
    with collector_paused():
        return _model_of_tree(text, source)


def _model_of_tree(text: str, source: str) -> _Model:
    try:
        root = compose(text, source)
        sections = node_sections(root, source)
        limit = expansion_limit(text)
        kernels = {section.name: _kernel_data(section.section, limit, source) for section in sections}
        graph = graph_of(root, source)
    except ConfigError as error:
        raise FaultError(str(error)) from None
    seen: dict[str, int] = {}
    for section in sections:
        line = section.key.start_mark.line + 1
        if section.name == CLOCK_NAME:
            raise FaultError(f"{source}:{line}: node '{CLOCK_NAME}' clashes with the name the injector keeps for "
                             "its clock; rename that node (a model can be faulted once)")
        if section.name in RESERVED_NAMES:
            raise FaultError(f"{source}:{line}: node '{section.name}' clashes with the column '{section.name}' that "
                             f"the case's tables write beside the nodes ({', '.join(RESERVED_NAMES)}); rename that "
                             "node")
        if section.name in seen:
            raise FaultError(f"{source}:{line}: node '{section.name}' is written twice (first at line "
                             f"{seen[section.name]}); write each node once")
        seen[section.name] = line
    plain = not _NOT_PLAIN.search(text) and isinstance(root, MappingNode) and not root.flow_style \
        and all(section.key.start_mark.column == 0 for section in sections)
    entries = {section.name: section.key.start_mark.index for section in sections} if plain else None
    hidden = hidden_of_text(text)
    if hidden:
        try:
            hidden, _ = check_hidden(graph, hidden)
        except HiddenError as error:
            raise FaultError("; ".join(f"{source}: {problem}" for problem in error.problems)) from None
    return _Model(text, list(seen), kernels, graph, entries, hidden)


def _read_beside(model_text: str, source: str, work: Callable[[], _Result]) -> tuple[_Model, Callable[[], _Result]]:
    """The model read as `_read_model` reads it, and `work` done meanwhile on a thread of its
    own: the trial run, which draws with the interpreter's lock released, so that a large
    model is composed here while it draws on the other core. The model's errors are raised as
    soon as they are found, as though it had been read before the work began; what `work`
    raises is raised by the getter of its result, once the caller has checked its own
    arguments. A daemon thread, so that Ctrl-C here or in the getter ends the command at once;
    the work, left behind, ends by itself."""
    outcome: list[_Result] = []
    failed: list[Exception] = []

    def run() -> None:
        try:
            outcome.append(work())
        except Exception as error:  # raised again by the getter, in the caller's thread
            failed.append(error)

    worker = threading.Thread(target=run, name="brevanta-inject-trial", daemon=True)
    worker.start()
    model = _read_model(model_text, source)

    def result() -> _Result:
        worker.join()
        if failed:
            raise failed[0]
        return outcome[0]

    return model, result


def _kernel_data(section: Node, limit: int, source: str) -> dict[str, Any]:
    """A node section's kernel as plain data; {} when it is no mapping."""
    kernel = get(section, "kernel")
    data = None if kernel is None else to_data(kernel, limit, source)
    return data if isinstance(data, dict) else {}


def simulate(text: str, steps: int, *, seed: Seed = None) -> pd.DataFrame:
    """One run of `steps` main steps of a model the injector wrote or read: a frame indexed by
    `time` (the time step), one float32 column per node in file order, the clock left out."""
    frame = simulate_run(text.encode("utf-8"), steps, seed=seed).to_pandas()
    # The injector refuses a model with a node of the clock's name, so such a column is its clock.
    return frame.drop(columns=CLOCK_NAME, errors="ignore").rename_axis("time")


def normal_band(model_text: str, steps: int = DEFAULT_TRIAL_STEPS, *, seed: Seed = None) -> Normal:
    """Means and standard deviations from a trial run of the model, drawn from `seed`."""
    run = simulate_run(model_text.encode("utf-8"), steps, seed=seed)
    # The run's own array, without a frame of thousands of columns around it; the clock left out.
    kept = [index for index, name in enumerate(run.names) if name != CLOCK_NAME]
    values = run.values if len(kept) == len(run.names) else run.values[:, kept]
    names = [run.names[index] for index in kept]
    means, sds = values.mean(axis=0, dtype=np.float64), values.std(axis=0, ddof=1, dtype=np.float64)
    return Normal(steps, dict(zip(names, means.tolist())), dict(zip(names, sds.tolist())))


def _trial(model_text: str, steps: int, source: str, seed: np.random.SeedSequence) -> Normal:
    """The normal band from the trial run's stream under `seed`; FaultError when the module
    refuses the model or its run fails."""
    if not 2 <= steps <= MAX_STEPS:
        raise FaultError(f"{named('trial_steps')} {cli.shown(steps)}: a trial run needs from 2 to {MAX_STEPS:,} steps")
    try:
        return normal_band(model_text, steps, seed=seeds.derive(seed, TRIAL_STREAM))
    except MemoryError:
        raise
    except Exception as error:  # every refusal of the module alike, as brevanta-check reports them
        raise FaultError(f"{source}: the model does not run: {error}") from None


def _kernel_type(model: _Model, name: str) -> str:
    return str(model.kernels[name].get("type"))


def default_sli(model_text: str, source: str = "<model>") -> str | None:
    """The model's only sink (a node that no other node depends on), or None when it has several."""
    try:
        graph = graph_from_text(model_text, source)
    except ConfigError as error:
        raise FaultError(str(error)) from None
    return _only_sink(graph)


def _only_sink(graph: TrueGraph) -> str | None:
    parents = {edge.parent for edge in graph.edges if edge.parent != edge.child}
    sinks = [name for name in graph.nodes if name not in parents]
    return sinks[0] if len(sinks) == 1 else None


def _resolve_sli(model: _Model, sli: str | None, detectable: float | None) -> str | None:
    """The case's SLI: the one named, else the model's only sink; refused when it is no node, or
    when --detectable has none to watch."""
    if sli is not None:
        if sli not in model.kernels:
            raise FaultError(f"{named('sli')}: '{sli}' is not a node of the model (nodes: {_listed(model.names)})")
        if sli in model.hidden:
            raise FaultError(f"{named('sli')}: '{sli}' is hidden (the configuration's header names it), so no case "
                             "shows it")
        return sli
    found = _only_sink(model.graph)
    if found is None and detectable is not None:
        raise FaultError(f"{named('detectable')}: the model has several sinks, so no SLI of its own; name the node the "
                         f"fault must be visible at with {named('sli')}")
    return found


def _validate(model: _Model, fault: Fault, steps: int, sli: str | None, detectable: float | None) -> None:
    """Refuses a fault that cannot be injected as asked, naming the flag and what is allowed."""
    nodes = _listed(model.names)
    if not fault.roots:
        raise FaultError(f"{named('roots')}: name at least one node")
    if len(set(fault.roots)) != len(fault.roots):
        raise FaultError(f"{named('roots')}: a node is named twice in {','.join(fault.roots)}")
    if fault.kind not in {kind for kinds in KINDS.values() for kind in kinds}:
        raise FaultError(f"{named('kind')}: '{fault.kind}' is no fault kind; the kinds: "
                         + "; ".join(f"{kernel}: {', '.join(kinds)}" for kernel, kinds in KINDS.items()))
    hidden = model.hidden
    for root in fault.roots:
        if root not in model.kernels:
            raise FaultError(f"{named('roots')}: '{root}' is not a node of the model (nodes: {nodes})")
        if root in hidden:
            raise FaultError(f"{named('roots')}: '{root}' is hidden (the configuration's header names it); a root "
                             "cause is one of the nodes a case shows")
        kernel = _kernel_type(model, root)
        if kernel not in KINDS:
            has = (f"a {kernel} kernel, whose draws evaluate no terms" if kernel in WITHOUT_TERMS
                   else f"a kernel of no type the simulator knows (type {cli.shown(model.kernels[root].get('type'))})")
            raise FaultError(f"{named('roots')}: node '{root}' has {has}, so a fault cannot be switched on there; "
                             "roots take linear, poisson or binomial kernels")
        if fault.kind not in KINDS[kernel]:
            raise FaultError(f"{named('kind')}: '{fault.kind}' does not apply to node '{root}', a {kernel} kernel; it "
                             f"takes {', '.join(KINDS[kernel])}")
    if fault.units not in UNITS:
        raise FaultError(f"{named('units')}: '{fault.units}' is not one of {', '.join(UNITS)}")
    last = WARM_UP_STEPS + steps - 1
    if not 1 <= steps <= MAX_STEPS:
        raise FaultError(f"{named('steps')} {cli.shown(steps)}: a case has from 1 to {MAX_STEPS:,} main steps")
    if fault.at < WARM_UP_STEPS:
        raise FaultError(f"{named('at')} {fault.at} is inside the warm-up (time steps 0-{WARM_UP_STEPS - 1}); the main "
                         f"steps run from {WARM_UP_STEPS} to {last}")
    if fault.at > last:
        raise FaultError(f"{named('at')} {fault.at} is past the run, whose main steps run from {WARM_UP_STEPS} to "
                         f"{last}")
    if fault.duration < 1:
        raise FaultError(f"{named('duration')} {fault.duration}: a fault lasts 1 step or more")
    if fault.at + fault.duration - 1 > last:
        raise FaultError(f"{named('duration')} {fault.duration}: the fault would end after step {last}, the run's "
                         f"last; allowed up to {last - fault.at + 1} from {named('at')} {fault.at} (or more "
                         f"{named('steps')})")
    _validate_shape(fault, last)
    if _gate(fault.pieces()[-1][0]) > CLOCK_LIMIT:
        raise FaultError(f"{named('duration')} {fault.duration}: the fault must end by step "
                         f"{CLOCK_LIMIT + WARM_UP_STEPS - 1}, as far as the clock's 32-bit float counts exactly")
    if not (math.isfinite(fault.size) and abs(fault.size) <= FLOAT32_MAX):
        raise FaultError(f"{named('size')} {cli.shown(fault.size)}: a finite number within single precision, at most "
                         f"{FLOAT32_MAX:.6g} in size")
    if fault.kind == "rate" and fault.size <= 0:
        raise FaultError(f"{named('size')} {fault.size}: {named('kind')} rate multiplies the mean by it, so it must be "
                         "above 0")
    if fault.kind in ("shift", "logit", "stuck") and fault.size == 0:
        raise FaultError(f"{named('size')} 0: {named('kind')} {fault.kind} needs a size other than 0"
                         + (" (its sign picks the bound)" if fault.kind == "stuck" else ""))
    if sli is not None and sli in fault.roots:
        raise FaultError(f"{named('sli')}: '{sli}' is also a root; the SLI is where a fault shows, so name another "
                         f"node with {named('sli')}")
    if detectable is not None:
        if not (detectable > 0 and math.isfinite(detectable)):
            raise FaultError(f"{named('detectable')} {cli.shown(detectable)}: a finite number of standard deviations "
                             "above 0")
        if fault.kind in ("stuck", "down"):
            raise FaultError(f"{named('detectable')}: {named('kind')} {fault.kind} has no size to grow; calibrate "
                             "shift, rate or logit")


def _validate_shape(fault: Fault, last: int) -> None:
    """Refuses a shape, or a shape's steps, that the fault cannot take."""
    if fault.shape not in SHAPES:
        raise FaultError(f"{named('shape')}: '{fault.shape}' is not one of {', '.join(SHAPES)}")
    if fault.shape != "step" and fault.kind in ("stuck", "down"):
        raise FaultError(f"{named('shape')} {fault.shape}: {named('kind')} {fault.kind} holds a bound, so it takes the "
                         "shape step only")
    spikes = fault.shape == "spikes"
    for field, value, used in (("every", fault.every, spikes), ("width", fault.width, spikes),
                               ("recovery", fault.recovery, fault.shape == "recovery")):
        if used and value < 1:
            raise FaultError(f"{named(field)} {value}: {named('shape')} {fault.shape} needs {named(field)} of 1 step "
                             "or more")
        if not used and value:
            raise FaultError(f"{named(field)} {value}: only {named('shape')} "
                             f"{'spikes' if field != 'recovery' else 'recovery'} takes it")
    if spikes and fault.width >= fault.every:
        raise FaultError(f"{named('width')} {fault.width}: a spike lasts fewer steps than {named('every')} "
                         f"{fault.every}, or the train is one step")
    if spikes and len(range(fault.at, fault.at + fault.duration, fault.every)) > MAX_SPIKES:
        raise FaultError(f"{named('every')} {fault.every}: at most {MAX_SPIKES} spikes in {named('duration')} "
                         f"{fault.duration}")
    if fault.intervals()[-1][1] > last:
        raise FaultError(f"{named('recovery')} {fault.recovery}: the recovery would end after step {last}, the run's "
                         f"last (or more {named('steps')})")


def _listed(names: Sequence[str], most: int = 10) -> str:
    """Names for a message: the first few, and how many more."""
    return ", ".join(names[:most]) + (f" and {len(names) - most} more" if len(names) > most else "")


def _gate(step: int) -> int:
    """The clock's value at a time step of a run() call's main steps."""
    return step - WARM_UP_STEPS + 1


def _own_size(fault: Fault, size: float, root: str, model: _Model, normal: Normal) -> float:
    """The size as the root's kernel applies it: the level shift, the bound held, the mean's
    factor, the count held, or the log-odds added."""
    if fault.kind == "shift":
        if fault.units == "absolute":
            return size
        sigma = normal.sigma[root]
        if not sigma > 0:
            raise FaultError(f"{named('units')} sigma: node '{root}' does not vary in a trial run of {normal.steps} "
                             f"steps (sigma 0); give its shift with {named('units')} absolute")
        return size * sigma
    if fault.kind == "stuck":
        return float(model.kernels[root]["upper_bound" if size > 0 else "lower_bound"])
    return 0.0 if fault.kind == "down" else size


def _sigma_size(fault: Fault, own: float, root: str, model: _Model, normal: Normal) -> float | None:
    """About how far the fault moves the root's mean, in its standard deviations (None when it
    does not vary): exact for a shift; for rate and logit as if the predictor were constant."""
    mean, sigma = normal.mean[root], normal.sigma[root]
    if not sigma > 0:
        return None
    if fault.kind == "shift":
        return own / sigma
    if fault.kind in ("stuck", "down"):
        return (own - mean) / sigma
    if fault.kind == "rate":
        return (own - 1.0) * mean / sigma
    trials = float(model.kernels[root].get("dim", 0))
    if trials <= 0:
        return 0.0
    share = min(max(mean / trials, 1e-9), 1 - 1e-9)
    moved = 1.0 / (1.0 + math.exp(-(math.log(share / (1 - share)) + own)))
    return trials * (moved - share) / sigma


def _intercept(fault: Fault, own: float) -> float:
    """What the gated term adds to the root's predictor."""
    if fault.kind == "stuck":
        return PIN if own >= 0 else -PIN
    if fault.kind == "down":
        return -PIN
    return math.log(own) if fault.kind == "rate" else own


@dataclass(frozen=True)
class _Faulted:
    """The model with the clock appended and the fault's gated terms put first in each root's
    kernel, loaded once: each size only sets the terms' numbers before the document is written.
    The parts are text kept as it is and documents written in their place: the roots' entries
    alone when the model is plain (see _Model.entries), else the whole model."""

    yaml: YAML
    parts: list[str | CommentedMap]
    pieces: list[tuple[int, float, float]]  # Fault.pieces
    gated: dict[str, list[CommentedMap]]  # each root's terms, one per piece

    def text(self, levels: Mapping[str, float]) -> str:
        """The faulted model's text with each root's gated terms scaled to its level."""
        for root, level in levels.items():
            for term, (_, intercept, slope) in zip(self.gated[root], self.pieces):
                # Products of the level, so that each pair's second term is exactly its first's negative.
                term["intercept"] = level * intercept
                if slope:
                    term["value"] = level * slope
        out = io.StringIO()
        for part in self.parts:
            if isinstance(part, str):
                out.write(part)
            else:
                self.yaml.dump(part, out)
        return out.getvalue()


def _faulted(model: _Model, fault: Fault, source: str) -> _Faulted:
    """The faulted document of a model, its gated terms' intercepts yet to be set."""
    yaml = YAML(typ="rt")
    yaml.preserve_quotes = True
    yaml.width = 4096
    yaml.indent(mapping=2, sequence=4, offset=2)
    if model.entries is None:
        data = _loaded(yaml, model.text, source)
        parts: list[str | CommentedMap] = [data]
        # Keys as the document writes them (a node called 1 or true is no string there).
        keys = dict(zip(model.names, data))
        homes = {root: (data, keys[root]) for root in fault.roots}
    else:
        starts = sorted(model.entries.values())
        ends = dict(zip(starts, [*starts[1:], len(model.text)]))
        spans = sorted((model.entries[root], ends[model.entries[root]], root) for root in fault.roots)
        parts, homes, done = [], {}, 0
        for start, end, root in spans:
            entry = _loaded(yaml, model.text[start:end], source, model.text.count("\n", 0, start))
            parts += [model.text[done:start], entry]
            homes[root] = (entry, next(iter(entry)))
            done = end
        rest = model.text[done:]
        parts.append(rest if not rest or rest.endswith("\n") else rest + "\n")
        data = CommentedMap()
        parts.append(data)

    pieces = fault.pieces()

    def term(step: int, slope: float) -> CommentedMap:
        indicator = CommentedMap(type="greater_or_equal_than_value", variable={0: CLOCK_NAME}, threshold=_gate(step))
        made = CommentedMap(intercept=0.0, indicators=[indicator])
        if slope:
            made["value"], made["variables"] = 0.0, CommentedMap({0: [CLOCK_NAME]})
        return made

    gated = {}
    for root in fault.roots:
        home, key = homes[root]
        section = home[key]
        # New mappings, so that a kernel or row shared through an alias stays as it was elsewhere.
        kernel = CommentedMap(section["kernel"])
        terms = kernel.get("terms")
        kept = list(terms) if isinstance(terms, list) else []
        gated[root] = [term(step, slope) for step, _, slope in pieces]
        kernel["terms"] = CommentedSeq([*gated[root], *kept])
        row = CommentedMap(section.get("dependencies") or {})
        lag = same_step_key(row)
        row[lag] = CommentedSeq([*(row.get(lag) or []), CLOCK_NAME])
        new = CommentedMap(section)
        new["kernel"], new["dependencies"] = kernel, row
        home[key] = new
    data[CLOCK_NAME] = clock_section()
    data.yaml_set_comment_before_after_key(
        CLOCK_NAME, before="Added by brevanta-inject: counts the main steps of each run() call. The tools leave it "
                           "out of tables and graphs.")
    return _Faulted(yaml, parts, pieces, gated)


def _loaded(yaml: YAML, text: str, source: str, first_line: int = 0) -> CommentedMap:
    """The round-trip document of a text that begins at line `first_line` (from 0) of the model."""
    try:
        document: CommentedMap = yaml.load(text)
        return document
    except DuplicateKeyError as error:  # the loader merges such keys; rewriting the file would not
        line = first_line + (error.problem_mark.line + 1 if error.problem_mark else 1)
        raise FaultError(f"{source}:{line}: {DUPLICATE_KEY}") from None


def _window_mean(text: str, fault: Fault, sli: str, size: float, seed: np.random.SeedSequence) -> float:
    try:
        frame = simulate(text, fault.at + fault.duration - WARM_UP_STEPS, seed=seed)
    except MemoryError:
        raise
    except Exception as error:  # the module's refusal of a predictor grown too large, whatever its type
        raise CalibrationError(f"{named('detectable')}: the faulted model fails at size {size:.4g}: {error}") from None
    return float(frame[sli].loc[fault.at:].astype(np.float64).mean())


def inject(model_text: str, fault: Fault, *, sli: str | None = None, detectable: float | None = None,
           trial_steps: int = DEFAULT_TRIAL_STEPS, steps: int = DEFAULT_STEPS,
           max_doublings: int = DEFAULT_DOUBLINGS, normal: Normal | None = None,
           source: str = "<model>", seed: int | np.random.SeedSequence | None = None) -> Case:
    """The model with the fault switched on from `fault.at` over `fault.duration` steps in its
    shape, and the ground truth. `steps` is the length of the case's run (main steps). The SLI
    is `sli`, else the model's only sink (None when it has several). With `detectable` the size
    doubles from `fault.size` until the SLI's mean over the fault window leaves its normal mean
    +- detectable sigma; CalibrationError after `max_doublings`. `normal` reuses the band of an
    earlier trial run. FaultError for input that cannot work, before any run of the faulted model
    (the trial run goes on while the model is read, and its errors come after the input's).

    Every run draws from `seed` (an int from 0 to 2**63 - 1 or a SeedSequence; None draws one
    from the operating system, kept in the case's `seed`): the trial run from its child with
    spawn key 0, the run after the d-th doubling from the child (1, d), so that the case is
    the same for a seed."""
    def trial() -> tuple[np.random.SeedSequence, Normal]:
        root = seeds.sequence(seed)
        return root, normal or _trial(model_text, trial_steps, source, root)

    model, seeded = _read_beside(model_text, source, trial)
    sli = _resolve_sli(model, sli, detectable)
    _validate(model, fault, steps, sli, detectable)
    root, normal = seeded()
    size, doublings, calibration = fault.size, 0, None
    faulted: _Faulted | None = None
    # The largest share of the level that a gated term's intercept or coefficient holds.
    spread = max(max(abs(intercept), abs(slope)) for _, intercept, slope in fault.pieces())
    while True:
        own = {root: _own_size(fault, size, root, model, normal) for root in fault.roots}
        intercepts = {root: _intercept(fault, value) for root, value in own.items()}
        beyond = [root for root, value in intercepts.items() if not abs(value) * spread <= FLOAT32_MAX]
        if beyond and doublings:
            raise CalibrationError(f"{named('detectable')} {detectable}: SLI '{sli}' stayed within its normal band "
                                   f"until {named('size')} grew to {size:.4g}, which takes node '{beyond[0]}' beyond "
                                   "single precision; pick an SLI downstream of the roots or a longer "
                                   f"{named('duration')}")
        if beyond:
            raise FaultError(f"{named('size')} {cli.shown(fault.size)}: node '{beyond[0]}' would move by "
                             f"{intercepts[beyond[0]] * spread:.4g}, beyond single precision")
        if faulted is None:  # after the sizes, so that a root without sigma is refused first
            faulted = _faulted(model, fault, source)
        text = faulted.text(intercepts)
        if sli is None or detectable is None:
            break
        mean, sigma = normal.mean[sli], normal.sigma[sli]
        window = _window_mean(text, fault, sli, size, seeds.derive(root, CALIBRATION_STREAM, doublings))
        calibration = {"sli": sli, "detectable": detectable, "normal_mean": mean, "sigma": sigma,
                       "window_mean": window, "doublings": doublings}
        if abs(window - mean) > detectable * sigma:
            break
        if doublings == max_doublings:
            raise CalibrationError(
                f"{named('detectable')} {detectable}: SLI '{sli}' stayed within its normal band {mean:.4g} +- "
                f"{detectable * sigma:.4g} after {max_doublings} doublings of {named('size')} (last size {size:.4g}, "
                f"window mean {window:.4g}); pick an SLI downstream of the roots, a larger {named('size')} or a longer "
                f"{named('duration')}")
        # A rate below 1 grows stronger by halving.
        size = size / 2 if fault.kind == "rate" and size < 1 else size * 2
        doublings += 1
    truth = {
        "root_causes": list(fault.roots),
        "sli": sli,
        "start": fault.at,
        "last": fault.intervals()[-1][1],
        "intervals": fault.intervals(),
        "duration": fault.duration,
        "kind": fault.kind,
        "shape": fault.shape,
        "units": fault.units,
        "size_requested": fault.size,
        "size": size,
        "roots": {
            root: {
                "kernel": _kernel_type(model, root),
                "normal_mean": normal.mean[root],
                "sigma": normal.sigma[root],
                "size_own": own[root],
                "size_sigma": _sigma_size(fault, own[root], root, model, normal),
            }
            for root in fault.roots
        },
        "calibration": calibration,
        "trial_steps": normal.steps,
        "steps": steps,
        "clock": CLOCK_NAME,
        "model_sha256": hashlib.sha256(model_text.encode("utf-8")).hexdigest(),
    }
    return Case(text, fault, truth, model.graph, root)


def _ancestors(graph: TrueGraph, node: str) -> set[str]:
    parents: dict[str, set[str]] = {}
    for edge in graph.edges:
        parents.setdefault(edge.child, set()).add(edge.parent)
    found: set[str] = set()
    frontier = [node]
    while frontier:
        frontier = [parent for name in frontier for parent in parents.get(name, ()) if parent not in found]
        found.update(frontier)
    return found - {node}


def random_faults(model_text: str, count: int, seed: int, *, roots_rate: float = 1.0,
                  starts: tuple[int, int] | None = None, durations: tuple[int, int] | None = None,
                  sizes: Mapping[str, tuple[float, float]] = DEFAULT_SIZES, kinds: Collection[str] | None = None,
                  sli: str | None = None, detectable: float | None = None, steps: int = DEFAULT_STEPS,
                  source: str = "<model>") -> list[Fault]:
    """`count` faults drawn for one model, fault i from its own seed stream (`seed`, i, 0), so
    that drawing one case again moves no other. Each draws a kind (among `kinds`, default
    every kind some eligible node takes), then 1 + Poisson(roots_rate) roots among the eligible
    nodes that take it (all of them if fewer), a start step in `starts`, a duration in
    `durations` (both inclusive; by default the steps from a third to half into the run, and
    a tenth to a fifth of the run) and a size uniform in `sizes[kind]` (stuck: the sign picks
    the upper or the lower bound, each half the time). Eligible nodes are those with a linear,
    Poisson or binomial kernel among the SLI's ancestors (every node when there is no SLI: a
    model of several sinks without `sli`); with `detectable`, only kinds that have a size to
    grow."""
    draw, _ = _drawer(_read_model(model_text, source), seed, roots_rate=roots_rate, starts=starts,
                      durations=durations, sizes=sizes, kinds=kinds, sli=sli, detectable=detectable, steps=steps)
    if not 0 <= count <= MAX_CASES:
        raise FaultError(f"{named('count')} {cli.shown(count)}: at most {MAX_CASES:,} cases")
    return [draw(index, 0) for index in range(count)]


def _drawer(model: _Model, seed: int, *, roots_rate: float, starts: tuple[int, int] | None,
            durations: tuple[int, int] | None, sizes: Mapping[str, tuple[float, float]],
            kinds: Collection[str] | None, sli: str | None, detectable: float | None,
            steps: int) -> tuple[Callable[[int, int], Fault], str | None]:
    """Checks the drawing's options once; returns the draw of case i's attempt j, and the SLI."""
    known = {kind for kernel_kinds in KINDS.values() for kind in kernel_kinds}
    unknown = sorted(set(kinds or ()) - known)
    if unknown:
        raise FaultError(f"{named('kinds')}: {', '.join(unknown)} no fault kind; the kinds: {', '.join(sorted(known))}")
    if not 0 <= roots_rate <= MAX_ROOTS_RATE:
        raise FaultError(f"{named('roots_rate')} {cli.shown(roots_rate)}: a mean number of further roots, from 0 to "
                         f"{MAX_ROOTS_RATE:g}")
    if not 0 <= seed <= MAX_SEED:
        raise FaultError(f"{named('seed')} {cli.shown(seed)}: a seed is a whole number from 0 to 2**63 - 1")
    sli = _resolve_sli(model, sli, detectable)
    starts = starts or (WARM_UP_STEPS + steps // 3, WARM_UP_STEPS + steps // 2)
    durations = durations or (max(1, steps // 10), max(1, steps // 5))
    eligible = [name for name in model.names if _kernel_type(model, name) in KINDS and name not in model.hidden]
    if sli is not None:
        upstream = _ancestors(model.graph, sli)
        eligible = [name for name in eligible if name in upstream]
    by_kind = {kind: [name for name in eligible if kind in KINDS[_kernel_type(model, name)]]
               for kernel_kinds in KINDS.values() for kind in kernel_kinds}
    sizeless = {"stuck", "down"} if detectable is not None else set()
    choices = [kind for kind, names in by_kind.items()
               if names and (kinds is None or kind in kinds) and kind not in sizeless]
    if not choices:
        raise FaultError(f"{named('count')}: no node of the model can take a fault of the kinds asked"
                         + (f" upstream of the SLI '{sli}'" if sli else ""))

    def draw(index: int, attempt: int) -> Fault:
        rng = np.random.Generator(np.random.PCG64(seeds.derive(seeds.sequence(seed), index, attempt)))
        kind = choices[rng.integers(len(choices))]
        names = by_kind[kind]
        number = min(1 + int(rng.poisson(roots_rate)), len(names))
        picked = set(rng.choice(len(names), size=number, replace=False).tolist())
        low, high = sizes[kind]
        size = float(rng.uniform(low, high))
        if kind == "stuck" and rng.random() < 0.5:
            size = -size
        return Fault(tuple(name for position, name in enumerate(names) if position in picked),
                     int(rng.integers(starts[0], starts[1] + 1)), int(rng.integers(durations[0], durations[1] + 1)),
                     kind, size)

    return draw, sli


def random_cases(model_text: str, count: int, seed: int, *, roots_rate: float = 1.0,
                 starts: tuple[int, int] | None = None, durations: tuple[int, int] | None = None,
                 sizes: Mapping[str, tuple[float, float]] = DEFAULT_SIZES, kinds: Collection[str] | None = None,
                 sli: str | None = None, detectable: float | None = None, steps: int = DEFAULT_STEPS,
                 trial_steps: int = DEFAULT_TRIAL_STEPS, max_doublings: int = DEFAULT_DOUBLINGS,
                 max_redraws: int = MAX_REDRAWS, progress: bool = False, source: str = "<model>") -> list[Case | None]:
    """`count` cases drawn as random_faults draws them with the same keywords, injected with one
    trial run for all. A case whose fault stays invisible at the SLI (CalibrationError) is drawn
    again from the stream (`seed`, i, attempt), up to `max_redraws` times; after that its place
    holds None. Each case's truth counts its `redraws`. The seed also fixes every run: the trial
    run draws from the child of SeedSequence(seed) with spawn key 0, attempt a at case i is
    injected with the child (1, i, a) as its seed."""
    model, trial = _read_beside(model_text, source,
                                lambda: _trial(model_text, trial_steps, source, np.random.SeedSequence(seed)))
    draw, sli = _drawer(model, seed, roots_rate=roots_rate, starts=starts, durations=durations, sizes=sizes,
                        kinds=kinds, sli=sli, detectable=detectable, steps=steps)
    if not 0 <= count <= MAX_CASES:
        raise FaultError(f"{named('count')} {cli.shown(count)}: at most {MAX_CASES:,} cases")
    if not 0 <= max_redraws <= MAX_REDRAWS:
        raise FaultError(f"max_redraws {cli.shown(max_redraws)}: from 0 to {MAX_REDRAWS}")
    from tqdm import tqdm  # a progress bar only where cases are drawn: the plan imports this module for its names

    root = np.random.SeedSequence(seed)
    normal = trial()
    cases: list[Case | None] = []
    for index in tqdm(range(count), desc="cases", unit="case", disable=not progress):
        found = None
        for attempt in range(max_redraws + 1):
            try:
                case = inject(model_text, draw(index, attempt), sli=sli, detectable=detectable, steps=steps,
                              max_doublings=max_doublings, normal=normal, source=source,
                              seed=seeds.derive(root, CASE_STREAM, index, attempt))
            except CalibrationError:
                continue
            found = replace(case, truth={**case.truth, "redraws": attempt})
            break
        cases.append(found)
    return cases


def _case_files(case: Case, folder: Path, steps: int, parameters: Mapping[str, object], detect_delay: int) -> None:
    """Simulates the case and writes its files into an existing folder."""
    frame = simulate(case.text, steps, seed=None if case.seed is None else seeds.derive(case.seed, DATA_STREAM))
    fault = {**asdict(case.fault), "roots": list(case.fault.roots)}
    write_case_folder(folder, frame, case.text, case.graph, fault, case.truth,
                      {"steps": steps, **parameters}, detect_delay=detect_delay)


def write_case_folder(folder: Path, frame: pd.DataFrame, text: str, graph: TrueGraph, fault: Mapping[str, Any],
                      truth: Mapping[str, Any], parameters: Mapping[str, object], *, detect_delay: int = 0) -> None:
    """Writes a case's files into an existing folder: data.csv (the frame, indexed by `time`,
    without the nodes that the text's header names hidden), inject_time.txt (the fault's start
    plus `detect_delay`, when a method would see it), root_cause.txt, sli.txt (when the case has
    an SLI), graph.json (with hidden nodes, also the truth over the observed ones), config.yaml
    (the faulted model's text) and info.json, whose parameters are the fault's fields followed by
    `parameters` and `detect_delay`."""
    hidden = hidden_of_text(text)
    (folder / "data.csv").write_bytes(frame_csv(observed_data(frame, hidden)))
    (folder / "inject_time.txt").write_text(f"{int(truth['start']) + detect_delay}\n", encoding="utf-8")
    (folder / "root_cause.txt").write_text("".join(f"{root}\n" for root in fault["roots"]), encoding="utf-8")
    if truth.get("sli") is not None:
        (folder / "sli.txt").write_text(f"{truth['sli']}\n", encoding="utf-8")
    (folder / "graph.json").write_text(json.dumps(truth_json(graph, hidden), indent=2) + "\n", encoding="utf-8")
    (folder / "config.yaml").write_text(text, encoding="utf-8")
    info = {
        "parameters": {**fault, **parameters, "detect_delay": detect_delay},
        "truth": truth,
        "brevanta_version": metadata.version("brevanta"),
        "config_sha256": hashlib.sha256(text.encode("utf-8")).hexdigest(),
    }
    (folder / "info.json").write_text(json.dumps(info, indent=2) + "\n", encoding="utf-8")


def _check_steps(case: Case, steps: int, detect_delay: int) -> None:
    last = WARM_UP_STEPS + steps - 1
    if case.truth["last"] > last:
        raise FaultError(f"{named('steps')} {steps}: the fault ends at step {case.truth['last']}, after the run's last "
                         f"step {last}")
    if not 0 <= detect_delay <= last - case.truth["start"]:
        raise FaultError(f"{named('detect_delay')} {detect_delay}: from 0 to {last - case.truth['start']} steps, so "
                         f"that the detection at step {case.truth['start']} + K falls within the run (last step "
                         f"{last})")


def write_case(case: Case, directory: str | os.PathLike[str], *, steps: int = DEFAULT_STEPS,
               parameters: Mapping[str, object] | None = None, detect_delay: int = 0) -> Path:
    """Simulates the case for `steps` main steps and writes data.csv (`time`, then the nodes in
    file order), inject_time.txt, root_cause.txt, sli.txt, graph.json, config.yaml and info.json
    into a new folder, whole or not at all: a temporary folder beside it, renamed when complete.
    FileExistsError when the folder exists; FaultError when the fault or its detection falls
    after the run."""
    _check_steps(case, steps, detect_delay)
    target = Path(directory)
    write_folder(target, lambda folder: _case_files(case, folder, steps, parameters or {}, detect_delay))
    return target


def write_cases(cases: Sequence[Case | None], directory: str | os.PathLike[str], *, steps: int = DEFAULT_STEPS,
                parameters: Mapping[str, object] | None = None, detect_delay: int = 0,
                progress: bool = False) -> Path:
    """Every case in a subfolder 0, 1, ... of a new folder, written whole or not at all; a
    skipped case (None) leaves its number out. FileExistsError when the folder exists."""
    for case in cases:
        if case is not None:
            _check_steps(case, steps, detect_delay)

    from tqdm import tqdm

    def fill(temporary: Path) -> None:
        for index, case in enumerate(tqdm(cases, desc="simulating", unit="case", disable=not progress)):
            if case is None:
                continue
            folder = temporary / str(index)
            folder.mkdir()
            _case_files(case, folder, steps, {**(parameters or {}), "case": index}, detect_delay)

    target = Path(directory)
    write_folder(target, fill)
    return target


def rank_root_causes(frame: pd.DataFrame, start: int) -> list[str]:
    """The baseline ranker: every node, most suspect first, by its largest absolute jump
    from step `start` on, in standard deviations of the steps before it. A node that was
    constant before and moves after ranks first; ties keep the column order. The frame is
    indexed by time step, or is data.csv as pd.read_csv reads it (no index named): its `time`
    column is then the index, never a node."""
    if frame.index.name is None and "time" in frame.columns:
        frame = frame.set_index("time")
    before, after = frame.loc[frame.index < start], frame.loc[frame.index >= start]
    scores = []
    for name in frame.columns:
        mean, sigma = float(before[name].mean()), float(before[name].std(ddof=1))
        jump = float((after[name].astype(np.float64) - mean).abs().max()) if len(after) else 0.0
        scores.append(jump / sigma if sigma > 0 else (math.inf if jump > 0 else 0.0))
    order = sorted(range(len(scores)), key=lambda index: -scores[index])
    return [str(frame.columns[index]) for index in order]


PROG = "brevanta-inject"


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser, which also documents its flags and exit statuses."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Add a fault with a known root cause to a brevanta model: a faulted configuration, or "
                    "simulated root-cause cases with their ground truth.",
        epilog=f"Steps count as in the case's time column: 0-{WARM_UP_STEPS - 1} are the warm-up, the first main "
               f"step is {WARM_UP_STEPS}. "
               "Exit status: 0 done, 1 calibration failed or an output could not be written, 2 unreadable input or "
               "wrong usage.",
    )
    parser.add_argument("config", metavar="CONFIG", help="the model (YAML)")
    parser.add_argument("--root", metavar="NODE[,NODE...]", help="root cause(s), comma-separated")
    parser.add_argument("--at", type=int, metavar="T", help=f"first faulted time step ({WARM_UP_STEPS} or later)")
    parser.add_argument("--duration", type=int, metavar="D", help="faulted steps (1 or more)")
    parser.add_argument("--kind", metavar="K", help="linear: shift, stuck; poisson: rate, down; binomial: logit")
    parser.add_argument("--size", type=float, metavar="S",
                        help="shift: level shift; stuck: sign picks the bound; rate: factor of the mean; "
                             "down: unused; logit: added to the log-odds")
    parser.add_argument("--units", choices=UNITS, default="sigma", help="units of a shift (default sigma)")
    parser.add_argument("--shape", choices=SHAPES, default="step",
                        help="how the fault moves the level over its window (default step)")
    parser.add_argument("--every", type=int, default=0, metavar="P", help="spikes: one spike every P steps")
    parser.add_argument("--width", type=int, default=0, metavar="W", help="spikes: each spike lasts W steps")
    parser.add_argument("--recovery", type=int, default=0, metavar="R",
                        help="recovery: steps back to normal after the window")
    parser.add_argument("--sli", "--monitor", dest="sli", metavar="NODE",
                        help="the service-level indicator, never a root (default: the model's only sink)")
    parser.add_argument("--detectable", type=float, metavar="TAU",
                        help="grow the size until the SLI's window mean leaves its normal mean +- TAU sigma; a "
                             f"random case drawn again up to {MAX_REDRAWS} times, then skipped")
    parser.add_argument("--out", metavar="FILE", help="write the faulted configuration here (default: stdout, "
                                                      "unless --case)")
    parser.add_argument("--case", metavar="DIR", help="simulate and write a case folder (a new folder)")
    parser.add_argument("--hide", metavar="NODE[,NODE...]",
                        help="hidden nodes: simulated, named in the configuration's header, left out of data.csv")
    parser.add_argument("--steps", type=int, default=DEFAULT_STEPS, metavar="N",
                        help=f"main steps of a case ({DEFAULT_STEPS})")
    parser.add_argument("--detect-delay", type=int, default=0, metavar="K",
                        help="inject_time.txt gives the start plus K steps; the truth keeps the start (0)")
    parser.add_argument("--trial-steps", type=int, default=DEFAULT_TRIAL_STEPS, metavar="N",
                        help=f"main steps of the trial run that gives sigma ({DEFAULT_TRIAL_STEPS})")
    parser.add_argument("--random", type=int, metavar="K", help="draw K cases into DIR/0 .. DIR/K-1 (needs --case)")
    parser.add_argument("--seed", type=cli.seed, metavar="S",
                        help="seed of every random choice and every run (needed with --random; else drawn from the "
                             "operating system and recorded in the case's info.json)")
    parser.add_argument("--roots-rate", type=float, default=1.0, metavar="LAMBDA",
                        help="random cases have 1 + Poisson(LAMBDA) roots (1.0)")
    parser.add_argument("--starts", type=_step_range, metavar="LO,HI",
                        help="random start steps, inclusive (default: a third to half into the run)")
    parser.add_argument("--durations", type=_step_range, metavar="LO,HI",
                        help="random durations, inclusive (default: a tenth to a fifth of the run)")
    parser.add_argument("--kinds", metavar="K[,K...]", help="the kinds random cases draw from (default: all)")
    parser.add_argument("--switch", action="append", default=[], metavar="KEY=VALUE,...",
                        help="a regime change in the case's run, on top of the fault: node=N,at=T[,every=K]"
                             "[,intercept=D][,parent=P,lag=L,coefficient=C] (repeatable; brevanta_tools.data.regimes)")
    parser.add_argument("--trend", action="append", default=[], metavar="KEY=VALUE,...",
                        help="a slow trend in the case's run: node=N,at=T,slope=S, S x (t - T) added from step T on "
                             "(repeatable)")
    return parser


def _with_regimes(case: Case, changes: Sequence[Change], steps: int, source: str) -> Case:
    """The case with the regime changes on top of its fault, their truth under "regimes"."""
    if not changes:
        return case
    text, regimes = apply_regimes(case.text, changes, steps, source=source)
    return replace(case, text=text, truth={**case.truth, "regimes": regimes})


def _step_range(text: str) -> tuple[int, int]:
    """LO,HI as two whole numbers, LO <= HI."""
    parts = text.split(",")
    try:
        low, high = (int(part) for part in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not LO,HI (two whole numbers)") from None
    if low > high:
        raise argparse.ArgumentTypeError(f"'{text}': LO is above HI")
    return low, high


def main(argv: Sequence[str] | None = None) -> int:
    """Run brevanta-inject with the arguments `argv` (default: the command line); return the exit status."""
    return cli.run(build_parser(), argv, _main, refused=(HiddenError, RegimeError, FaultError),
                   os_error_status=cli.FAILED)


def _main(args: argparse.Namespace) -> int:
    source = args.config
    try:
        text = read_text(source)
    except OSError as error:
        raise cli.Refusal(cli.cannot_read(source, error)) from None
    except ConfigError as error:
        raise cli.Refusal(error, located=True) from None
    try:
        # The nodes the header already names are checked where the model is read, on the graph
        # built there: a model of thousands of noise nodes is composed once.
        if args.hide:
            text = hide_in_text(text, parse_hide(args.hide), os.fspath(source))
    except ConfigError as error:
        raise cli.Refusal(error) from None
    parameters = {"config": os.fspath(source), "sli": args.sli, "detectable": args.detectable,
                  "trial_steps": args.trial_steps}
    if args.random is not None:
        if args.case is None or args.seed is None:
            raise cli.Usage("--random needs --case DIR and --seed S")
        if args.random < 1:
            raise cli.Usage("--random: 1 case or more")
        drawn = [flag for flag, value in (("--root", args.root), ("--at", args.at), ("--duration", args.duration),
                                          ("--kind", args.kind), ("--size", args.size), ("--out", args.out),
                                          ("--shape", None if args.shape == "step" else args.shape))
                 if value is not None]
        if drawn:
            raise cli.Usage(f"--random draws every fault itself: leave out {', '.join(drawn)}")
    else:
        missing = [flag for flag, value in (("--root", args.root), ("--at", args.at), ("--duration", args.duration),
                                            ("--kind", args.kind), ("--size", args.size)) if value is None]
        if missing:
            raise cli.Usage(f"missing {', '.join(missing)} (or give --random K --seed S)")
    if args.case is not None and os.path.lexists(args.case):
        raise cli.Refusal(f"{args.case}: exists already; give a new folder")
    seed = seeds.fresh() if args.seed is None else args.seed
    kinds = None if args.kinds is None else [kind.strip() for kind in args.kinds.split(",")]
    changes = [parse_change(flag, value) for flag, values in (("--switch", args.switch), ("--trend", args.trend))
               for value in values]
    if changes:
        apply_regimes(text, changes, args.steps, source=source)  # refused before any run
    try:
        if args.random is not None:
            cases = random_cases(text, args.random, args.seed, roots_rate=args.roots_rate, starts=args.starts,
                                 durations=args.durations, kinds=kinds, sli=args.sli, detectable=args.detectable,
                                 steps=args.steps, trial_steps=args.trial_steps, progress=True, source=source)
            cases = [None if drawn is None else _with_regimes(drawn, changes, args.steps, source) for drawn in cases]
        else:
            fault = Fault(tuple(part.strip() for part in args.root.split(",") if part.strip()), args.at,
                          args.duration, args.kind, args.size, args.units, args.shape, args.every, args.width,
                          args.recovery)
            case = _with_regimes(inject(text, fault, sli=args.sli, detectable=args.detectable,
                                        trial_steps=args.trial_steps, steps=args.steps, source=source, seed=seed),
                                 changes, args.steps, source)
            cases = [case]
        if args.case is not None:
            for drawn_case in cases:
                if drawn_case is not None:
                    _check_steps(drawn_case, args.steps, args.detect_delay)
    except CalibrationError as error:
        raise cli.Refusal(error, cli.FAILED) from None
    try:
        if args.random is not None:
            for index, drawn_case in enumerate(cases):
                if drawn_case is None:
                    cli.report(PROG, f"case {index} skipped: its fault was not visible at the SLI in "
                                     f"{MAX_REDRAWS + 1} draws")
            write_cases(cases, args.case, steps=args.steps, detect_delay=args.detect_delay, progress=True,
                        parameters={**parameters, "seed": args.seed, "random": args.random,
                                    "roots_rate": args.roots_rate, "starts": args.starts,
                                    "durations": args.durations, "kinds": kinds})
            written = sum(case is not None for case in cases)
            print(f"wrote {written} cases to {args.case}", file=sys.stderr)
            return cli.DONE
        if args.out is not None:
            write_atomic(Path(args.out), case.text.encode("utf-8"))
        elif args.case is None:
            sys.stdout.write(case.text)
        if args.case is not None:
            write_case(case, args.case, steps=args.steps, parameters={**parameters, "seed": seed},
                       detect_delay=args.detect_delay)
    except OSError as error:
        raise cli.Refusal(cli.describe(error, "write"), cli.FAILED) from None
    print(_summary(case), file=sys.stderr)
    return cli.DONE


def _summary(case: Case) -> str:
    truth = case.truth
    sigmas = ", ".join(f"{root}: {'?' if part['size_sigma'] is None else format(part['size_sigma'], '.3g')} sigma"
                       for root, part in truth["roots"].items())
    return (f"{truth['kind']} fault on {', '.join(truth['root_causes'])} at steps {truth['start']}-{truth['last']}, "
            f"size used {truth['size']:.6g} (asked {truth['size_requested']:.6g}; {sigmas})")


if __name__ == "__main__":
    sys.exit(main())
