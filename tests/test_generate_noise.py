"""brevanta-generate's continuous noise: hidden noise nodes, the observed truth, the laws' robust
scale, today's picks byte for byte, and bad noise knobs refused."""

import hashlib
import json

import numpy as np
import pytest

from brevanta_tools import simulate
from brevanta_tools.cases.generate import FamilyError, ModelFamily, family_from_mapping, generate, main
from brevanta_tools.model.graph import graph_from_text
from brevanta_tools.model.hidden import hidden_of_text, observed_data, observed_truth, truth_json
from brevanta_tools.scoring.mixed_score import holds_hidden
from brevanta_tools.cases.noise import LAWS

pytestmark = pytest.mark.tools


def _kind(model, name):
    return next(line for line in model.text.splitlines() if line.startswith(f"# {name}: ")).split()[2].rstrip(",")


# The sha256 of models made before continuous noise existed, with the brevanta version of the
# header's second line left out; the header's command line now also says --noise picks.
@pytest.mark.parametrize("family, seed, digest", [
    (ModelFamily(noise="picks"), 0, "b11d8ead327d36108408b613a042ac76d84429020ab2aef59d0a78674e2493e0"),
    (ModelFamily(structure="single-sink", nodes=20, hidden=1, noise="picks", calibrate=False), 3,
     "889760c029a35847b19f837d389f2ad5d598fb4f980dd38b5c9062e4de6f4778"),
])
def test_picks_give_the_models_of_before_byte_for_byte(family, seed, digest):
    text = generate(family, seed).text
    assert " --noise picks --" in text.splitlines()[2]
    lines = text.replace(" --noise picks", "").splitlines(keepends=True)
    lines[1] = lines[1].replace("(brevanta 0.1.0)", "")
    assert hashlib.sha256("".join(lines).encode()).hexdigest() == digest


@pytest.mark.parametrize("law", LAWS)
def test_noise_nodes_are_hidden_and_leave_the_data_and_the_observed_truth_as_with_picks(law):
    family = ModelFamily(structure="single-sink", nodes=12, hidden=1, calibrate=False)
    noisy = generate(ModelFamily(**{**family.__dict__, "noise": law}), 5)
    picks = generate(ModelFamily(**{**family.__dict__, "noise": "picks"}), 5)
    linear = [name for name in picks.graph.nodes if _kind(picks, name) == "linear"]
    assert linear
    assert list(noisy.hidden) == [*picks.hidden, *(f"{name}_noise" for name in linear)]
    assert hidden_of_text(noisy.text) == list(noisy.hidden)
    assert graph_from_text(noisy.text) == noisy.graph
    assert noisy.sink == picks.sink
    truth, before = observed_truth(noisy.graph, noisy.hidden), observed_truth(picks.graph, picks.hidden)
    assert truth.observed == before.observed
    assert (truth.dmag.marks == before.dmag.marks).all() and (truth.admg.marks == before.admg.marks).all()
    # The truth beside the data leaves the noise nodes out, the confounder in.
    assert truth_json(noisy.graph, noisy.hidden) == truth_json(picks.graph, picks.hidden)
    frame = observed_data(simulate(noisy.text.encode(), 50, seed=1).to_pandas(), hidden_of_text(noisy.text))
    assert list(frame.columns) == [name for name in picks.graph.nodes if name not in picks.hidden]


@pytest.mark.parametrize("confounders, marks", [(0, False), (1, True)])
def test_only_a_hidden_common_cause_makes_the_truth_one_of_marks(tmp_path, confounders, marks):
    model = generate(ModelFamily(nodes=12, hidden=confounders, calibrate=False), 2)
    path = tmp_path / "model.yaml"
    path.write_text(model.text)
    (tmp_path / "truth.json").write_text(json.dumps(truth_json(model.graph, model.hidden)))
    assert holds_hidden(path) is marks and holds_hidden(tmp_path / "truth.json") is marks
    assert len(model.hidden) > confounders


# Laplace's and the uniform law's own robust scales are 0.73 and 1.28 of their sd: a linear node
# without parents, all noise, keeps them.
@pytest.mark.parametrize("law", ["gaussian", "student-t"])
def test_every_noisy_linear_node_has_a_robust_scale_within_a_fifth_of_its_sd(law):
    family = ModelFamily(noise=law)
    for seed in range(6):
        model = generate(family, seed)
        run = simulate(model.text.encode(), 5000, seed=seed)
        for name in model.graph.nodes:
            if name in model.hidden or _kind(model, name) != "linear":
                continue
            values = run.values[:, run.names.index(name)].astype(np.float64)
            low, high = np.percentile(values, [25, 75])
            ratio = (high - low) / 1.349 / values.std()
            assert 0.8 <= ratio <= 1.2, (law, seed, name, ratio)


@pytest.mark.parametrize("knobs, message", [
    (dict(noise="cauchy"), "--noise must be one of picks, gaussian, laplace, student-t, uniform, not 'cauchy'"),
    (dict(noise_scale=-0.1), "--noise-scale -0.1 is out of range: it must be in [0, 1)"),
    (dict(noise_scale=1), "--noise-scale 1 is out of range: it must be in [0, 1)"),
    (dict(noise_scale=float("nan")), "--noise-scale must be finite, not nan"),
    (dict(noise_scale="much"), "--noise-scale must be a number, not 'much'"),
])
def test_bad_noise_knobs_are_refused_naming_the_knob(knobs, message):
    with pytest.raises(FamilyError) as error:
        family_from_mapping(knobs)
    assert error.value.knob == next(iter(knobs)) and message in error.value.flagged()
    assert message.replace("--noise-scale", "noise_scale").replace("--noise", "noise") in str(error.value)


@pytest.mark.parametrize("arguments, message", [
    (["--noise", "cauchy"], "brevanta-generate: --noise must be one of picks, gaussian"),
    (["--noise-scale", "-1"], "brevanta-generate: --noise-scale -1 is out of range"),
    (["--noise-scale", "nan"], "brevanta-generate: --noise-scale must be finite, not 'nan'"),
])
def test_bad_noise_flags_exit_2_in_one_line(arguments, message, capfd):
    assert main(arguments) == 2
    out, err = capfd.readouterr()
    assert out == "" and err.startswith(message) and err.count("\n") == 1


@pytest.mark.parametrize("line, message", [
    ("noise: cauchy", "noise: 'cauchy' is not one of"),
    ("noise_scale: -0.5", "noise_scale: -0.5 is less than the minimum of 0"),
    ("noise_scale: .nan", "noise_scale must be finite, not nan"),
])
def test_bad_noise_keys_of_a_family_file_name_the_line(tmp_path, capfd, line, message):
    path = tmp_path / "family.yaml"
    path.write_text(f"# noisy\nnodes: 6\n{line}\n")
    assert main(["--family", str(path)]) == 2
    err = capfd.readouterr().err
    assert err.startswith(f"{path}:3: ") and message in err and err.count("\n") == 1, err
