"""brevanta_tools.simulate: seeded runs into arrays, loaded as the module loads, with the
module's errors; the same bytes for a seed in any process; the interpreter lock released
while it draws; Ctrl-C and memory limits; what it refuses."""

import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import brevanta
from brevanta_tools import WARM_UP_STEPS, Simulation, _engine, simulate
from helpers import EXAMPLES, UNDER_ASAN, interrupt_when_started, run_script

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Every kernel type, lags 0 and 1, noise, a capped Poisson count with a cap variable, Poisson
# means on both sides of 10 and binomial counts on both sides of dim * p = 10, so that every
# way the engine draws is in the stream.
EVERY_DRAW = """\
z_const:
  kernel: {type: constant, value: 2.5}
  dependencies:
pick:
  kernel: {type: uniform, sample_domain: [0, 1, 2, 3], probs: [1, 0, 2, 5], noise: 0.25}
  dependencies:
level:
  kernel:
    type: linear
    noise: 0.1
    sample_domain: [-1, 0, 1]
    lower_bound: -4
    upper_bound: 4
    terms:
      - {value: 0.5, variables: {1: [level]}}
      - {value: 0.3, variables: {0: [pick]}}
  dependencies: {0: [pick], 1: [level]}
few:
  kernel:
    type: poisson
    limit: {value: 12, variables: {1: [pick]}}
    terms: [{intercept: 0.4, value: 0.2, variables: {1: [level]}}]
  dependencies: {1: [level, pick]}
many:
  kernel: {type: poisson, limit: {value: 0}, terms: [{intercept: 4.2}]}
  dependencies:
trials:
  kernel: {type: binomial, dim: 8, terms: [{intercept: -0.5}]}
  dependencies:
lots:
  kernel: {type: binomial, dim: 400, noise: 0.05, terms: [{intercept: 1.1}]}
  dependencies:
mix:
  kernel:
    type: mixed
    noise: 0.1
    sample_domain: [100]
    mixed_probs: [3, 1]
    kernels:
      - {type: linear, sample_domain: [0], lower_bound: 0, upper_bound: 9, terms: [{intercept: 1, value: 1, variables: {1: [few]}}]}
      - {type: poisson, limit: {value: 0}, terms: [{intercept: 2.9}]}
  dependencies: {1: [few]}
"""

# sha256 of simulate(EVERY_DRAW, 5000, seed=20240611): warm-up rows, then main rows, as
# float32 bytes. A brevanta version that changes it changes every seeded dataset: say so in
# the changelog.
EVERY_DRAW_DIGEST = "07dedfe6c10ae5830d6e1178c1d5e7379984539e2038b45519df55e35eabb0d0"

DIGEST = """
import hashlib, sys
from brevanta_tools import simulate
run = simulate(sys.argv[1].encode(), int(sys.argv[2]), seed=int(sys.argv[3]))
print(hashlib.sha256(run.warm_up.tobytes() + run.values.tobytes()).hexdigest())
"""


def digest(run: Simulation) -> str:
    return hashlib.sha256(run.warm_up.tobytes() + run.values.tobytes()).hexdigest()


def child_env(**extra: str) -> dict[str, str]:
    return {**os.environ, **extra}


# --- the result ----------------------------------------------------------------------------


def test_result_holds_the_main_rows_in_file_order_with_the_warm_up_apart():
    run = simulate(EVERY_DRAW, 50, seed=1)
    assert run.names == ("z_const", "pick", "level", "few", "many", "trials", "lots", "mix")
    assert run.values.shape == (50, 8) and run.values.dtype == np.float32
    assert run.warm_up.shape == (WARM_UP_STEPS, 8) and run.warm_up.dtype == np.float32
    assert run.time_step.dtype == np.int64
    assert run.time_step.tolist() == list(range(WARM_UP_STEPS, WARM_UP_STEPS + 50))
    assert not run.time_step.flags.writeable
    assert (run.values[:, 0] == 2.5).all() and (run.warm_up[:, 0] == 2.5).all()
    # Warm-up rows are picks from each sample domain, whatever the kernel.
    assert set(run.warm_up[:, 1]) <= {0, 1, 2, 3} and set(run.warm_up[:, 2]) <= {-1, 0, 1}
    # pick's weight of 1 is never drawn in the main rows, except as noise.
    assert set(run.values[:, 1]) <= {0, 1, 2, 3}
    assert run.replicate == 0 and run.seed.entropy == 1


def test_to_pandas_and_to_arrow_give_the_table_of_the_main_rows():
    run = simulate(EVERY_DRAW, 30, seed=2)
    frame = run.to_pandas()
    assert list(frame.columns) == list(run.names)
    assert frame.index.name == "time_step" and frame.index.dtype == np.int64
    assert frame.index.tolist() == run.time_step.tolist()
    assert set(frame.dtypes) == {np.dtype(np.float32)}
    assert (frame.to_numpy() == run.values).all()

    table = run.to_arrow()
    assert table.column_names == ["time_step", *run.names]
    assert str(table.schema.field("time_step").type) == "int64"
    assert {str(table.schema.field(name).type) for name in run.names} == {"float"}
    assert not any(field.nullable for field in table.schema)  # a run has no missing value
    assert table.num_rows == 30
    assert (np.column_stack([table[name].to_numpy() for name in run.names]) == run.values).all()
    assert table.to_pandas().set_index("time_step").equals(frame)


def test_a_node_named_time_step_keeps_its_own_column():
    run = simulate("time_step:\n  kernel: {type: constant, value: 7}\n  dependencies:\n", 3, seed=0)
    assert run.to_arrow().column_names == ["time_step", "time_step"]
    assert run.to_arrow().column(1).to_pylist() == [7.0] * 3
    assert run.to_pandas()["time_step"].tolist() == [7.0] * 3


@pytest.mark.parametrize("text", ["", "# nothing\n", "just a scalar\n"], ids=["empty", "comment", "scalar"])
def test_no_nodes_and_no_steps_give_empty_tables(text):
    run = simulate(text.encode(), 4, seed=0)
    assert run.names == () and run.values.shape == (4, 0) and run.warm_up.shape == (WARM_UP_STEPS, 0)
    assert run.to_pandas().shape == (4, 0) and run.to_arrow().num_rows == 4
    empty = simulate(EVERY_DRAW, 0, seed=0)
    assert empty.values.shape == (0, 8) and empty.time_step.shape == (0,)
    assert empty.warm_up.shape == (WARM_UP_STEPS, 8)


# --- config: path or text ------------------------------------------------------------------


def test_every_form_of_config_gives_the_same_run(tmp_path):
    path = tmp_path / "every.yaml"
    path.write_text(EVERY_DRAW)
    forms = [str(path), path, EVERY_DRAW, EVERY_DRAW.replace("\n", "\r\n"), EVERY_DRAW.encode(),
             bytearray(EVERY_DRAW.encode()), memoryview(EVERY_DRAW.encode()), os.fsencode(path).decode()]
    digests = {digest(simulate(form, 20, seed=3)) for form in forms}
    assert len(digests) == 1


def test_a_str_without_a_line_break_is_a_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    one_line = "{a: {kernel: {type: constant, value: 1}, dependencies: }}"
    with pytest.raises(RuntimeError, match=re.escape(f"bad file: {one_line}")):
        simulate(one_line, 1, seed=0)
    assert simulate(one_line.encode(), 1, seed=0).values.tolist() == [[1.0]]
    # A file of that name is found.
    pathlib.Path("model.yaml").write_text(one_line)
    assert simulate("model.yaml", 1, seed=0).values.tolist() == [[1.0]]
    assert simulate(pathlib.Path("model.yaml"), 1, seed=0).values.tolist() == [[1.0]]


# The loader's own refusals, one of each kind: simulate raises exactly what Ostrane raises.
REFUSED = {
    "unsupported-type": "a:\n  kernel: {type: gamma}\n  dependencies:\n",
    "missing-key": "a:\n  kernel: {type: linear, sample_domain: [0]}\n  dependencies:\n",
    "syntax": "a:\n  kernel: {type: constant, value: [1\n  dependencies:\n",
    "bad-conversion": "a:\n  kernel: {type: constant, value: one}\n  dependencies:\n",
    "no-dependencies": "a:\n  kernel: {type: constant, value: 1}\n",
    "cycle": "a:\n  kernel: {type: constant, value: 1}\n  dependencies: {0: [b]}\n"
             "b:\n  kernel: {type: constant, value: 1}\n  dependencies: {0: [a]}\n",
    "empty-domain": "a:\n  kernel: {type: uniform, sample_domain: []}\n  dependencies:\n",
    "alias-bomb": "x: &l0 [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"
                  + "".join(f"y{i}: &l{i + 1} [{', '.join([f'*l{i}'] * 10)}]\n" for i in range(9)),
}


def module_error(path: str) -> tuple[type, str]:
    with pytest.raises(Exception) as refused:
        brevanta.Ostrane(path)
    return type(refused.value), str(refused.value)


@pytest.mark.parametrize("name", REFUSED)
def test_a_refused_configuration_raises_the_module_error_as_path_and_as_text(config, name):
    text = REFUSED[name]
    path = config(text)
    expected = module_error(path)
    for form in (path, text, text.encode()):
        with pytest.raises(Exception) as refused:
            simulate(form, 5, seed=0)
        assert (type(refused.value), str(refused.value)) == expected


def test_a_name_that_is_not_utf8_raises_the_module_unicode_error(config):
    text = b"caf\xe9:\n  kernel: {type: constant, value: 1}\n  dependencies:\n"
    expected = module_error(config(text))
    assert expected[0] is UnicodeDecodeError
    with pytest.raises(UnicodeDecodeError) as refused:
        simulate(text, 5, seed=0)
    assert str(refused.value) == expected[1]


@pytest.mark.parametrize("where", ["missing", "directory", "nul"])
def test_a_path_that_is_no_configuration_raises_the_module_error(tmp_path, where):
    path = {"missing": str(tmp_path / "absent.yaml"), "directory": str(tmp_path),
            "nul": str(tmp_path / "a\0b.yaml")}[where]
    expected = module_error(path)
    with pytest.raises(Exception) as refused:
        simulate(path, 5, seed=0)
    assert (type(refused.value), str(refused.value)) == expected


# --- seeds and replicates ------------------------------------------------------------------


def test_a_seed_gives_the_same_bytes_and_another_seed_other_ones():
    first = simulate(EVERY_DRAW, 2000, seed=7)
    assert digest(simulate(EVERY_DRAW, 2000, seed=7)) == digest(first)
    assert digest(simulate(EVERY_DRAW, 2000, seed=np.random.SeedSequence(7))) == digest(first)
    assert digest(simulate(EVERY_DRAW, 2000, seed=np.int64(7))) == digest(first)
    assert digest(simulate(EVERY_DRAW, 2000, seed=8)) != digest(first)
    # Fewer steps give the first rows of more steps.
    assert (simulate(EVERY_DRAW, 500, seed=7).values == first.values[:500]).all()


def test_replicate_r_draws_from_child_r_of_the_seed_whatever_the_count():
    sequence = np.random.SeedSequence(11)
    runs = simulate(EVERY_DRAW, 300, seed=sequence, replicates=3)
    assert [run.replicate for run in runs] == [0, 1, 2]
    assert all(run.seed is sequence for run in runs)
    assert sequence.n_children_spawned == 0  # the caller's sequence is left as it was
    assert len({digest(run) for run in runs}) == 3
    assert [digest(run) for run in simulate(EVERY_DRAW, 300, seed=11, replicates=2)] == [digest(r) for r in runs[:2]]
    assert digest(simulate(EVERY_DRAW, 300, seed=11)) == digest(runs[0])
    # The stream is the one documented: the whole Mersenne Twister state from child r's
    # generate_state, child r being what spawn() gives.
    child = np.random.SeedSequence(11).spawn(3)[2]
    tables = _engine.Model.from_text(EVERY_DRAW.encode()).simulate(
        300, child.generate_state(624, np.uint32)[np.newaxis])
    assert (tables[0][WARM_UP_STEPS:] == runs[2].values).all()


def test_seed_none_draws_from_the_system_and_keeps_what_it_drew():
    first, second = simulate(EVERY_DRAW, 200), simulate(EVERY_DRAW, 200)
    assert digest(first) != digest(second)
    assert digest(simulate(EVERY_DRAW, 200, seed=first.seed)) == digest(first)


# --- the same bytes anywhere ---------------------------------------------------------------


def test_the_same_seed_gives_the_same_bytes_in_other_processes_and_cpu_variants():
    here = digest(simulate(EVERY_DRAW, 5000, seed=20240611))
    assert here == EVERY_DRAW_DIGEST
    # glibc picks FMA and AVX2 code for exp and log where the processor has them; the
    # tunables turn that off (glibc 2.33 and later name them so).
    for env in ({}, {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX2,-FMA,-AVX,-AVX512F"}):
        done = subprocess.run([sys.executable, "-c", DIGEST, EVERY_DRAW, "5000", "20240611"], capture_output=True,
                              text=True, timeout=120, env=child_env(**env))
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == here, env


# --- bad arguments -------------------------------------------------------------------------


@pytest.mark.parametrize(("arguments", "error", "message"), [
    pytest.param({"steps": 1.0}, TypeError, "steps must be an int, got float", id="steps-float"),
    pytest.param({"steps": "3"}, TypeError, "steps must be an int, got str", id="steps-str"),
    pytest.param({"steps": True}, TypeError, "steps must be an int, got bool", id="steps-bool"),
    pytest.param({"steps": -1}, ValueError, "steps must be from 0 to 2147483641", id="steps-negative"),
    pytest.param({"steps": 2**31 - 6}, ValueError, "steps must be from 0 to 2147483641", id="steps-too-many"),
    pytest.param({"seed": -1}, ValueError, "seed must be an int >= 0", id="seed-negative"),
    pytest.param({"seed": 1.5}, TypeError, "seed must be an int >= 0, a numpy.random.SeedSequence or None, got float",
                 id="seed-float"),
    pytest.param({"seed": "1"}, TypeError, "seed must be an int >= 0", id="seed-str"),
    pytest.param({"seed": True}, TypeError, "got bool", id="seed-bool"),
    pytest.param({"seed": np.random.default_rng(1)}, TypeError, "got Generator", id="seed-generator"),
    pytest.param({"replicates": 0}, ValueError, "replicates must be at least 1", id="replicates-zero"),
    pytest.param({"replicates": -2}, ValueError, "replicates must be at least 1", id="replicates-negative"),
    pytest.param({"replicates": 2.0}, TypeError, "replicates must be an int, got float", id="replicates-float"),
    pytest.param({"config": 42}, TypeError, "config must be a path", id="config-int"),
    pytest.param({"config": None}, TypeError, "config must be a path", id="config-none"),
    pytest.param({"config": ["a.yaml"]}, TypeError, "config must be a path", id="config-list"),
])
def test_bad_arguments_are_refused_naming_the_argument_and_leave_nothing(tmp_path, monkeypatch, arguments,
                                                                         error, message):
    monkeypatch.chdir(tmp_path)
    call = {"config": EVERY_DRAW, "steps": 10, **arguments}
    with pytest.raises(error, match=re.escape(message)):
        simulate(call.pop("config"), call.pop("steps"), **call)
    assert list(tmp_path.iterdir()) == []


# --- the interpreter lock, Ctrl-C, memory ---------------------------------------------------

# Twenty nodes, each reading all twenty at lag 1: slow enough per step that a run of a few
# hundred thousand steps takes seconds, in little memory.
SLOW = "".join(
    f"n{i:02d}:\n  kernel:\n    type: linear\n    sample_domain: [0, 1]\n    lower_bound: -1\n    upper_bound: 1\n"
    f"    terms: [{', '.join(f'{{value: 0.01, variables: {{1: [n{j:02d}]}}}}' for j in range(20))}]\n"
    f"  dependencies: {{1: [{', '.join(f'n{j:02d}' for j in range(20))}]}}\n"
    for i in range(20))


def test_other_threads_run_python_while_the_engine_draws():
    started, finished = threading.Event(), threading.Event()
    results = {}

    def draw():
        started.set()
        results["run"] = simulate(SLOW, 40000, seed=5)
        finished.set()

    worker = threading.Thread(target=draw)
    worker.start()
    started.wait(30)
    iterations = 0
    while not finished.is_set():
        iterations += 1
    worker.join(60)
    # Holding the lock throughout, the engine would let this loop run only before and after it.
    assert iterations > 10000
    assert digest(results["run"]) == digest(simulate(SLOW, 40000, seed=5))


def test_two_threads_simulating_two_models_get_what_each_gets_alone():
    alone = [digest(simulate(text, 20000, seed=9)) for text in (SLOW, EVERY_DRAW)]
    together: dict[int, str] = {}
    threads = [threading.Thread(target=lambda i=i, text=text: together.__setitem__(i, digest(simulate(text, 20000, seed=9))))
               for i, text in enumerate((SLOW, EVERY_DRAW))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert [together[0], together[1]] == alone


def test_one_model_refuses_a_second_run_while_the_first_is_under_way():
    model = _engine.Model.from_text(SLOW.encode())
    state = np.random.SeedSequence(0).generate_state(624, np.uint32)[np.newaxis]
    together = threading.Barrier(2)
    outcomes: list[object] = []

    def run() -> None:
        together.wait(30)
        try:
            outcomes.append(model.simulate(200000, state)[0].shape)
        except RuntimeError as error:
            outcomes.append(str(error))

    # Whichever call comes first draws for a good while; the other must be refused, not wait or overlap.
    threads = [threading.Thread(target=run) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert [outcome for outcome in outcomes if isinstance(outcome, tuple)] == [(WARM_UP_STEPS + 200000, 20)]
    assert len([outcome for outcome in outcomes if isinstance(outcome, str) and "already running a simulation" in outcome]) == 1


INTERRUPTED = """
import json, sys, time
from brevanta_tools import simulate
text = sys.argv[1]
print("started", flush=True)
try:
    simulate(text, 5_000_000, seed=1)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
arrived = time.monotonic()
again = simulate(text, 10, seed=1).values.shape
print(json.dumps({"outcome": outcome, "arrived": arrived, "again": again}))
"""


def test_ctrl_c_stops_a_run_within_half_a_second():
    figures, sent = interrupt_when_started(INTERRUPTED, SLOW, delay=0.5)
    assert figures["outcome"] == "KeyboardInterrupt"
    assert figures["again"] == [10, 20]
    # Signals are checked every 50 ms of drawing; the sanitizers slow everything down.
    assert figures["arrived"] - sent < (2.0 if UNDER_ASAN else 0.5)


BEYOND_CAP = """
import json, os, resource, sys
from brevanta_tools import simulate
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.RLIM_INFINITY))
try:
    simulate(sys.argv[1], 10_000_000, seed=0, replicates=2)
    outcome = "returned"
except MemoryError as error:
    outcome = str(error)
print(json.dumps({"outcome": outcome, "small": simulate(sys.argv[1], 1000, seed=0).values.shape}))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer cannot run under RLIMIT_AS")
def test_a_run_beyond_the_memory_left_raises_memory_error_before_drawing():
    # Two runs of 20 nodes x 10 million steps are 1.5 GiB of float32 values.
    figures = run_script(BEYOND_CAP, SLOW, timeout=120)
    assert re.fullmatch(r"simulate\(steps=10000000, replicates=2\) would hold 400,000,240 values, "
                        r"about 1\.[\d] GiB; about \d+ MiB is available", figures["outcome"]), figures["outcome"]
    assert figures["small"] == [1000, 20]


def test_the_engine_exports_the_memory_check_and_the_warm_up_length():
    available = _engine.available_memory()
    assert available is None or available > 0
    assert WARM_UP_STEPS == _engine.WARM_UP_STEPS == 6
    # The module's run(n) lays down the same warm-up, then n + 1 main steps.
    assert len(brevanta.Ostrane(str(EXAMPLES[0])).run(3)) == WARM_UP_STEPS + 4
