"""brevanta-bench: a benchmark in one command. Generates the plan's models and fault cases,
simulates every dataset once, runs every method on it and scores the results, on Dask.

    brevanta-bench PLAN --out DIR [--scheduler ADDRESS | --workers W] [--resume] [--force] [--export FORMAT]

Stages, each with its progress bar: models (models/NAME.yaml, NAME.truth.json and, for a fault
case, NAME.fault.json), data (data/NAME-tSTEPS-rREPLICATE.parquet, as brevanta-sweep writes
it, with -xDIGEST and, when aggregated, the truth on its coarse grid beside it for each variant
of the plan's axes of realistic data), methods (estimates/DATA--METHOD.json), then
scores.parquet, audit.parquet, report.md with its figures, and manifest.json.

The data stage audits every dataset without a fault case and without a hidden common cause, of up to
AUDIT_NODES nodes: its var- and R²-sortability (brevanta_tools.data.audit), and the scores of what a
method gets for free (brevanta_tools.bench.baselines, each scored as the methods are): regressions
along increasing variance (``variance-sorted``) and along a random order (``random-order``), a
random graph of the true density (``random-graph``), and the lagged-correlation threshold with
its defaults (``lagged-correlation``). audit.parquet holds a row per dataset and baseline.

Every file is written under a temporary name and renamed when complete. The folder is locked
while the bench runs: a second run on it is refused at once.

Every output's name derives from its inputs (the plan entry's content, seed, fault, steps,
replicate, method and parameters), and the manifest records each task's inputs and the
sha256 of each output. Every random stage draws from a seed: generated models and random fault
cases from their entries' seeds, everything else (the runs of given faults, each dataset, each
method's seed) from a stream of its own under the plan's `seed`, drawn from the operating
system when the plan has none; the manifest records them all, so a plan makes the same files
again. --resume keeps every task whose outputs are there and match, and runs the rest. A
method call runs in a process of its own, forked from the worker's method server (which has
imported pandas and tigramite once): an exception, a timeout (the process is killed) or a
crash is that run's status, and the rest go on. A task whose worker is lost is run once more,
then recorded.

The manifest carries the marker "format": "brevanta-bench". A folder whose manifest.json lacks
it is refused; --force deletes only the files that the earlier run's manifest records and that
are still as it wrote them (see brevanta_tools.bench.manifest).

Exit status: 0 all ran, 1 something failed (the summary says what), 2 bad plan or usage, an
output folder that cannot be used or that another process is using, 130 interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import errno
import io
import json
import os
import platform
import sys
import tempfile
import time
from collections.abc import Callable, Mapping, Sequence
from typing import Any
from dataclasses import dataclass, field
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path

import numpy as np
import pandas as pd
from distributed import Client, as_completed
from tqdm import tqdm


from brevanta_tools.bench import report as bench_report, export, isolate, methods
from brevanta_tools import cli, seeds
from brevanta_tools.data import sweep
from brevanta_tools.data.audit import audit as sortability
from brevanta_tools.data.axes import AXES_STREAM, DataAxes
from brevanta_tools.bench.baselines import random_graph, random_sorted, variance_sorted
from brevanta_tools.cluster import MAX_WORKERS, Summary, dask_client, quiet_dask, scheduler_address
from brevanta_tools.model.config import read_text
from brevanta_tools.data.frame import NAME_KEY, REPLICATE_KEY
from brevanta_tools.seeds import MAX_SEED
from brevanta_tools.files import (
    FolderBusy, inside, lock_folder, remove_temporaries, sha256_of, write_atomic, write_json,
)
from brevanta_tools.layout import Layout
from brevanta_tools.bench.manifest import FORMAT, VERSION, ManifestError, read_manifest, recorded_files, remove_written
from brevanta_tools.cases.faults import Case, Fault, inject, random_cases
from brevanta_tools.cases.generate import ModelFamily, generate
from brevanta_tools.model.graph import TrueGraph, graph_from_text
from brevanta_tools.model.hidden import (
    HiddenError, check_hidden, hidden_of_text, hide_in_text, mark_hidden, observed_truth, read_hidden, truth_json,
)
from brevanta_tools.model.mixed_graph import read_marks
from brevanta_tools.scoring.mixed_score import score_marks
from brevanta_tools.bench.plan import FaultEntry, MethodSpec, ModelEntry, Plan, PlanError, digest, read_plan
from brevanta_tools.scoring.score import ScoreInputError, read_estimate, read_truth, score, score_ranking, to_estimate

__all__ = ["DataJob", "MethodJob", "ModelJob", "Summary", "build_parser", "main", "run_plan"]

FAULT_KEY = b"brevanta.fault"
FAULT_FIELDS = tuple(field.name for field in dataclasses.fields(Fault))
STAGES = ("models", "data", "methods")
# A task's record in the manifest, and the JSON values it and a method's row are made of.
Record = dict[str, Any]
MANIFEST_EVERY = 2.0  # seconds between manifest writes while tasks finish
# The streams under the plan's seed (brevanta_tools.seeds), each task's named by the stream and
# the key_of its output's name (and a dataset's replicate): so a task draws the same whatever
# else the plan holds.
CASE_STREAM, DATA_STREAM, METHOD_STREAM = 0, 1, 2
# Under a dataset's stream, beside its run's replicate 0 and the axes' stream.
AUDIT_STREAM = seeds.key_of("audit")
# The audit's regressions grow with the square of the nodes times the lags: larger models are not audited.
AUDIT_NODES = 200


# ---- jobs: one task of a stage each -------------------------------------------------------

@dataclass(frozen=True)
class ModelJob:
    """One model (a file or a generated one) and its fault cases."""

    key: str  # the model's output name
    entry: str  # the plan entry's label
    text: str | None  # a file model's text; None for a generated one
    entry_faults: tuple[FaultEntry, ...]
    steps: int  # main steps of a run, which fault cases must fit in
    family: ModelFamily | None = None
    seed: int | None = None  # the generator's
    plan_seed: np.random.SeedSequence | None = None  # the given faults' runs draw from its streams
    hide: tuple[str, ...] = ()  # the plan entry's hidden nodes of a file model

    def case_seed(self, case: str) -> np.random.SeedSequence:
        """The seed of a given fault's case: its stream under the plan's seed."""
        assert self.plan_seed is not None
        return seeds.derive(self.plan_seed, CASE_STREAM, seeds.key_of(case))

    def case_keys(self) -> list[tuple[str, FaultEntry, int]]:
        """Each fault case's output name, its plan entry and its number within a random entry."""
        return [
            (f"{self.key}-f{fault.index}" + (f"r{number}" if fault.random else "")
             + f"-{digest([dict(fault.options), self.steps])}",
             fault, number)
            for fault in self.entry_faults
            for number in range(fault.count)
        ]


@dataclass(frozen=True)
class DataJob:
    """One run of a model or fault case."""

    key: str  # the data file's stem
    dataset: str  # the model's or case's name
    replicate: int
    steps: int
    seed: np.random.SeedSequence  # the run's stream
    axes: DataAxes = field(default_factory=DataAxes)  # the levels applied after the run

    def truth(self, layout: Layout) -> Path:
        """The dataset's truth: the model's, or on the coarse grid of an aggregation."""
        if self.axes.aggregation.identity:
            return layout.truth(self.dataset)
        return layout.coarse_truth(self.key)


@dataclass(frozen=True)
class MethodJob:
    """One method on one dataset."""

    key: str  # the estimate file's stem
    data: DataJob
    method: MethodSpec
    labels: Record  # the row's labels: entry, model, case, seed, nodes (observed), hidden (how many)
    seed: int  # the method's own seed (RunContext.seed), from its stream under the run's seed


# ---- what the workers do -------------------------------------------------------------------

def model_name(entry: ModelEntry, path: Path | None, text: str | None, seed: int | None) -> str:
    """A model's output name: its file's stem or its family's name, nodes and seed, then a digest
    of its content and plan entry (one file in two entries makes two models)."""
    if entry.family is None:
        assert path is not None
        return f"{path.stem}-{digest([entry.label, text, *([list(entry.hide)] if entry.hide else [])])}"
    family = entry.family
    return f"{family.name}-n{family.nodes}-s{seed}-{digest([entry.label, dataclasses.asdict(family)])}"


def build_model(job: ModelJob, out: Path) -> Record:
    """Writes a model, its truth and its fault cases; returns each output's sha256 and the cases' names."""
    if job.text is not None:
        text = hide_in_text(job.text, job.hide, job.key)
    else:
        assert job.family is not None and job.seed is not None
        text = generate(job.family, job.seed).text
    layout = Layout(out)
    outputs = _write_model(layout, job.key, text)
    cases: list[str] = []
    drawn: dict[int, list[Case | None]] = {}
    for key, fault, number in job.case_keys():
        options = dict(fault.options)
        if fault.random:
            if fault.index not in drawn:
                count, seed = options.pop("count"), options.pop("seed")
                drawn[fault.index] = random_cases(text, count, seed, steps=job.steps, source=job.key, **options)
            found = drawn[fault.index][number]
            if found is None:  # not visible at the SLI in any of its draws
                continue
            case = found
        else:
            fields = {name: options.pop(name) for name in FAULT_FIELDS if name in options}
            fields["roots"] = tuple(fields["roots"])
            case = inject(text, Fault(**fields), steps=job.steps, source=job.key, seed=job.case_seed(key), **options)
        outputs |= _write_model(layout, key, mark_hidden(case.text, hidden_of_text(text)))
        fault_path = layout.fault(key)
        outputs[layout.name(fault_path)] = write_json(fault_path, {"fault": dataclasses.asdict(case.fault),
                                                                   "truth": case.truth})
        cases.append(key)
    return {"outputs": outputs, "cases": cases}


def _write_model(layout: Layout, key: str, text: str) -> dict[str, str]:
    graph = graph_from_text(text, key)
    model, truth = layout.model(key), layout.truth(key)
    return {
        layout.name(model): write_atomic(model, text.encode("utf-8")),
        layout.name(truth): write_json(truth, truth_json(graph, hidden_of_text(text))),
    }


def data_key(dataset: str, steps: int, replicate: int, axes: DataAxes) -> str:
    """A data file's stem: the dataset's name, steps and replicate, then a digest of the axes'
    levels unless every one is level 0."""
    key = sweep.output_name(f"{dataset}-t{steps}", replicate).removesuffix(".parquet")
    return key if axes.identity else f"{key}-x{digest(axes.to_json())}"


def simulate_data(job: DataJob, out: Path, convention: str, alpha: float) -> Record:
    """Simulates one dataset once, from its stream, into its Parquet file, as brevanta-sweep
    writes one, with the configuration, the fault case's truth, the replicate and the stream in
    the file's metadata; audits it (see audit_dataset) unless it is a fault case."""
    layout = Layout(out)
    text = layout.model(job.dataset).read_bytes()
    fault_path = layout.fault(job.dataset)
    metadata: dict[str | bytes, str | bytes] = {NAME_KEY: job.dataset.encode(),
                                                REPLICATE_KEY: str(job.replicate).encode()}
    if fault_path.exists():
        metadata[FAULT_KEY] = fault_path.read_bytes()
    path, truth_path = layout.data(job.key), job.truth(layout)
    rows = sweep.write_run(text, job.steps, path, metadata=metadata, seed=job.seed, axes=job.axes)
    outputs = {layout.name(path): sha256_of(path)}
    if not job.axes.aggregation.identity:
        coarse = job.axes.truth(graph_from_text(text.decode("utf-8"), job.dataset))
        outputs[layout.name(truth_path)] = write_json(truth_path, truth_json(coarse, hidden_of_text(text)))
    record: dict[str, Any] = {"outputs": outputs, "rows": rows}
    try:
        truth = read_truth(truth_path)
    except ScoreInputError:  # a truth too large to score: its methods' runs say so
        return record
    # Hidden common causes make the truth one of marks, which the audit does not read; a hidden node
    # that is another's own noise leaves a plain graph of the observed nodes.
    if not fault_path.exists() and not read_hidden(truth_path)[1] and len(truth.nodes) <= AUDIT_NODES:
        frame = pd.read_parquet(path).set_index("time_step")
        record["audit"] = audit_dataset(frame, truth, seeds.derive(job.seed, AUDIT_STREAM), convention, alpha)
    return record


def audit_dataset(frame: pd.DataFrame, truth: TrueGraph, seed: np.random.SeedSequence, convention: str,
                  alpha: float) -> Record:
    """A dataset's var- and R²-sortability, and each baseline's metrics (flattened, as a
    method's row) or, when it cannot run on the data, its error."""
    values = frame.to_numpy(dtype=np.float64)
    names = list(frame.columns)
    tau_max = max(1, max((edge.lag for edge in truth.edges), default=0))
    order_seed, graph_seed = (np.random.default_rng(seeds.derive(seed, stream)) for stream in (0, 1))
    baselines: dict[str, Callable[[], object]] = {
        "variance-sorted": lambda: variance_sorted(values, names, tau_max=tau_max),
        "random-order": lambda: random_sorted(values, names, tau_max=tau_max, seed=order_seed),
        "random-graph": lambda: random_graph(truth, graph_seed, tau_max),
        "lagged-correlation": lambda: methods.lagged_correlation(frame, methods.RunContext(
            "audit", 0, tuple(names), tau_max, 0), tau_max=tau_max),
    }
    scored: dict[str, Record] = {}
    for name, baseline in baselines.items():
        try:
            estimate = to_estimate(baseline(), truth, source=name)
            scored[name] = {"status": "ok", **flatten(score(truth, estimate, convention=convention, alpha=alpha))}
        except ValueError as error:  # too few rows without a missing value, a truth the scorer refuses
            scored[name] = {"status": "error", "error": f"{type(error).__name__}: {error}"}
    return {**sortability(values, truth), "baselines": scored}


def run_method(job: MethodJob, out: Path, convention: str, alpha: float, search: list[str]) -> Record:
    """Runs one method on one dataset in a process of its own, scores what it found; returns the row."""
    layout = Layout(out)
    truth_path = job.data.truth(layout)
    fault_path = layout.fault(job.data.dataset)
    try:
        truth = read_truth(truth_path)
    except ScoreInputError as error:  # a truth the scorer cannot take: no call to waste
        return {"outputs": {}, "row": {**job.labels, "status": "error", "error": f"ScoreInputError: {error}",
                                       "seconds": 0.0, "peak_memory_mib": None}}
    observed, hidden = read_hidden(truth_path)
    fault = json.loads(fault_path.read_text()) if fault_path.exists() else None
    result = layout.estimate(job.key, ".json" if job.method.kind == "root-cause" else ".npz")
    context = methods.RunContext(
        model=job.data.dataset, replicate=job.data.replicate, nodes=tuple(observed),
        max_lag=max((edge.lag for edge in truth.edges), default=0),
        seed=job.seed,
        fault_start=None if fault is None else int(fault["truth"]["start"]),
    )
    tau_max = job.method.params.get("tau_max")
    if hidden and isinstance(tau_max, int) and job.method.kind == "discovery":
        try:  # the truth at a tau_max below a lag of the model does not exist: no call to waste on it
            check_hidden(truth, hidden, tau_max)
        except HiddenError as error:
            return {"outputs": {}, "row": {**job.labels, "status": "error", "error": f"HiddenError: {error}",
                                           "seconds": 0.0, "peak_memory_mib": None}}
    request = isolate.Request(
        entry=job.method.entry, params=dict(job.method.params), data=str(layout.data(job.data.key)),
        context=dataclasses.asdict(context), result=str(result), kind=job.method.kind,
        truth=str(truth_path), search=search, memory=job.method.memory,
    )
    with tempfile.TemporaryDirectory(prefix="brevanta-bench-") as scratch:
        outcome = isolate.call(request, job.method.timeout, Path(scratch))
    row = {**job.labels, "status": outcome.status, "error": outcome.error, "seconds": outcome.seconds,
           "peak_memory_mib": None if outcome.peak_memory is None else outcome.peak_memory / 2**20}
    outputs = {}
    if outcome.status == "ok":
        if not result.exists():  # a summary graph
            result = result.with_suffix(".csv")
        outputs[layout.name(result)] = sha256_of(result)
        row["estimate"] = layout.name(result)
        if job.method.kind == "discovery" and methods.scored_as_marks(job.method.entry, truth_path):
            row |= _mark_metrics(result, truth, observed, hidden)
        else:
            row |= _metrics(job.method.kind, result, truth, fault, convention, alpha)
    return {"outputs": outputs, "row": row}


def _metrics(kind: str, result: Path, truth: TrueGraph, fault: Record | None, convention: str,
             alpha: float) -> Record:
    if kind == "root-cause":
        assert fault is not None
        ranking = json.loads(result.read_text())["ranking"]
        return flatten(score_ranking([ranking], [fault["truth"]["root_causes"]]))
    return flatten(score(truth, read_estimate(result, truth), convention=convention, alpha=alpha))


def _mark_metrics(result: Path, truth: TrueGraph, observed: list[str], hidden: list[str]) -> Record:
    """An estimate of marks against the DPAG over the observed nodes at the estimate's tau_max,
    under the `marks.` columns (brevanta_tools.scoring.mixed_score)."""
    estimate = read_marks(result, observed)
    dpag = observed_truth(truth, hidden, estimate.tau_max).dpag
    return flatten(score_marks(dpag, estimate), "marks.")


def flatten(metrics: Mapping[str, Any], prefix: str = "") -> Record:
    """Nested metrics as one level of dotted names; lists become JSON text."""
    flat: dict[str, object] = {}
    for name, value in metrics.items():
        if isinstance(value, dict):
            flat |= flatten(value, f"{prefix}{name}.")
        elif isinstance(value, (list, tuple)):
            flat[f"{prefix}{name}"] = json.dumps(value, default=str)
        else:
            flat[f"{prefix}{name}"] = value
    return flat


# ---- the manifest ------------------------------------------------------------------------

class Manifest:
    """manifest.json: the plan's hash, versions, seeds, every task's inputs, outputs and result,
    and the sha256 of every file. Rewritten atomically as tasks finish, so that a run killed at
    any point leaves a manifest that its outputs check out against."""

    def __init__(self, out: Path, plan: Plan, previous: Record | None, resume: bool) -> None:
        self.out = out
        self.path = Layout(out).manifest
        same_plan = previous is not None and previous.get("plan", {}).get("sha256") == plan.sha256
        resumed = previous if same_plan and resume else None
        self.previous = resumed.get("tasks", {}) if resumed is not None else {}
        # The run's seed: the plan's; else, resuming, the one the earlier run drew, which the
        # outputs kept were drawn from; else one drawn now.
        recorded = resumed.get("seeds") if resumed is not None else None
        drawn = recorded.get("plan") if isinstance(recorded, dict) else None
        if plan.seed is not None:
            self.seed = plan.seed
        elif isinstance(drawn, int) and not isinstance(drawn, bool) and 0 <= drawn <= MAX_SEED:
            self.seed = drawn
        else:
            self.seed = seeds.fresh()
        self.data: Record = {
            "format": FORMAT,
            "version": VERSION,
            "plan": {"path": str(plan.path), "sha256": plan.sha256},
            "versions": {"brevanta": _version("brevanta"), "python": platform.python_version(), "methods": {
                method.name: {"package": (package := methods.package_of(method.entry)), "version": _version(package)}
                for method in plan.methods
            }},
            "seeds": {"plan": self.seed, "drawn": plan.seed is None},
            "tasks": {},
            "files": {},
            # What an export of this plan wrote, which the next export replaces.
            "exports": previous.get("exports", {}) if previous is not None and same_plan else {},
        }
        self.files: dict[str, str] = {}  # every output of this run's tasks so far, with its sha256
        self.written = 0.0

    def reusable(self, key: str, inputs: Record) -> Record | None:
        """An earlier run's record of a task when its inputs are the same and its outputs check out."""
        record = self.previous.get(key)
        if not isinstance(record, dict) or record.get("inputs") != inputs:
            return None
        row, outputs = record.get("row", {}), record.get("outputs")
        if not isinstance(row, dict) or row.get("status", "ok") != "ok" or not isinstance(outputs, dict):
            return None
        if not all(Layout.holds(name) and (path := inside(self.out, name)) is not None and sha256_of(path) == sha
                   for name, sha in outputs.items()):
            return None
        return record

    def record(self, key: str, record: Record) -> None:
        self.data["tasks"][key] = record
        self.files.update(record.get("outputs", {}))
        if time.monotonic() - self.written > MANIFEST_EVERY:
            self.write()

    def sha(self, name: str) -> str | None:
        """The sha256 of an output of this run's tasks so far."""
        return self.files.get(name)

    def write(self, extra_files: dict[str, str] | None = None) -> None:
        self.data["files"] = dict(sorted({**self.files, **(extra_files or {})}.items()))
        write_json(self.path, self.data)
        self.written = time.monotonic()


def _version(package: str) -> str | None:
    try:
        return version(package)
    except PackageNotFoundError:
        return None


# ---- the run -----------------------------------------------------------------------------

def model_jobs(plan: Plan, root: np.random.SeedSequence) -> list[ModelJob]:
    """The plan's models, their given faults drawing from the streams of `root`, the run's seed."""
    jobs = []
    for entry in plan.models:
        for path in entry.files:
            text = read_text(path)
            jobs.append(ModelJob(model_name(entry, path, text, None), entry.label, text, entry.faults, plan.steps,
                                 plan_seed=root, hide=entry.hide))
        for seed in entry.seeds:
            jobs.append(ModelJob(model_name(entry, None, None, seed), entry.label, None, entry.faults, plan.steps,
                                 entry.family, seed, root))
    return jobs


def _describe(error: BaseException) -> tuple[str, str]:
    """A failed task's status and message: a lost worker, or the task's own error."""
    text = f"{type(error).__name__}: {error}"
    return ("lost", text) if type(error).__name__ == "KilledWorker" else ("failed", text)


def guarded(function: Callable[..., Record], *args: object) -> Record:
    """A task's function, its error returned rather than raised: an error of the input is
    the same on every worker, so it is recorded once, not retried and logged."""
    try:
        return function(*args)
    except Exception as error:  # every error of a task is recorded alike
        return {"outputs": {}, "failed": f"{type(error).__name__}: {error}"}


def run_stage(client: Client, name: str, jobs: Sequence[Any], function: Callable[..., Record],
              args: tuple[object, ...], manifest: Manifest, inputs_of: Callable[[Any], Record], summary: Summary,
              resume: bool) -> dict[str, Record]:
    """Runs a stage's jobs (keeping those an earlier run did when resuming); returns each
    job's record, a failed one's with a `failed` message."""
    start = time.perf_counter()
    records: dict[str, Record] = {}
    todo = []
    for job in jobs:
        inputs = inputs_of(job)
        record = manifest.reusable(job.key, inputs) if resume else None
        if record is None:
            todo.append((job, inputs))
        else:
            records[job.key] = record
            manifest.record(job.key, record)
    summary.kept[name] = len(jobs) - len(todo)
    summary.tasks[name] = len(todo)
    futures = {client.submit(guarded, function, job, *args, pure=False, retries=1): (job, inputs)
               for job, inputs in todo}
    with tqdm(total=len(jobs), initial=len(jobs) - len(todo), desc=name, unit="task", file=sys.stderr) as bar:
        for future in as_completed(futures):  # type: ignore[no-untyped-call]  # distributed is not annotated
            job, inputs = futures.pop(future)
            error: str | None
            if future.status == "error":
                status, error = _describe(future.exception())
                record = {"inputs": inputs, "outputs": {}, "failed": f"{status}: {error}"}
            else:
                record = {"inputs": inputs, **future.result()}
                status, error = "failed", record.get("failed")
            if "failed" in record and isinstance(job, MethodJob):
                record["row"] = {**job.labels, "status": status, "error": error}
            records[job.key] = record
            manifest.record(job.key, record)
            bar.update()
    manifest.write()
    summary.stage_seconds[name] = time.perf_counter() - start
    for job in jobs:
        record = records[job.key]
        row = record.get("row", {})
        if "failed" in record:
            summary.failures.append(f"{name}: {job.key}: {record['failed']}")
        elif row.get("status", "ok") != "ok":
            summary.failures.append(f"{name}: {job.key}: {row['status']}: {row['error']}")
    return records


def run_plan(plan: Plan, out: Path, client: Client, *, resume: bool = False) -> Summary:
    """Runs every stage of a plan into `out`, which the caller has locked; failures are collected
    in the summary, not raised. An output that cannot be written (a full disk, a read-only
    folder) stops the run, and the summary says where.

    Raises
    ------
    ManifestError
        When `out` holds a manifest.json that brevanta-bench did not write.
    """
    start = time.perf_counter()
    summary = Summary(tasks=dict.fromkeys(STAGES, 0), method_seconds=0.0)
    manifest = Manifest(out, plan, read_manifest(out), resume)
    try:
        out.mkdir(parents=True, exist_ok=True)
        remove_leftovers(out)
        _run_stages(plan, out, client, manifest, summary, resume, start)
    except KeyboardInterrupt:
        with contextlib.suppress(OSError):
            manifest.write()  # what finished, for --resume
        raise
    except OSError as error:
        summary.failures.append(f"stopped: {cli.describe(error)}")
    summary.seconds = time.perf_counter() - start
    return summary


def _run_stages(plan: Plan, out: Path, client: Client, manifest: Manifest, summary: Summary, resume: bool,
                start: float) -> None:
    root = np.random.SeedSequence(manifest.seed)
    jobs = model_jobs(plan, root)
    recorded = manifest.data["seeds"]
    # Every seed a task draws from: generated models and random fault cases have their own (their
    # entries give them), the rest have their stream under the run's seed.
    recorded["models"] = {job.key: job.seed for job in jobs if job.seed is not None}
    recorded["fault cases"] = {f"{job.key}-f{fault.index}": fault.options["seed"]
                               for job in jobs for fault in job.entry_faults if fault.random}
    recorded["given fault cases"] = {case: seeds.record(job.case_seed(case))
                                     for job in jobs for case, fault, _ in job.case_keys() if not fault.random}
    models = run_stage(client, "models", jobs, build_model, (out,), manifest, lambda job: {}, summary, resume)

    datasets = []  # (dataset, model job, case key or "")
    for job in jobs:
        if "failed" not in models[job.key]:
            datasets.append((job.key, job, ""))
            datasets += [(case, job, case) for case, _, _ in job.case_keys()]
    # Every variant of a dataset's replicate is the same run, so that the axes' levels alone
    # tell its variants apart.
    data_jobs = [DataJob(data_key(dataset, plan.steps, replicate, axes), dataset, replicate, plan.steps,
                         seeds.derive(root, DATA_STREAM, seeds.key_of(dataset), replicate), axes)
                 for dataset, _, _ in datasets for replicate in range(plan.replicates) for axes in plan.axes]
    recorded["data"] = {job.key: seeds.record(job.seed) for job in data_jobs}
    if plan.varied:
        recorded["axes"] = {job.key: {"levels": job.axes.to_json(),
                                      **seeds.record(seeds.derive(job.seed, AXES_STREAM))}
                            for job in data_jobs if not job.axes.identity}
    model_inputs = {dataset: _model_inputs(manifest, dataset) for dataset, _, _ in datasets}
    data = run_stage(client, "data", data_jobs, simulate_data, (out, plan.convention, plan.alpha), manifest,
                     lambda job: model_inputs[job.dataset], summary, resume)

    origin = {dataset: (job, case) for dataset, job, case in datasets}
    # Observed and hidden nodes of each model.
    layout = Layout(out)
    sizes = {job.key: tuple(map(len, read_hidden(layout.truth(job.key))))
             for _, job, case in datasets if not case}
    method_jobs = []
    recorded["methods"] = {}
    audit_rows = []
    for data_job in data_jobs:
        if "failed" in data[data_job.key]:
            continue
        job, case = origin[data_job.dataset]
        labels = {"entry": job.entry, "model": job.key, "seed": job.seed, "case": case,
                  "nodes": sizes[job.key][0], "hidden": sizes[job.key][1],
                  "replicate": data_job.replicate,
                  **{axis: getattr(data_job.axes, axis).text() for axis in plan.varied}}
        audited = data[data_job.key].get("audit")
        if audited is not None:
            audit_rows += [{**labels, "baseline": name, "var_sortability": audited["var_sortability"],
                            "r2_sortability": audited["r2_sortability"], **metrics}
                           for name, metrics in audited["baselines"].items()]
        for method in plan.methods:
            if (method.kind == "root-cause") == bool(case):
                key = f"{data_job.key}--{method.key}"
                stream = seeds.derive(root, METHOD_STREAM, seeds.key_of(key))
                method_jobs.append(MethodJob(key, data_job, method, {
                    **labels, "method": method.name, "kind": method.kind,
                    "params": json.dumps(dict(method.params), sort_keys=True)}, int(stream.generate_state(1)[0])))
                recorded["methods"][key] = {**seeds.record(stream), "seed": method_jobs[-1].seed}
    search = [str(plan.folder.resolve())]
    results = run_stage(
        client, "methods", method_jobs, run_method, (out, plan.convention, plan.alpha, search), manifest,
        lambda job: {**model_inputs[job.data.dataset],
                     **{name: manifest.sha(name)
                        for name in map(layout.name, (layout.data(job.data.key), job.data.truth(layout)))}},
        summary, resume,
    )
    rows = [results[job.key]["row"] for job in method_jobs]
    summary.method_seconds = sum(row.get("seconds", 0.0) or 0.0 for row in rows)
    frame = pd.DataFrame(rows)
    buffer = _parquet_bytes(frame)
    audit_frame = pd.DataFrame(audit_rows)
    files = {layout.name(layout.scores): write_atomic(layout.scores, buffer),
             layout.name(layout.audit): write_atomic(layout.audit, _parquet_bytes(audit_frame))}
    files |= bench_report.write_report(out, plan, frame, summary.failures, audit_frame)
    summary.seconds = time.perf_counter() - start
    manifest.data["run"] = {"seconds": summary.seconds, "method_seconds": summary.method_seconds}
    manifest.write(files)


def remove_leftovers(out: Path) -> None:
    """Removes what a killed run or export left under temporary names of ours, in the places
    where the bench and its exports write (and nowhere else: a user's own `.x.part` stays)."""
    for folder in Layout(out).places(export.FORMATS):
        remove_temporaries(folder)


def _model_inputs(manifest: Manifest, dataset: str) -> dict[str, str]:
    layout = Layout(manifest.out)
    names = [layout.name(path) for path in (layout.model(dataset), layout.truth(dataset), layout.fault(dataset))]
    return {name: sha for name in names if (sha := manifest.sha(name)) is not None}


def _parquet_bytes(frame: pd.DataFrame) -> bytes:
    buffer = io.BytesIO()
    frame.to_parquet(buffer, index=False)
    return buffer.getvalue()


# ---- the command -------------------------------------------------------------------------

PROG = "brevanta-bench"


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser, which also documents its flags and exit statuses."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Run a benchmark plan: generate models, simulate, run methods and score them on Dask.",
        epilog="Exit status: 0 all ran, 1 something failed, 2 bad plan or usage, or an output folder that cannot be "
               "used or that another process is using, 130 interrupted.",
    )
    parser.add_argument("plan", metavar="PLAN", type=Path, help="the plan (YAML)")
    parser.add_argument("--out", required=True, metavar="DIR", type=Path, help="the output folder")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="address of a running Dask scheduler")
    where.add_argument("--workers", type=cli.whole_number(1, MAX_WORKERS),
                       help="single-threaded worker processes of a local cluster (default: one per core)")
    parser.add_argument("--resume", action="store_true",
                        help="keep the outputs of an earlier run of the plan that check out; run the rest")
    parser.add_argument("--force", action="store_true", help="write into a folder that holds another plan's results")
    parser.add_argument("--export", choices=export.FORMATS, metavar="FORMAT",
                        help=f"then export the data: {', '.join(export.FORMATS)}")
    return parser




def main(argv: Sequence[str] | None = None) -> int:
    """Run brevanta-bench with the arguments `argv` (default: the command line); return the exit status."""
    return cli.run(build_parser(), argv, _main, os_error_status=cli.FAILED)


def _main(args: argparse.Namespace) -> int:
    args.workers = args.workers or os.cpu_count() or 1
    # Workers may run elsewhere: they write to the folder by its absolute path.
    args.out = args.out.resolve()
    try:
        plan = read_plan(args.plan)
    except OSError as error:
        raise cli.Refusal(cli.cannot_read(args.plan, error)) from None
    except PlanError as error:
        raise cli.Refusal(error, located=True) from None
    with contextlib.ExitStack() as held:
        try:
            if os.path.lexists(args.out) and not args.out.is_dir():
                raise NotADirectoryError(errno.ENOTDIR, "not a folder", str(args.out))
            held.enter_context(lock_folder(args.out, PROG))
        except OSError as error:
            raise cli.Refusal(cli.describe(error, None if isinstance(error, FolderBusy) else "write")) from None
        return _run(args, plan)


def _run(args: argparse.Namespace, plan: Plan) -> int:
    """The run of a checked plan into its locked folder, and its export."""
    try:
        previous = read_manifest(args.out)
    except ManifestError as error:
        raise cli.Refusal(f"{error}; choose another --out") from None
    if previous is not None and previous.get("plan", {}).get("sha256") != plan.sha256:
        if not args.force:
            raise cli.Refusal(f"{args.out} holds the results of another plan ({previous.get('plan', {}).get('path')}); "
                              "give --force to replace them")
        kept = remove_written(args.out, recorded_files(previous))
        if kept:
            cli.report(PROG, f"--force kept {len(kept)} files that changed since the earlier run wrote them: "
                             f"{', '.join(kept[:3])}" + (f" and {len(kept) - 3} more" if len(kept) > 3 else ""))
        args.resume = False
    with contextlib.ExitStack() as stack:
        try:
            client: Client = stack.enter_context(dask_client(args.scheduler, args.workers))
        except OSError as error:
            print(f"brevanta-bench: cannot reach the scheduler at {args.scheduler}: {error}", file=sys.stderr)
            return 1
        print(f"{plan.path}: {len(plan.models)} model entries, {len(plan.methods)} methods, "
              f"{plan.replicates} replicates of {plan.steps} steps, on {scheduler_address(client)}", file=sys.stderr)
        try:
            summary = run_plan(plan, args.out, client, resume=args.resume)
        except KeyboardInterrupt:
            quiet_dask()  # the cluster closes under running tasks: the command says why
            raise
    print(summary)
    if args.export:
        try:
            written = export.export(args.out, args.export)
        except export.ExportError as error:
            raise cli.Refusal(f"--export: {error}", cli.FAILED) from None
        except OSError as error:
            raise cli.Refusal(f"--export: {cli.describe(error, 'write')}", cli.FAILED) from None
        print(f"exported {len(written)} files into {Layout(args.out).export(args.export)}")
    return cli.FAILED if summary.failures else cli.DONE


if __name__ == "__main__":
    sys.exit(main())
