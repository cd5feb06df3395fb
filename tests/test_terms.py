"""Reading predictor terms: every kernel type reads `terms`, with its indicators and variables."""

import pytest

import brevanta

INVALID_MIX = "invalid node; this may result from using a map iterator as a sequence iterator, or vice-versa"


def constant_with(lines):
    """A constant node whose kernel section also holds `lines` (indented by four)."""
    return "a:\n  kernel:\n    type: constant\n    value: 1\n" + lines + "  dependencies:\n"


def located(text, token, message):
    """The message as yaml-cpp reports it for the node that starts at `token`."""
    if token is None:
        return message
    offset = text.index(token)
    line = text.count("\n", 0, offset) + 1
    column = offset - (text.rfind("\n", 0, offset) + 1) + 1
    return f"yaml-cpp: error at line {line}, column {column}: {message}"


def indicator(variable="{0: a}", type_="equal_to", threshold="1"):
    return f"    terms: [{{indicators: [{{variable: {variable}, type: {type_}, threshold: {threshold}}}]}}]\n"


@pytest.mark.parametrize(
    "lines",
    [
        "",
        "    terms:\n",
        "    terms: 3\n",
        "    terms: []\n",
        "    terms: {}\n",
        "    terms: [~, [1, {x: y}], {}]\n",
        "    terms: [{indicators: {variable: 3}, variables: [[x], {y: z}]}]\n",
        "    terms: [{indicators: 3, variables: 3}]\n",
        "    terms: [{indicators: [], variables: {}, intercept: -1e3, value: .nan}]\n",
        # Only the first entry of a reference is read.
        indicator(variable="{0: a, x: [y]}", threshold="{1: a, x: [y]}"),
        # Type names are not examined while reading.
        indicator(type_="between"),
        # Evaluating this would fail (no such node at any time): a constant never does.
        "    terms: [{value: 2, indicators: [{variable: {0: ghost}, type: greater_than_variable, "
        "threshold: {3: ghost}}], variables: {0: [ghost], -1: [a]}}]\n",
    ],
    ids=["absent", "null", "scalar", "empty-sequence", "empty-mapping", "null-sequence-and-mapping-elements",
         "indicators-and-variables-as-other-kinds", "indicators-and-variables-scalars", "full-term",
         "second-reference-entries", "unknown-indicator-type", "never-evaluated"],
)
@pytest.mark.loader_tolerates("terms of every malformed shape")
def test_terms_that_read_without_error(config, lines):
    assert brevanta.Ostrane(config(constant_with(lines))).run(0)[-1] == {"a": 1.0}


TERM_FAILURES = [
    # (id, kernel lines, exception, message, token the position points at or None)
    ("terms-mapping", "    terms: {x: 1}\n", RuntimeError, INVALID_MIX, None),
    ("term-scalar", "    terms: [{}, 3]\n", RuntimeError, 'operator[] call on a scalar (key: "intercept")', "3]"),
    ("intercept-null", "    terms: [{intercept: , value: x}]\n", RuntimeError, "bad conversion", ", value"),
    ("intercept-word", "    terms: [{intercept: x}]\n", RuntimeError, "bad conversion", "x}"),
    ("intercept-before-value", "    terms: [{value: y, intercept: x}]\n", RuntimeError, "bad conversion", "x}"),
    ("value-sequence", "    terms: [{value: [1]}]\n", RuntimeError, "bad conversion", "[1]"),
    ("value-before-indicators", "    terms: [{value: x, indicators: [3]}]\n", RuntimeError, "bad conversion", "x,"),
    ("indicator-scalar", "    terms: [{indicators: [3], variables: {x: y}}]\n", RuntimeError,
     'operator[] call on a scalar (key: "variable")', "3]"),
    ("variables-lag-word", "    terms: [{variables: {0: [a], x: y}}]\n", RuntimeError, "bad conversion", "x:"),
    ("variables-list-scalar", "    terms: [{variables: {0: a}}]\n", RuntimeError, "bad conversion", "a}"),
    ("variables-list-null", "    terms: [{variables: {0: ~}}]\n", RuntimeError, "bad conversion", "~"),
    ("variables-name-mapping", "    terms: [{variables: {0: [a, {b: c}]}}]\n", RuntimeError, "bad conversion",
     "{b"),
    ("variable-absent", "    terms: [{indicators: [{type: equal_to, threshold: 1}]}]\n", RuntimeError,
     "bad conversion", None),
    ("variable-null", indicator(variable="~"), RuntimeError, "bad conversion", "~"),
    ("variable-scalar", indicator(variable="a"), RuntimeError, "bad conversion", "a,"),
    ("variable-sequence", indicator(variable="[0, a]"), RuntimeError, INVALID_MIX, None),
    ("variable-lag-word", indicator(variable="{x: a}"), RuntimeError, "bad conversion", "x:"),
    ("variable-name-sequence", indicator(variable="{0: [a]}"), RuntimeError, "bad conversion", "[a]"),
    ("variable-before-type", indicator(variable="a", type_="[x]"), RuntimeError, "bad conversion", "a,"),
    ("type-absent", "    terms: [{indicators: [{variable: {0: a}, threshold: 1}]}]\n", RuntimeError,
     'invalid node; first invalid key: "type"', None),
    ("type-sequence", indicator(type_="[equal_to]", threshold="~"), RuntimeError, "bad conversion", "[equal_to]"),
    ("threshold-absent", "    terms: [{indicators: [{variable: {0: a}, type: equal_to}]}]\n", RuntimeError,
     'invalid node; first invalid key: "threshold"', None),
    ("threshold-null", indicator(threshold="~"), RuntimeError, "bad conversion", "~"),
    ("threshold-word", indicator(threshold="high"), RuntimeError, "bad conversion", "high"),
    ("threshold-sequence", indicator(threshold="[1]"), RuntimeError, INVALID_MIX, None),
    ("threshold-lag-word", indicator(threshold="{x: a}"), RuntimeError, "bad conversion", "x:"),
    ("threshold-name-mapping", indicator(threshold="{1: {b: c}}"), RuntimeError, "bad conversion", "{b"),
    ("variable-empty-mapping", indicator(variable="{}"), ValueError,
     "Indicator 'variable' is empty: it must map a lag to a node name", None),
    ("variable-empty-sequence", indicator(variable="[]"), ValueError,
     "Indicator 'variable' is empty: it must map a lag to a node name", None),
    ("threshold-empty-mapping", indicator(threshold="{}"), ValueError,
     "Indicator 'threshold' is empty: it must map a lag to a node name", None),
    ("threshold-empty-sequence", indicator(threshold="[]"), ValueError,
     "Indicator 'threshold' is empty: it must map a lag to a node name", None),
    ("second-indicator", "    terms: [{indicators: [{variable: {0: a}, type: t, threshold: 1}, {variable: {}}]}]\n",
     ValueError, "Indicator 'variable' is empty: it must map a lag to a node name", None),
]


@pytest.mark.parametrize(
    "lines, error, message, token", [case[1:] for case in TERM_FAILURES], ids=[case[0] for case in TERM_FAILURES]
)
def test_term_reading_failures(config, lines, error, message, token):
    text = constant_with(lines)
    with pytest.raises(error) as raised:
        brevanta.Ostrane(config(text))
    assert type(raised.value) is error
    assert str(raised.value) == located(text, token, message)


@pytest.mark.parametrize("kernel", ["constant, value: 1", "uniform, sample_domain: [1]",
                                    "linear, sample_domain: [1], lower_bound: 0, upper_bound: 1",
                                    "poisson, limit: {intercept: 5}",
                                    "binomial, dim: 2",
                                    "mixed, noise: 0, mixed_probs: [1], kernels: [{type: poisson, limit: {}}]"],
                         ids=["constant", "uniform", "linear", "poisson", "binomial", "mixed"])
def test_every_kernel_type_reads_terms(config, kernel):
    text = f"a:\n  kernel: {{type: {kernel}, terms: [{{}}, {{variable: 1}}, 7]}}\n  dependencies:\n"
    with pytest.raises(RuntimeError, match=r"^yaml-cpp: error at line 2, column \d+: operator\[\] call on a "
                                           r'scalar \(key: "intercept"\)$'):
        brevanta.Ostrane(config(text))


@pytest.mark.loader_tolerates("a null term and a reference with two entries")
def test_read_values(config):
    # Constants two and three, and w reading them the step before through one
    # term: only the later list of the two spellings of lag 1 is kept, and an
    # indicator tests only the first entry of its variable.
    text = (
        "two: {kernel: {type: constant, value: 2}, dependencies: }\n"
        "three: {kernel: {type: constant, value: 3}, dependencies: }\n"
        "w:\n  kernel:\n    type: linear\n    sample_domain: [0]\n    lower_bound: -100\n    upper_bound: 100\n"
        "    terms:\n"
        "      - {intercept: 0.5, value: 2, variables: {1: [two], 01: [three, three]},\n"
        "         indicators: [{variable: {1: three, 2: two}, type: equal_to, threshold: 3}]}\n"
        "      - {intercept: -0.25, indicators: [{variable: {1: three}, type: greater_than_variable, threshold: {1: two}}]}\n"
        "      - ~\n"
        "  dependencies:\n"
    )
    history = brevanta.Ostrane(config(text)).run(2)
    assert [step["w"] for step in history[6:]] == [18.25] * 3
