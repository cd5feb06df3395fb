"""Var- and R^2-sortability on cases checked by hand."""

import numpy as np
import pytest

from brevanta_tools.data.audit import audit, r2_coefficients, r2_sortability, sortability, var_sortability
from brevanta_tools.model.graph import Edge, TrueGraph

pytestmark = pytest.mark.tools


def graph(*edges, nodes="abc"):
    return TrueGraph(list(nodes), [Edge(*edge) for edge in edges])


CHAIN = graph(("a", "b", 0), ("b", "c", 1))
# a -> b -> c and a -> c: the pair (a, c) is joined by paths of lengths 1 and 2.
SHORTCUT = graph(("a", "b", 0), ("b", "c", 0), ("a", "c", 2))

SORTABILITY = [
    # (id, truth, criterion, lohse-wahl, reisach)
    ("increasing-chain", CHAIN, [1, 2, 3], 1.0, 1.0),
    ("decreasing-chain", CHAIN, [3, 2, 1], 0.0, 0.0),
    ("ties-count-half", CHAIN, [1, 1, 1], 0.5, 0.5),
    # Pairs (a, b) rising, (b, c) falling, (a, c) rising: 2 of 3; Reisach counts (a, c) twice, 3 of 4.
    ("path-lengths", SHORTCUT, [1, 3, 2], 2 / 3, 3 / 4),
    # A node's reads of itself are no pairs.
    ("self-lags-left-out", graph(("a", "a", 1), ("a", "b", 1), ("b", "b", 2)), [2, 1, 0], 0.0, 0.0),
    # A criterion without a value leaves its pairs out: only (a, b) is left.
    ("undefined-criterion", CHAIN, [1, 2, np.nan], 1.0, 1.0),
    ("no-pair", graph(), [1, 2, 3], None, None),
]


@pytest.mark.parametrize("truth, criterion, lohse_wahl, reisach", [case[1:] for case in SORTABILITY],
                         ids=[case[0] for case in SORTABILITY])
def test_sortability(truth, criterion, lohse_wahl, reisach):
    assert sortability(np.array(criterion, dtype=float), truth) == pytest.approx(lohse_wahl)
    assert sortability(np.array(criterion, dtype=float), truth, "reisach") == pytest.approx(reisach)


def test_pairs_on_a_cycle_are_left_out():
    # a and b read each other (at lag 1), so only (a, c) and (b, c) have an order: one rises, one falls.
    truth = graph(("a", "b", 1), ("b", "a", 1), ("b", "c", 0))
    assert sortability(np.array([1.0, 5.0, 3.0]), truth) == 0.5
    with pytest.raises(ValueError, match="the reisach definition needs an acyclic summary graph, but a is on a "
                                         "cycle; use lohse-wahl"):
        sortability(np.array([1.0, 5.0, 3.0]), truth, "reisach")


@pytest.mark.parametrize("call, message", [
    (lambda: sortability(np.zeros(2), CHAIN), r"the criterion has shape \(2,\), not one number for each of the 3"),
    (lambda: sortability(np.zeros(3), CHAIN, "cdt"), "unknown definition 'cdt'; one of lohse-wahl, reisach"),
    (lambda: var_sortability(np.zeros((5, 2)), CHAIN), r"the values have shape \(5, 2\), not rows x the truth's 3"),
], ids=["criterion-length", "definition", "values-shape"])
def test_bad_arguments(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.fixture
def chain_data():
    """a -> b -> c, each adding unit noise: variances 1, 2, 3, so variance sorts the chain."""
    rng = np.random.default_rng(1)
    noise = rng.standard_normal((20_000, 3))
    a = noise[:, 0]
    b = a + noise[:, 1]
    c = b + noise[:, 2]
    return np.column_stack([a, b, c]).astype(np.float32)


def test_variance_sorts_a_chain_until_it_is_rescaled(chain_data):
    truth = graph(("a", "b", 0), ("b", "c", 0))
    assert var_sortability(chain_data, truth) == 1.0
    assert var_sortability(chain_data * np.float32([100, 1, 0.01]), truth) == 0.0
    # R^2: a 1/2, b 3/4 (from a and c together), c 2/3, and no rescaling moves it.
    expected = r2_coefficients(chain_data)
    assert expected == pytest.approx([1 / 2, 3 / 4, 2 / 3], abs=0.01)
    assert r2_coefficients(chain_data * np.float32([100, 1, 0.01])) == pytest.approx(expected, abs=1e-4)


def test_r2_is_the_regression_on_all_other_columns():
    """R^2 equals 1 - 1 / diag(inverse correlation), the closed form of Reisach et al. 2023."""
    rng = np.random.default_rng(2)
    data = rng.standard_normal((500, 4)) @ rng.standard_normal((4, 4)) + 3.0
    closed = 1 - 1 / np.diag(np.linalg.inv(np.corrcoef(data.T)))
    assert r2_coefficients(data) == pytest.approx(closed, abs=1e-9)


def test_missing_and_constant_columns():
    rng = np.random.default_rng(3)
    data = rng.standard_normal((200, 3)).astype(np.float32)
    data[:, 2] = 4.0
    data[::3, 0] = np.nan
    r2 = r2_coefficients(data)
    assert np.isnan(r2[2]) and not np.isnan(r2[:2]).any()
    complete = data[~np.isnan(data).any(axis=1)]
    assert r2[:2] == pytest.approx(r2_coefficients(complete[:, :2]), abs=1e-9)
    assert np.isnan(r2_coefficients(data[:3])).all()
    # A constant column has a variance, 0, but no R^2.
    truth = graph(("c", "a", 0))
    assert var_sortability(data, truth) == 1.0
    assert r2_sortability(data, truth) is None


def test_audit_of_a_dataset(chain_data):
    truth = graph(("a", "b", 0), ("b", "c", 1))
    # R^2 rises from a to b and to c, and falls from b to c.
    assert audit(chain_data, truth) == {"var_sortability": 1.0, "r2_sortability": pytest.approx(2 / 3)}
