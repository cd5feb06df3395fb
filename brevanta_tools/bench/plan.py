"""The plan of a benchmark: which models, how much data, which methods, how to score them.

A plan is a YAML file checked against its own JSON Schema (brevanta-plan.schema.json, beside this
module in a wheel). Everything a run needs is checked here, before any task starts: files and globs that
match nothing, generator knobs the generator refuses, methods that are neither built in nor
importable, parameters a method does not take, numbers that are not finite or out of their
range, keys written twice, levels of the axes of realistic data out of range or beyond the run.
Each error reads `FILE:LINE: message`.

The axes of realistic data (brevanta_tools.data.axes) are keys of `data`: `aggregation`,
`measurement_noise`, `missing`, `standardisation`, each one level or a list of levels. The lists
make the plan's grid of data variants, each a dataset of its own from the same run: `grid:
product` (the default) takes every combination, `grid: one-at-a-time` every axis at its first
level, then each other level of one axis with the rest at their first (a degradation curve per
axis at the cost of their sum rather than their product). An axis left out is at level 0.
"""

from __future__ import annotations

import glob
import hashlib
import inspect
import itertools
import json
import math
import os
import pathlib
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from ruamel.yaml.nodes import Node

from brevanta_tools.bench import methods
from brevanta_tools.model import schema as schemas
from brevanta_tools.data.axes import AXES, Axis, AxisError, DataAxes, parse_level
from brevanta_tools.cli import cannot_read, shown
from brevanta_tools.model.config import (
    COMPOSE_BYTES_PER_FILE_BYTE, ConfigError, compose, expansion_limit, line_of, read_text, to_data,
)
from brevanta_tools.seeds import MAX_SEED
from brevanta_tools.cases.faults import KINDS, UNITS, random_cases
from brevanta_tools.cases.generate import FamilyError, ModelFamily, family_from_mapping, read_family
from brevanta_tools.model.graph import graph_from_text
from brevanta_tools.model.hidden import HiddenError, check_hidden, hidden_of_text, hide_in_text, parse_hide
from brevanta_tools.scoring.score import CONVENTIONS, DEFAULT_CONVENTION
from brevanta_tools.simulation import WARM_UP_STEPS

if TYPE_CHECKING:
    from jsonschema import ValidationError

__all__ = ["FaultEntry", "MethodSpec", "ModelEntry", "Plan", "PlanError", "digest", "parse_size", "read_plan", "schema",
           "variants"]

DEFAULT_STEPS = 1000
DEFAULT_TIMEOUT = 600.0
# The most datasets (models and fault cases, times replicates) one plan may ask for: each is a
# task, and the manifest records every one.
MAX_DATASETS = 1_000_000
SIZE = re.compile(r" *(?P<number>[0-9]+(\.[0-9]+)?) *(?P<unit>[KMGT]i?B|B)? *")
UNITS_OF_SIZE = {"B": 1, "KB": 10**3, "MB": 10**6, "GB": 10**9, "TB": 10**12,
                 "KiB": 2**10, "MiB": 2**20, "GiB": 2**30, "TiB": 2**40}
# What the case drawer's options may not set: the bench gives these itself.
BENCH_CASE_OPTIONS = ("model_text", "count", "seed", "steps", "progress", "source")


class PlanError(ValueError):
    """A plan that cannot run; the message reads `FILE:LINE: reason`."""


def digest(value: object) -> str:
    """A short, stable name part for JSON-able inputs: equal inputs, equal digests."""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), default=str)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:10]


def schema() -> dict[str, Any]:
    """The plan schema (JSON Schema draft 2020-12)."""
    return schemas.load(schemas.PLAN)


@dataclass(frozen=True)
class FaultEntry:
    """One fault of a model entry: a given fault (the fault's fields and the injector's
    options) or `random` cases (count, seed and the case drawer's options)."""

    index: int
    options: Mapping[str, Any]  # checked by the schema here, and by the injector when it runs
    random: bool

    @property
    def count(self) -> int:
        """How many cases the entry makes: its random count, or 1 for a given fault."""
        return int(self.options["count"]) if self.random else 1


@dataclass(frozen=True)
class ModelEntry:
    """One entry of `models`: configuration files, or a generator family and its seeds."""

    label: str
    files: tuple[pathlib.Path, ...] = ()
    family: ModelFamily | None = None
    seeds: tuple[int, ...] = ()
    faults: tuple[FaultEntry, ...] = ()
    hide: tuple[str, ...] = ()  # hidden nodes of the files' models


@dataclass(frozen=True)
class MethodSpec:
    """One entry of `methods`. `entry` is a built-in method's name or `package.module:function`."""

    name: str
    entry: str
    kind: str
    params: Mapping[str, object] = field(default_factory=dict)
    timeout: float = DEFAULT_TIMEOUT
    memory: int | None = None  # bytes a call may take beyond its process's preloaded libraries

    @property
    def key(self) -> str:
        """The method's part of an output name: its name and a digest of what it computes."""
        return f"{self.name}-{digest([self.entry, dict(self.params)])}"


@dataclass(frozen=True)
class Plan:
    """A checked plan: its models, methods, data and scoring, with the plan file's path and hash."""

    path: pathlib.Path
    models: tuple[ModelEntry, ...]
    methods: tuple[MethodSpec, ...]
    steps: int = DEFAULT_STEPS
    replicates: int = 1
    convention: str = DEFAULT_CONVENTION
    alpha: float = 0.05
    seed: int | None = None  # of the random stages that have no seed of their own; None: drawn at each run
    sha256: str = ""  # of the plan's data: comments and layout do not change a plan
    levels: Mapping[str, tuple[Axis, ...]] = field(default_factory=dict)  # the levels of each axis written
    grid: str = "product"

    @property
    def axes(self) -> tuple[DataAxes, ...]:
        """The plan's data variants (see variants)."""
        return variants(self.levels, self.grid)

    @property
    def varied(self) -> tuple[str, ...]:
        """The axes with a level other than 0: those the results label."""
        return tuple(axis for axis, levels in self.levels.items() if not all(level.identity for level in levels))

    @property
    def folder(self) -> pathlib.Path:
        """The plan's folder, against which its paths and entry points are resolved."""
        return self.path.parent


def variants(levels: Mapping[str, tuple[Axis, ...]], grid: str) -> tuple[DataAxes, ...]:
    """The combinations of the axes' levels that the grid takes (``product`` or
    ``one-at-a-time``); one variant, every axis at level 0, for no levels."""
    if grid == "product":
        return tuple(DataAxes(**dict(zip(levels, combination)))  # type: ignore[arg-type]
                     for combination in itertools.product(*levels.values()))
    first = {axis: written[0] for axis, written in levels.items()}
    # parse_level gives each axis its own type: the keys match the fields.
    others = [{**first, axis: level} for axis, written in levels.items() for level in written[1:]]
    return tuple(DataAxes(**variant) for variant in (first, *others))  # type: ignore[arg-type]


def parse_size(value: object) -> int:
    """A memory size in bytes: a whole number of bytes, or a number with a unit (B, KB, MB,
    GB, TB, KiB, MiB, GiB, TiB), as in `512MiB` or `1.5 GB`. ValueError otherwise."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    match = SIZE.fullmatch(value) if isinstance(value, str) else None
    if match is None:
        raise ValueError(f"{shown(value)} is not a size such as 512MiB or 2GiB")
    return int(float(match["number"]) * UNITS_OF_SIZE[match["unit"] or "B"])


def read_plan(path: str | os.PathLike[str]) -> Plan:
    """Reads and checks a plan. OSError when the file cannot be read; PlanError for the rest."""
    path = pathlib.Path(path)
    source = os.fspath(path)
    try:
        text = read_text(path, kind="Plan", cost=COMPOSE_BYTES_PER_FILE_BYTE)
        root = compose(text, source)
        data = to_data(root, expansion_limit(text), source, unique_keys=True)
    except ConfigError as error:
        raise PlanError(str(error)) from None
    _validate(data, root, source)
    assert isinstance(data, dict) and root is not None

    def line(*keys: str | int) -> int:
        return line_of(schemas.locate(root, keys))

    def fail(keys: tuple[str | int, ...], message: str) -> PlanError:
        return PlanError(f"{source}:{line(*keys)}: {message}")

    _check_finite(data, (), fail)
    data_section = data.get("data", {})
    steps, replicates = int(data_section.get("steps", DEFAULT_STEPS)), int(data_section.get("replicates", 1))
    levels, grid = _axes(data_section, steps, fail)
    models = tuple(_model_entry(path, index, entry, steps, fail) for index, entry in enumerate(data["models"]))
    labels = [entry.label for entry in models]
    for index, label in enumerate(labels):
        if label in labels[:index]:
            raise fail(("models", index), f"two model entries are labelled {label!r}; give one a label")
    count = len(variants(levels, grid))
    datasets = replicates * count * sum(len(entry.files or entry.seeds) * (1 + sum(fault.count for fault in
                                                                                        entry.faults))
                                           for entry in models)
    if datasets > MAX_DATASETS:
        raise fail(("data", "replicates") if "replicates" in data_section else ("models",),
                   f"the plan asks for {datasets:,} datasets (models and fault cases, times {replicates} "
                   f"replicates{f' and {count} data variants' if count > 1 else ''}); at most {MAX_DATASETS:,}")
    method_specs = tuple(_method(path, index, entry, steps, fail) for index, entry in enumerate(data["methods"]))
    _check_hidden_windows(models, method_specs, fail)
    names = [method.name for method in method_specs]
    for index, name in enumerate(names):
        if name in names[:index]:
            raise fail(("methods", index, "name"), f"two methods are named {name!r}")
    scoring = data.get("scoring", {})
    convention = scoring.get("convention", DEFAULT_CONVENTION)
    if convention not in CONVENTIONS:
        raise fail(("scoring", "convention"), f"unknown convention {convention!r}; one of {', '.join(CONVENTIONS)}")
    return Plan(
        path=path, models=models, methods=method_specs, steps=steps, replicates=replicates,
        convention=convention, alpha=float(scoring.get("alpha", 0.05)), seed=data.get("seed"),
        sha256=hashlib.sha256(json.dumps(data, sort_keys=True).encode()).hexdigest(), levels=levels, grid=grid,
    )


def _axes(data_section: Mapping[str, Any], steps: int, fail: Fail) -> tuple[dict[str, tuple[Axis, ...]], str]:
    """The levels of each axis that `data` writes, in the axes' order, and the grid; each level
    checked against the run's steps (and, after an aggregation, the rows it leaves)."""
    levels: dict[str, tuple[Axis, ...]] = {}
    for axis in AXES:
        if axis not in data_section:
            continue
        written = data_section[axis]
        values = written if isinstance(written, list) else [written]
        found: list[Axis] = []
        for number, value in enumerate(values):
            at = ("data", axis, number) if isinstance(written, list) else ("data", axis)
            try:
                level = parse_level(axis, value)
            except AxisError as error:
                raise fail(at, f"{_where(at)}: {error}") from None
            if level in found:
                raise fail(at, f"{_where(at)}: the level {level.text()} is listed twice")
            found.append(level)
        levels[axis] = tuple(found)
    grid = str(data_section.get("grid", "product"))
    for variant in variants(levels, grid):
        try:
            variant.check_rows(steps)
        except AxisError as error:
            raise fail(("data", error.axis), f"data.{error.axis}: {error} (data.steps {steps})") from None
    return levels, grid


Fail = Callable[[tuple[str | int, ...], str], PlanError]


def _check_hidden_windows(models: tuple[ModelEntry, ...], method_specs: tuple[MethodSpec, ...], fail: Fail) -> None:
    """A discovery method's tau_max reaches every lag of each model with hidden nodes (named by
    the plan or the file's header): the truth over the observed nodes needs the whole window."""
    for method_index, method in enumerate(method_specs):
        tau_max = method.params.get("tau_max")
        if method.kind != "discovery" or not isinstance(tau_max, int) or isinstance(tau_max, bool):
            continue
        for entry in models:
            for file in entry.files:
                text = read_text(file)
                hidden = list(dict.fromkeys([*hidden_of_text(text), *entry.hide]))
                if not hidden:
                    continue
                try:
                    check_hidden(graph_from_text(text, os.fspath(file)), hidden, tau_max)
                except HiddenError as error:
                    raise fail(("methods", method_index, "params", "tau_max"),
                               f"{file.name}: {error}") from None


def _check_finite(value: object, keys: tuple[str | int, ...], fail: Fail) -> None:
    """Every number of the plan is finite, but in a method's own `params`, which are the method's to judge."""
    if isinstance(value, float) and not math.isfinite(value):
        raise fail(keys, f"{_where(keys)}: {value} is not a finite number")
    children = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
    for key, child in children:
        if not (key == "params" and keys[:1] == ("methods",)):
            _check_finite(child, (*keys, key), fail)


def _where(keys: tuple[str | int, ...]) -> str:
    """`methods.0.timeout` for the keys ("methods", 0, "timeout")."""
    return ".".join(map(str, keys))


def _validate(data: object, root: Node | None, source: str) -> None:
    error = schemas.first_error(schemas.PLAN, data)
    if error is not None:
        line, message = schemas.report(schemas.findings(schemas.PLAN, error, _plan_message)[0], root)
        raise PlanError(f"{source}:{line}: {message}")


def _plan_message(error: ValidationError) -> str | None:
    """The plan's own wording where the schema's would say little."""
    keys = tuple(error.absolute_path)
    if error.validator == "oneOf" and keys[:1] == ("models",) and len(keys) == 2:
        return "a model entry takes either files, or a family with seeds"
    if error.validator == "pattern" and keys[-1:] == ("name",):
        return (f"{shown(error.instance)} is no method name: letters, digits, '.', '_' and '-', starting with a "
                "letter or digit (it becomes part of file names)")
    if error.validator == "pattern" and keys[-1:] == ("memory",):
        return f"{shown(error.instance)} is not a size such as 512MiB or 2GiB"
    return None


def _model_entry(plan_path: pathlib.Path, index: int, entry: dict[str, Any], steps: int, fail: Fail) -> ModelEntry:
    at = ("models", index)
    faults = tuple(
        FaultEntry(number, fault.get("random", fault), "random" in fault)
        for number, fault in enumerate(entry.get("faults", []))
    )
    for fault in faults:
        _check_fault(fault, (*at, "faults", fault.index), steps, fail)
    if "files" in entry:
        files = _files(plan_path, entry["files"], at, fail)
        for fault in faults:
            for file, nodes in files.items():
                missing = [] if fault.random else [root for root in fault.options["roots"] if root not in nodes]
                if missing:
                    raise fail((*at, "faults", fault.index, "roots"),
                               f"{file.name} has no node {missing[0]!r} to put a fault on")
        hide = tuple(parse_hide(entry.get("hide")))
        for file in files:
            try:
                hide_in_text(read_text(file), hide, os.fspath(file))
            except HiddenError as error:
                raise fail((*at, "hide"), str(error)) from None
        label = entry.get("label") or "+".join(file.stem for file in files)
        return ModelEntry(label, files=tuple(files), faults=faults, hide=hide)
    if "hide" in entry:
        raise fail((*at, "hide"), "a family's models are generated: hide nodes with its knob `hidden`, which "
                                  "picks that many confounders")
    family_value = entry["family"]
    try:
        if isinstance(family_value, str):
            family = read_family(plan_path.parent / family_value)
        else:
            family = family_from_mapping(family_value, "family")
    except OSError as error:
        raise fail((*at, "family"), cannot_read(family_value, error)) from None
    except FamilyError as error:
        knob = error.knob if isinstance(family_value, dict) and error.knob in family_value else None
        message = str(error) if str(error).startswith("family") else f"family: {error}"
        raise fail((*at, "family", knob) if knob else (*at, "family"), message) from None
    except ValueError as error:  # a family file's own errors name the file and line
        raise PlanError(str(error)) from None
    start, count = int(entry["seeds"].get("start", 0)), int(entry["seeds"]["count"])
    if start + count - 1 > MAX_SEED:
        raise fail((*at, "seeds", "count"), f"seeds {start} to {start + count - 1} go past the largest seed, "
                                            f"2**63 - 1")
    return ModelEntry(entry.get("label") or family.name, family=family, seeds=tuple(range(start, start + count)),
                      faults=faults)


def _files(plan_path: pathlib.Path, patterns: list[str], at: tuple[str | int, ...],
           fail: Fail) -> dict[pathlib.Path, list[str]]:
    """The entry's files in order, each with its nodes. A file reached by two paths (two
    globs, a symlink, `..`) is one model, named by the first path; two files that would give
    one model's name (the same stem and text) are refused, naming both."""
    files: dict[pathlib.Path, list[str]] = {}
    real: dict[str, pathlib.Path] = {}
    named: dict[tuple[str, str], pathlib.Path] = {}
    for number, pattern in enumerate(patterns):
        full = plan_path.parent / pattern
        matches = sorted(pathlib.Path(match) for match in glob.glob(os.fspath(full), recursive=True))
        if not matches:
            what = "matches no file" if glob.has_magic(pattern) else "no such file"
            raise fail((*at, "files", number), f"{pattern}: {what}")
        for match in matches:
            if os.path.realpath(match) in real:
                continue
            try:
                text = read_text(match)
                nodes = graph_from_text(text, os.fspath(match)).nodes
            except OSError as error:
                raise fail((*at, "files", number), cannot_read(match, error)) from None
            except ConfigError as error:
                raise PlanError(str(error)) from None
            twin = named.get((match.stem, text))
            if twin is not None:
                raise fail((*at, "files", number), f"{twin} and {match} hold the same model under one name; "
                                                   "list one of them")
            real[os.path.realpath(match)] = named[(match.stem, text)] = match
            files[match] = nodes
    return files


def _check_fault(fault: FaultEntry, at: tuple[str | int, ...], steps: int, fail: Fail) -> None:
    """A fault entry's kind, units and steps, and a random entry's options, before any work."""
    options = fault.options
    if fault.random:
        allowed = [name for name in inspect.signature(random_cases).parameters if name not in BENCH_CASE_OPTIONS]
        unknown = sorted(set(options) - {"count", "seed", *allowed})
        if unknown:
            raise fail((*at, "random", unknown[0]), f"{_where((*at, 'random'))}: unknown option {unknown[0]!r}; "
                                                    f"the options: count, seed, {', '.join(allowed)}")
        for key in ("starts", "durations"):
            low, high = options.get(key, (0, 0))
            if low > high:
                raise fail((*at, "random", key), f"{_where((*at, 'random', key))}: LOW {low} is above HIGH {high}")
        return
    kinds = sorted({kind for kernel_kinds in KINDS.values() for kind in kernel_kinds})
    if options["kind"] not in kinds:
        raise fail((*at, "kind"), f"unknown fault kind {options['kind']!r}; one of {', '.join(kinds)}")
    if options.get("units", "sigma") not in UNITS:
        raise fail((*at, "units"), f"units are one of {', '.join(UNITS)}")
    last = WARM_UP_STEPS + steps - 1
    if options["at"] > last or options["at"] + options["duration"] - 1 > last:
        raise fail((*at, "at" if options["at"] > last else "duration"),
                   f"{_where(at)}: the fault covers steps {options['at']} to {options['at'] + options['duration'] - 1},"
                   f" past the run's last step {last} (data.steps {steps})")


def _method(plan_path: pathlib.Path, index: int, entry: dict[str, Any], steps: int, fail: Fail) -> MethodSpec:
    at = ("methods", index)
    name = entry["name"]
    target = entry.get("entry", name)
    where = (*at, "entry") if "entry" in entry else (*at, "name")
    try:
        function = methods.resolve(target, search=[plan_path.parent])
    except methods.MethodError as error:
        raise fail(where, str(error)) from None
    builtin = methods.BUILTINS.get(target)
    kind = builtin.kind if builtin else entry.get("kind", "discovery")
    if builtin and "kind" in entry and entry["kind"] != builtin.kind:
        raise fail((*at, "kind"), f"{target} is a {builtin.kind} method")
    params = entry.get("params", {})
    try:
        inspect.signature(function).bind(None, None, **params)
    except TypeError as error:
        raise fail((*at, "params") if params else where, f"method {name!r}: {error}") from None
    if builtin:
        _check_builtin_params(params, (*at, "params"), steps, fail)
    memory = None
    if "memory" in entry:
        memory = parse_size(entry["memory"])  # the schema has checked its form
        if not 2**20 <= memory <= 2**50:
            raise fail((*at, "memory"), f"{_where((*at, 'memory'))}: {shown(entry['memory'])} is out of range: from "
                                        "1 MiB to 1 PiB")
    return MethodSpec(name, target, kind, params, float(entry.get("timeout", DEFAULT_TIMEOUT)), memory)


def _check_builtin_params(params: Mapping[str, object], at: tuple[str | int, ...], steps: int, fail: Fail) -> None:
    """The built-in methods' tau_max (whole, from 0 to below the run's steps) and alpha (in (0, 1))."""
    tau_max = params.get("tau_max")
    if tau_max is not None and (isinstance(tau_max, bool) or not isinstance(tau_max, int) or not 0 <= tau_max < steps):
        raise fail((*at, "tau_max"), f"{_where((*at, 'tau_max'))}: {shown(tau_max)} is not a whole number from 0 "
                                     f"to {steps - 1} (below data.steps)")
    alpha = params.get("alpha")
    if alpha is not None and (isinstance(alpha, bool) or not isinstance(alpha, (int, float)) or not 0 < alpha < 1):
        raise fail((*at, "alpha"), f"{_where((*at, 'alpha'))}: {shown(alpha)} is not a number between 0 and 1")
