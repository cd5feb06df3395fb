"""Whatever a configuration file holds, loading it ends with a simulator or a clear error,
in memory proportional to the file."""

import pytest

import brevanta

LINEAR_HEAD = """\
a:
  kernel:
    type: linear
    sample_domain: [0]
    lower_bound: 0
    upper_bound: 1
    terms:
"""


def aliased_terms(copies: int, names: int) -> str:
    """One anchored term with `names` factors, repeated `copies` times by alias."""
    factors = ", ".join(f"n{i}" for i in range(names))
    aliases = "".join("      - *t\n" for _ in range(copies))
    return LINEAR_HEAD + f"      - &t {{value: 1, variables: {{1: [{factors}]}}}}\n" + aliases + "  dependencies:\n"


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(aliased_terms(copies=5000, names=5000), id="quadratic-term-aliases"),
        pytest.param(
            "x: &l0 [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"
            + "".join(f"y{i}: &l{i + 1} [{', '.join([f'*l{i}'] * 10)}]\n" for i in range(9)),
            id="nested-alias-bomb",
        ),
        pytest.param("a: &x\n  kernel: *x\n  dependencies:\n", id="alias-inside-its-anchor"),
    ],
)
def test_alias_expansion_beyond_the_budget_is_refused(config, text):
    with pytest.raises(ValueError, match="^Configuration expands through aliases to more than"):
        brevanta.Ostrane(config(text))


def test_moderate_aliasing_still_loads(config):
    history = brevanta.Ostrane(config(aliased_terms(copies=100, names=100))).run(0)
    assert history[-1] == {"a": 1.0}


@pytest.mark.parametrize("depth", [1_000, 100_000])
def test_deeply_nested_documents_fail_cleanly(config, depth):
    text = "a:\n  kernel: " + "[" * depth + "]" * depth + "\n  dependencies:\n"
    with pytest.raises(RuntimeError, match=r"^yaml-cpp: error at line 2, column \d+: document nested too deeply"):
        brevanta.Ostrane(config(text))
