"""Post-simulation axes: level 0 is the identity, levels read from text and plans, bad levels
refused, each transform's realised level, and one seed giving each axis its own stream."""

import numpy as np
import pytest

from brevanta_tools.data.axes import (
    AXES, Aggregation, AxisError, DataAxes, MeasurementNoise, Missing, Standardisation, parse_level,
)
from brevanta_tools.model.graph import Edge, TrueGraph

pytestmark = pytest.mark.tools


@pytest.fixture
def values():
    """2,000 rows of 6 columns on different scales, one of them constant."""
    rng = np.random.default_rng(7)
    data = rng.standard_normal((2000, 6)) * np.array([1.0, 10.0, 0.01, 3.0, 1e4, 0.0]) + 5.0
    return data.astype(np.float32)


# --- level 0 -------------------------------------------------------------------------------

LEVEL_ZERO = [
    ("aggregation", "none"), ("aggregation", "mean:1"), ("aggregation", "subsample:1"), ("aggregation", {"sum": 1}),
    ("measurement_noise", 0), ("measurement_noise", "0.0"),
    ("missing", "none"), ("missing", "mcar:0"), ("missing", {"blocks": {"rate": 0, "length": 20}}),
    ("standardisation", "none"),
]


@pytest.mark.parametrize("axis, value", LEVEL_ZERO, ids=[f"{axis}-{value}" for axis, value in LEVEL_ZERO])
def test_level_zero_gives_the_values_back_and_draws_nothing(values, axis, value):
    level = parse_level(axis, value)
    assert level.identity and level == AXES[axis]()
    rng = np.random.default_rng(3)
    before = rng.bit_generator.state
    result = level.apply(values, rng)
    assert result is not values and result.dtype == np.float32
    assert result.tobytes() == values.tobytes()
    assert rng.bit_generator.state == before


def test_data_axes_at_level_zero_and_each_axis_drawing_on_its_own(values):
    assert DataAxes().identity and DataAxes().apply(values, 11).tobytes() == values.tobytes()
    missing = Missing("blocks", 0.2, 5)
    alone = DataAxes(missing=missing).apply(values, 11)
    # Noise and standardisation neither move a missing value nor change the draws of another axis.
    together = DataAxes(missing=missing, measurement_noise=MeasurementNoise(0.5),
                        standardisation=Standardisation("zscore")).apply(values, 11)
    assert (np.isnan(alone) == np.isnan(together)).all()
    assert DataAxes(missing=missing).apply(values, 11).tobytes() == alone.tobytes()
    assert not (np.isnan(DataAxes(missing=missing).apply(values, 12)) == np.isnan(alone)).all()


# --- levels as text and as plan values -----------------------------------------------------

LEVELS = [
    ("aggregation", "mean:4", Aggregation("mean", 4)),
    ("aggregation", {"sum": 3}, Aggregation("sum", 3)),
    ("aggregation", "subsample:2", Aggregation("subsample", 2)),
    ("measurement_noise", 0.25, MeasurementNoise(0.25)),
    ("measurement_noise", "1", MeasurementNoise(1.0)),
    ("missing", "mcar:0.1", Missing("mcar", 0.1)),
    ("missing", {"mcar": 0.1}, Missing("mcar", 0.1)),
    ("missing", "blocks:0.05:20", Missing("blocks", 0.05, 20)),
    ("missing", {"blocks": {"rate": 0.05, "length": 20}}, Missing("blocks", 0.05, 20)),
    ("standardisation", "minmax", Standardisation("minmax")),
]


@pytest.mark.parametrize("axis, value, expected", LEVELS, ids=[f"{axis}-{value}" for axis, value, _ in LEVELS])
def test_levels_read_from_text_and_plans(axis, value, expected):
    level = parse_level(axis, value)
    assert level == expected and not level.identity
    assert parse_level(axis, level.text()) == level
    assert DataAxes.from_mapping({axis: value}).to_json() == {axis: level.text()}


BAD_LEVELS = [
    ("missing", "mcar:1", "the rate must be a number in [0, 1)"),
    ("missing", {"mcar": -0.1}, "the rate must be a number in [0, 1)"),
    ("missing", "mcar:nan", "the rate must be a number in [0, 1)"),
    ("missing", "blocks:0.1:0", "the block length must be an integer of 1 or more"),
    ("missing", "blocks:0.1", "not mcar:RATE, blocks:RATE:LENGTH or none"),
    ("missing", {"blocks": 0.1}, "blocks takes a mapping {rate: RATE, length: LENGTH}"),
    ("missing", {"mnar": 0.1}, "unknown kind; one of mcar, blocks"),
    ("missing", {"mcar": 0.1, "blocks": 0.1}, "a level is its text or a mapping of one entry"),
    ("aggregation", "mean:0", "k must be an integer of 1 or more"),
    ("aggregation", "sum:-2", "k must be an integer of 1 or more"),
    ("aggregation", "mean:2.5", "aggregation 'mean:2.5': '2.5' is not a whole number"),
    ("aggregation", {"mean": 2.5}, "aggregation {'mean': 2.5}: 2.5 is not a whole number"),
    ("aggregation", "median:3", "unknown method; one of mean, sum, subsample"),
    ("aggregation", 4, "a level is its text or a mapping of one entry"),
    ("measurement_noise", -0.5, "must be a number of 0 or more"),
    ("measurement_noise", "inf", "must be a number of 0 or more"),
    ("measurement_noise", True, "must be a number of 0 or more"),
    ("measurement_noise", "lots", "'lots' is not a number"),
    ("standardisation", "robust", "unknown method; one of none, zscore, minmax"),
    ("standardisation", 1, "not one of none, zscore, minmax"),
    ("trend", "linear", "unknown axis; the axes are aggregation, measurement_noise, missing, standardisation"),
]


@pytest.mark.parametrize("axis, value, message", BAD_LEVELS, ids=[f"{axis}-{value}" for axis, value, _ in BAD_LEVELS])
def test_bad_levels_are_refused_naming_the_axis_and_the_level(axis, value, message):
    with pytest.raises(AxisError, match=f"^{axis} ") as raised:
        parse_level(axis, value)
    assert message in str(raised.value) and raised.value.axis == axis
    assert isinstance(raised.value, ValueError)


@pytest.mark.parametrize("axes, rows, message", [
    (DataAxes(aggregation=Aggregation("subsample", 50)), 20, "aggregation subsample:50: k = 50 is more than the "
                                                            "run's 20 steps"),
    (DataAxes(missing=Missing("blocks", 0.1, 30)), 20, "missing blocks:0.1:30: a block of 30 steps is longer than "
                                                       "the run's 20 steps"),
    # Blocks meet the run after aggregation: 40 steps by 4 are 10.
    (DataAxes(aggregation=Aggregation("mean", 4), missing=Missing("blocks", 0.1, 12)), 40,
     "a block of 12 steps is longer than the run's 10 steps"),
], ids=["subsample-beyond-run", "block-beyond-run", "block-beyond-coarse-run"])
def test_levels_impossible_for_the_run_are_refused_before_any_work(values, axes, rows, message):
    with pytest.raises(AxisError, match=message):
        axes.check_rows(rows)
    with pytest.raises(AxisError, match=message):
        axes.apply(values[:rows], 0)
    axes.check_rows(rows * 3)


@pytest.mark.parametrize("bad", [np.zeros((5, 2)), np.zeros(5, dtype=np.float32), [[0.0, 1.0]]],
                         ids=["float64", "one-dimensional", "list"])
def test_values_must_be_a_float32_table(bad):
    with pytest.raises(ValueError, match="the values must be a float32 array of rows x nodes"):
        MeasurementNoise(0.1).apply(bad, 0)


# --- what each axis does -------------------------------------------------------------------

def test_aggregation_by_hand():
    values = np.arange(14, dtype=np.float32).reshape(7, 2)  # rows (0, 1), (2, 3), ... (12, 13)
    values[3, 1] = np.nan
    mean = Aggregation("mean", 3).apply(values)
    assert mean.tolist()[0] == [2.0, 3.0] and mean[1, 0] == 8.0 and np.isnan(mean[1, 1]) and len(mean) == 2
    assert Aggregation("sum", 3).apply(values)[0].tolist() == [6.0, 9.0]
    assert Aggregation("subsample", 3).apply(values).tolist() == [[4.0, 5.0], [10.0, 11.0]]
    assert Aggregation("subsample", 3).time_steps(np.arange(6, 13)).tolist() == [8, 11]
    assert DataAxes(aggregation=Aggregation("sum", 2)).time_steps(np.arange(6, 11)).tolist() == [7, 9]
    assert DataAxes().time_steps(np.arange(6, 9)).tolist() == [6, 7, 8]


def test_aggregation_gives_the_coarse_truth():
    fine = TrueGraph(["x", "y"], [Edge("x", "y", 1), Edge("y", "y", 2)])
    assert Aggregation("sum", 2).truth(fine).edges == [Edge("x", "y", 0), Edge("x", "y", 1), Edge("y", "y", 1)]
    assert Aggregation("subsample", 2).truth(fine).edges == [Edge("y", "y", 1)]
    assert DataAxes().truth(fine) is fine


@pytest.mark.parametrize("share", [0.1, 0.5, 2.0])
def test_measurement_noise_adds_the_share_of_each_columns_sd(values, share):
    noisy = MeasurementNoise(share).apply(values, 5)
    added = noisy.astype(np.float64) - values
    realised = added[:, :5].std(axis=0) / values[:, :5].astype(np.float64).std(axis=0)
    # 2,000 Gaussian draws per column estimate a standard deviation to within 1.6 % (a sd).
    assert realised == pytest.approx(np.full(5, share), rel=0.1)
    assert (noisy[:, 5] == values[:, 5]).all()


def test_measurement_noise_keeps_missing_values_missing(values):
    values = values.copy()
    values[::7, 1] = np.nan
    noisy = MeasurementNoise(0.3).apply(values, 5)
    assert (np.isnan(noisy) == np.isnan(values)).all()


@pytest.mark.parametrize("level", [Missing("mcar", 0.1), Missing("mcar", 0.37), Missing("blocks", 0.1, 20),
                                   Missing("blocks", 0.25, 7)], ids=lambda level: level.text())
def test_missing_values_at_the_rate_and_in_blocks(values, level):
    missing = np.isnan(level.apply(values, 9))
    # Rounding the number of blocks at random moves a column's share by at most one block.
    assert (np.abs(missing.mean(axis=0) - level.rate) <= level.length / len(values) + 1e-12).all()
    for column in missing.T:
        # On the circle of the rows, starting at a present value, every gap is whole blocks
        # (touching blocks make longer gaps).
        circle = np.roll(column, -int(np.argmin(column))).astype(int)
        starts = np.flatnonzero(np.diff(np.r_[0, circle]) == 1)
        ends = np.flatnonzero(np.diff(np.r_[circle, 0]) == -1)
        assert ((ends - starts + 1) % level.length == 0).all()


def test_missing_blocks_fall_anywhere_and_are_reproducible(values):
    level = Missing("blocks", 0.3, 10)
    gaps = np.mean([np.isnan(level.apply(values[:100], seed))[:, 0] for seed in range(400)], axis=0)
    # Every row, the first and last ones too, is missing in 30 % of the seeds: 400 seeds
    # estimate that to within 2.3 % (a sd), and all 100 rows stay within 5 sds.
    assert gaps.min() > 0.18 and gaps.max() < 0.42
    assert level.apply(values, 4).tobytes() == level.apply(values, 4).tobytes()


@pytest.mark.parametrize("method", ["zscore", "minmax"])
def test_standardisation(values, method):
    values = values.copy()
    values[::5, 0] = np.nan
    result = Standardisation(method).apply(values).astype(np.float64)
    varying = result[:, :5]
    if method == "zscore":
        assert np.nanmean(varying, axis=0) == pytest.approx(np.zeros(5), abs=1e-6)
        assert np.nanstd(varying, axis=0) == pytest.approx(np.ones(5), rel=1e-5)
    else:
        assert np.nanmin(varying, axis=0).tolist() == [0.0] * 5 and np.nanmax(varying, axis=0).tolist() == [1.0] * 5
    assert (result[:, 5] == 0).all()
    assert (np.isnan(result) == np.isnan(values)).all()
