"""The linear predictor: terms, indicators and factors read from other nodes.

A linear node with unbounded limits shows its predictor unchanged, so it
serves as the probe; its inputs are constant nodes sampled before it.
"""

import ctypes

import pytest

import brevanta

WARM_UP = 6

ABOVE_ONE = "1.00000011920928955078125"  # the next single-precision value above 1
BELOW_ONE = "0.999999940395355224609375"  # the next single-precision value below 1


def f32(x: float) -> float:
    """x rounded to single precision (overflowing to infinity)."""
    return ctypes.c_float(x).value


def probe_config(constants: dict[str, str], terms: str, extra: str = "") -> str:
    """Constant nodes, then the probe `y` with the given terms (a YAML flow sequence),
    drawn after every constant in the same step."""
    text = "".join(f"{name}:\n  kernel: {{type: constant, value: {value}}}\n  dependencies:\n" for name, value in constants.items())
    text += (
        "y:\n"
        "  kernel: {type: linear, sample_domain: [0], lower_bound: -.inf, upper_bound: .inf,\n"
        f"           terms: {terms}}}\n"
        f"  dependencies: {{0: [{', '.join(constants)}]}}\n"
    )
    return text + extra


def predictor_values(path: str, steps: int = 3) -> set[float]:
    history = brevanta.Ostrane(path).run(steps)
    return {step["y"] for step in history[WARM_UP:]}


def assert_predictor(config, constants, terms, expected, extra=""):
    values = predictor_values(config(probe_config(constants, terms, extra)))
    assert len(values) == 1
    (value,) = values
    if expected != expected:  # NaN
        assert value != value
    else:
        assert value == expected


# z is a node drawn after y in every step, so y finds no value of z at lag 0.
LATER_NODE = "z:\n  kernel: {type: constant, value: 4}\n  dependencies: {0: [y]}\n"


@pytest.mark.parametrize(
    "terms, expected",
    [
        pytest.param("[]", 0.0, id="no-terms"),
        pytest.param("[{intercept: 1, value: 2}]", 3.0, id="intercept-plus-coefficient"),
        pytest.param("[{intercept: 1, value: 2, variables: {0: [a, b]}}]", 31.0, id="coefficient-times-factors"),
        pytest.param("[{value: 2, variables: {0: [a], 1: [b], 3: [a]}}]", 90.0, id="factors-at-several-lags"),
        pytest.param("[{value: 2, variables: {0: [a, a]}}]", 18.0, id="factor-listed-twice"),
        pytest.param("[{intercept: 1, value: 2}, {value: 1, variables: {0: [b]}}, {intercept: -4}]", 4.0, id="terms-summed"),
        pytest.param("[{intercept: 1}]", 1.0, id="intercept-alone"),
        pytest.param("[{variables: {0: [a]}}]", 0.0, id="no-coefficient-is-zero"),
        # A factor without a value is left out of the product.
        pytest.param("[{intercept: 1, value: 2, variables: {0: [nosuch]}}]", 3.0, id="missing-factor-unknown-name"),
        pytest.param("[{intercept: 1, value: 2, variables: {1000: [a]}}]", 3.0, id="missing-factor-before-first-step"),
        pytest.param("[{intercept: 1, value: 2, variables: {-1: [a]}}]", 3.0, id="missing-factor-negative-lag"),
        pytest.param("[{intercept: 1, value: 2, variables: {0: [z]}}]", 3.0, id="missing-factor-drawn-later-same-step"),
        pytest.param("[{intercept: 1, value: 2, variables: {0: [nosuch, a], 1: [z]}}]", 25.0, id="missing-factors-among-present"),
        # Forms that the term reader passes over.
        pytest.param("[{value: 2, indicators: {type: equal_to, variable: {0: a}, threshold: 9}}]", 2.0, id="indicators-as-mapping-ignored",
                     marks=pytest.mark.loader_tolerates("indicators written as a mapping")),
        pytest.param("[{value: 2, variables: [a, b]}]", 2.0, id="variables-as-sequence-ignored",
                     marks=pytest.mark.loader_tolerates("variables written as a sequence")),
    ],
)
def test_term_values(config, terms, expected):
    assert_predictor(config, {"a": "3", "b": "5"}, terms, expected, extra=LATER_NODE)


def test_lags_read_earlier_steps_of_a_random_parent(config):
    path = config(
        "x:\n  kernel: {type: uniform, sample_domain: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]}\n  dependencies:\n"
        "y:\n  kernel: {type: linear, sample_domain: [0], lower_bound: -1, upper_bound: 100,\n"
        "           terms: [{value: 1, variables: {1: [x]}}, {value: 10, variables: {2: [x]}}]}\n"
        "  dependencies: {1: [x], 2: [x]}\n"
        "z:\n  kernel: {type: linear, sample_domain: [0], lower_bound: -1, upper_bound: 100,\n"
        "           terms: [{value: 1, variables: {0: [x]}}]}\n"
        "  dependencies: {0: [x]}\n"
    )
    history = brevanta.Ostrane(path).run(300)
    # The first main step reads the warm-up's values.
    for t in range(WARM_UP, len(history)):
        assert history[t]["z"] == history[t]["x"]
        assert history[t]["y"] == history[t - 1]["x"] + 10 * history[t - 2]["x"]


def indicator_term(kind: str, threshold: str) -> str:
    return f"[{{value: 1, indicators: [{{type: {kind}, variable: {{0: v}}, threshold: {threshold}}}]}}]"


@pytest.mark.parametrize(
    "kind, v, threshold, holds",
    [
        pytest.param("equal_to", "1", "1", True, id="equal-same"),
        pytest.param("equal_to", "0.1", "0.1", True, id="equal-both-single-precision"),
        pytest.param("equal_to", ABOVE_ONE, "1", False, id="equal-one-step-above"),
        pytest.param("equal_to", "2", "1", False, id="equal-different"),
        pytest.param("equal_to", ".nan", "1", False, id="equal-nan-value"),
        pytest.param("equal_to", ".nan", ".nan", False, id="equal-nan-both"),
        pytest.param("greater_than_value", ABOVE_ONE, "1", True, id="greater-one-step-above"),
        pytest.param("greater_than_value", "1", "1", False, id="greater-equal"),
        pytest.param("greater_than_value", "0", "1", False, id="greater-below"),
        pytest.param("greater_than_value", ".nan", "1", True, id="greater-nan-value"),
        pytest.param("greater_than_value", "0", ".nan", True, id="greater-nan-threshold"),
        pytest.param("greater_than_value", ".inf", ".inf", False, id="greater-infinities"),
        pytest.param("greater_or_equal_than_value", "1", "1", True, id="at-least-equal"),
        pytest.param("greater_or_equal_than_value", "2", "1", True, id="at-least-above"),
        pytest.param("greater_or_equal_than_value", BELOW_ONE, "1", False, id="at-least-one-step-below"),
        pytest.param("greater_or_equal_than_value", ".nan", "1", True, id="at-least-nan-value"),
        pytest.param("greater_or_equal_than_value", "-5", ".nan", True, id="at-least-nan-threshold"),
        pytest.param("greater_than_variable", ABOVE_ONE, "{0: u}", True, id="greater-variable-above"),
        pytest.param("greater_than_variable", "1", "{0: u}", False, id="greater-variable-equal"),
        pytest.param("greater_than_variable", BELOW_ONE, "{0: u}", False, id="greater-variable-below"),
        pytest.param("greater_than_variable", ".nan", "{0: u}", True, id="greater-variable-nan-value"),
        pytest.param("greater_than_variable", "1", "{0: w}", True, id="greater-variable-nan-threshold"),
    ],
)
def test_indicator_comparisons(config, kind, v, threshold, holds):
    assert_predictor(config, {"u": "1", "v": v, "w": ".nan"}, indicator_term(kind, threshold), 1.0 if holds else 0.0)


HOLDS = "{type: equal_to, variable: {0: a}, threshold: 3}"
FAILS = "{type: equal_to, variable: {0: a}, threshold: 4}"


@pytest.mark.parametrize(
    "indicators, expected",
    [
        pytest.param(f"[{HOLDS}, {HOLDS}]", 17.0, id="all-hold"),
        pytest.param(f"[{FAILS}]", 0.0, id="failing-drops-intercept-too"),
        pytest.param(f"[{HOLDS}, {FAILS}]", 0.0, id="second-fails"),
        # Once one indicator fails, later ones are neither looked up nor checked.
        pytest.param(f"[{FAILS}, {{type: less_than, variable: {{0: a}}, threshold: 1}}]", 0.0, id="then-unsupported-type",
                     marks=pytest.mark.loader_tolerates("an unknown indicator type")),
        pytest.param(f"[{FAILS}, {{type: equal_to, variable: {{0: a}}, threshold: {{0: a}}}}]", 0.0, id="then-wrong-threshold-form",
                     marks=pytest.mark.loader_tolerates("a threshold of the wrong form")),
        pytest.param(f"[{FAILS}, {{type: greater_than_variable, variable: {{0: a}}, threshold: 1}}]", 0.0, id="then-scalar-variable-threshold",
                     marks=pytest.mark.loader_tolerates("a threshold of the wrong form")),
        pytest.param(f"[{FAILS}, {{type: equal_to, variable: {{0: nosuch}}, threshold: 1}}]", 0.0, id="then-missing-variable"),
        pytest.param(f"[{FAILS}, {{type: greater_than_variable, variable: {{0: a}}, threshold: {{5000: a}}}}]", 0.0, id="then-missing-threshold-variable"),
    ],
)
def test_indicators_in_order(config, indicators, expected):
    terms = f"[{{intercept: 2, value: 5, variables: {{0: [a]}}, indicators: {indicators}}}, {{intercept: 0}}]"
    assert_predictor(config, {"a": "3"}, terms, expected)


@pytest.mark.parametrize(
    "indicator, error, message",
    [
        pytest.param("{type: equal_to, variable: {0: a}, threshold: {0: a}}", RuntimeError, "variant", id="equal-with-variable-threshold"),
        pytest.param("{type: greater_than_value, variable: {0: a}, threshold: {0: a}}", RuntimeError, "variant", id="greater-with-variable-threshold"),
        pytest.param("{type: greater_or_equal_than_value, variable: {0: a}, threshold: {1: a}}", RuntimeError, "variant", id="at-least-with-variable-threshold"),
        pytest.param("{type: greater_than_variable, variable: {0: a}, threshold: 1}", RuntimeError, "variant", id="variable-with-scalar-threshold"),
        pytest.param("{type: less_than, variable: {0: a}, threshold: 1}", ValueError, "Indicator type not supported.", id="unknown-type"),
        pytest.param("{type: Equal_To, variable: {0: a}, threshold: 3}", ValueError, "Indicator type not supported.", id="type-is-case-sensitive"),
        pytest.param("{type: equal_to, variable: {0: nosuch}, threshold: 1}", IndexError, "unordered_map::at: key not found", id="variable-unknown-name"),
        pytest.param("{type: equal_to, variable: {1000: a}, threshold: 1}", IndexError, "unordered_map::at: key not found", id="variable-before-first-step"),
        pytest.param("{type: equal_to, variable: {0: z}, threshold: 1}", IndexError, "unordered_map::at: key not found", id="variable-drawn-later-same-step"),
        # The value is looked up before the type is examined.
        pytest.param("{type: less_than, variable: {0: nosuch}, threshold: 1}", IndexError, "unordered_map::at: key not found", id="lookup-before-type-check"),
        pytest.param("{type: greater_than_variable, variable: {0: a}, threshold: {-1: a}}", IndexError, "unordered_map::at: key not found", id="threshold-variable-missing"),
    ],
)
@pytest.mark.loader_tolerates("indicator types and threshold forms that fail at the draw")
def test_indicator_faults_surface_at_the_draw(config, indicator, error, message):
    terms = f"[{{value: 1, indicators: [{HOLDS}, {indicator}]}}]"
    simulator = brevanta.Ostrane(config(probe_config({"a": "3"}, terms, extra=LATER_NODE)))
    simulator.run(-1)  # the warm-up never evaluates a predictor
    with pytest.raises(error, match=message):
        simulator.run(0)


@pytest.mark.parametrize(
    "terms, expected, in_double",
    [
        # Terms are summed in list order, each sum rounded to single precision.
        pytest.param("[{value: 16777216}, {value: 1}, {value: 1}]", 16777216.0, 16777218.0, id="sum-rounds-after-each-term"),
        pytest.param("[{value: 1}, {value: 1}, {value: 16777216}]", 16777218.0, None, id="sum-small-terms-first"),
        # The product is rounded before the intercept is added.
        pytest.param("[{intercept: -1, value: 1.000244140625, variables: {0: [e]}}]", 2.0**-11, 2.0**-11 + 2.0**-24, id="product-rounded-before-intercept"),
        # Factors multiply in ascending lag order, then list order: big * big overflows.
        pytest.param("[{value: 1e20, variables: {1: [tiny], 0: [big]}}]", float("inf"), 1e20, id="ascending-lag-order"),
        pytest.param("[{value: 1e20, variables: {0: [big, tiny]}}]", float("inf"), 1e20, id="list-order-big-first"),
        pytest.param("[{value: 1e20, variables: {0: [tiny, big]}}]", f32(f32(f32(1e20) * f32(1e-20)) * f32(1e20)), None, id="list-order-tiny-first"),
    ],
)
def test_single_precision_in_the_stated_order(config, terms, expected, in_double):
    constants = {"big": "1e20", "e": "1.000244140625", "tiny": "1e-20"}
    if in_double is not None:
        assert f32(in_double) != expected  # the case tells single from double precision
    assert_predictor(config, constants, terms, expected)
