"""The shipped examples, and a long run of a configuration with every kernel type."""

import math
import os
import pathlib
import re
import subprocess
import sys

import pytest

import brevanta
from helpers import EXAMPLES, WARM_UP

ROOT = pathlib.Path(__file__).resolve().parent.parent
KERNEL_TYPES = {"constant", "uniform", "linear", "poisson", "binomial", "mixed"}


def kernel_types(text: str) -> set[str]:
    return set(re.findall(r"\btype:\s*(\w+)", text)) & KERNEL_TYPES


def test_examples_show_every_kernel_type():
    assert {path.name for path in EXAMPLES} >= {"rain_wet.yaml", "alarms.yaml", "mixture.yaml"}
    assert set().union(*(kernel_types(path.read_text()) for path in EXAMPLES)) == KERNEL_TYPES


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda path: path.name)
def test_example_runs(path):
    simulator = brevanta.Ostrane(str(path))
    history = simulator.run(500)
    assert len(history) == WARM_UP + 501
    names = set(history[0])
    assert names and all(set(step) == names for step in history)
    assert all(math.isfinite(value) for step in history for value in step.values())


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda path: path.name)
def test_example_prints_a_table(path):
    # What scripts/example.sh runs once brevanta is installed.
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(brevanta.__file__).parent)}
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "show.py"), str(path), "12"],
        capture_output=True, text=True, env=env, check=True, timeout=60,
    )
    lines = result.stdout.splitlines()
    assert lines[0].split()[:2] == ["time", "step"]
    assert len(lines) == 1 + WARM_UP + 13 + 1


def test_rain_wet_example_wet_follows_rain():
    history = brevanta.Ostrane(str(ROOT / "examples" / "rain_wet.yaml")).run(200)
    assert all(step["wet"] == step["rain"] for step in history[WARM_UP:])


def test_alarms_example_respects_the_pager_queue():
    history = brevanta.Ostrane(str(ROOT / "examples" / "alarms.yaml")).run(2000)
    for before, step in zip(history[WARM_UP - 1 :], history[WARM_UP:]):
        assert 0 <= step["queued"] <= 12
        assert step["handled"] in range(9)
        assert step["alarms"] <= 12 - before["queued"]


def test_every_kernel_type_runs_100000_steps(config, capfd):
    text = """\
capacity:
  kernel: {type: constant, value: 20}
  dependencies:
demand:
  kernel: {type: uniform, sample_domain: [0, 1, 2, 3], probs: [4, 3, 2, 1], noise: 0.05}
  dependencies:
orders:
  kernel:
    type: poisson
    terms: [{intercept: 0.5, value: 0.4, variables: {0: [demand]}}]
    limit: {value: 20, variables: {1: [stock]}}
  dependencies: {0: [demand], 1: [stock]}
shipped:
  kernel:
    type: binomial
    dim: 6
    terms:
      - intercept: -1
      - value: 2
        indicators: [{type: greater_than_variable, variable: {1: stock}, threshold: {0: demand}}]
  dependencies: {0: [demand], 1: [stock]}
stock:
  kernel:
    type: linear
    sample_domain: [0, 5, 10]
    lower_bound: 0
    upper_bound: 19
    terms:
      - value: 1
        variables: {1: [stock]}
      - value: 1
        variables: {0: [orders]}
      - value: -1
        variables: {0: [shipped]}
  dependencies: {0: [orders, shipped], 1: [stock]}
delay:
  kernel:
    type: mixed
    noise: 0.02
    sample_domain: [99]
    mixed_probs: [3, 1]
    kernels:
      - type: linear
        sample_domain: [1]
        lower_bound: 1
        upper_bound: 10
        terms: [{intercept: 1, value: 0.5, variables: {0: [stock]}}]
      - type: poisson
        limit: {value: 30, variables: {0: [capacity]}}
        terms: [{value: 1, indicators: [{type: greater_or_equal_than_value, variable: {0: demand}, threshold: 2}]}]
        noise: 0.1
  dependencies: {0: [stock, capacity, demand]}
"""
    assert kernel_types(text) == KERNEL_TYPES
    history = brevanta.Ostrane(config(text)).run(100_000)
    assert len(history) == WARM_UP + 100_001
    assert all(len(step) == 6 for step in history)
    main = history[WARM_UP:]
    assert all(0 <= step["stock"] <= 19 for step in main)
    assert all(step["orders"] <= 20 - previous["stock"] for previous, step in zip(history[WARM_UP - 1 :], main))
    assert capfd.readouterr().out == ""  # 600,042 entries stay within the reserved room
