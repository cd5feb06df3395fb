"""Continuous noise for generated models: a fine discretised law for an exogenous node.

The configuration language has no continuous noise, but a discrete law on many values comes as
close as one needs. A linear node that reads such a node at lag 0, in a term that scales it to
the standard deviation wanted, gets additive noise of that law. The node has one child and no
parents, so the tools leave it out of the data and the true graph over the observed nodes stays
what it was. Every noise node of a law is written alike: only its term says how large it is.

A Gaussian is a `binomial` node: a count of GAUSSIAN_TRIALS fair trials, centred and scaled by its
term, the law of de Moivre and Laplace on 257 values (excess kurtosis -1/128). Its section is a
few lines, where a weighted grid is hundreds of numbers: in a model of 10,000 nodes, half of them
linear, a grid for each would make the text seven times as long and the model as slow to load.

The other laws are a `uniform` kernel with many values and their weights (`sample_domain` and
`probs`).

The law is discretised on evenly spaced values over its range: the support for `uniform`, and
six standard deviations either side of 0 for the others, where a Gaussian keeps all but 2e-9 of
its mass, a Laplace law all but 2e-4, and a Student-t law with 5 degrees of freedom all but 6e-4.
Each value's weight is the law's density there. The values are then scaled so that the discrete
law has mean 0 and exactly the standard deviation asked for.

The module's warm-up picks every value with equal chance, ignoring the weights; the noise node is
read at lag 0 only, so no main step reads a warm-up pick of it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import NotRequired, TypedDict

import numpy as np

__all__ = ["DEFAULT_DOF", "DEFAULT_VALUES", "GAUSSIAN_TRIALS", "LAWS", "DiscreteLaw", "NoiseTerm", "discretised_law",
           "noise_section", "noise_term"]

LAWS = ("gaussian", "laplace", "student-t", "uniform")
DEFAULT_VALUES = 201
GAUSSIAN_TRIALS = 256  # a fair binomial count of sd 8
# Student-t's degrees of freedom: 5 keeps a finite fourth moment, heavy tails nonetheless, and a
# robust scale (IQR / 1.349) within 20 % of the standard deviation (0.84 of it).
DEFAULT_DOF = 5.0
RANGE_SDS = 6.0
SIGNIFICANT_DIGITS = 6  # of each value and weight as written: far finer than the law's own resolution


@dataclass(frozen=True)
class DiscreteLaw:
    """A law on finitely many `values`, each with its weight in `probs` (summing to 1)."""

    values: np.ndarray
    probs: np.ndarray

    @property
    def mean(self) -> float:
        """The law's mean."""
        return float(np.dot(self.values, self.probs))

    @property
    def sd(self) -> float:
        """The law's standard deviation."""
        return math.sqrt(float(np.dot((self.values - self.mean) ** 2, self.probs)))


def discretised_law(law: str, sd: float, *, values: int = DEFAULT_VALUES, dof: float = DEFAULT_DOF) -> DiscreteLaw:
    """A symmetric law around 0 on `values` evenly spaced values, scaled to standard deviation `sd`.

    Parameters
    ----------
    law
        One of LAWS: ``gaussian``, ``laplace``, ``student-t`` or ``uniform``.
    sd
        The standard deviation of the discrete law, above 0.
    values
        How many values, at least 2.
    dof
        The degrees of freedom of ``student-t``, above 2 (a finite variance); ignored otherwise.

    Returns
    -------
    DiscreteLaw
        The values and weights, rounded to 6 significant digits as a configuration holds them.

    Raises
    ------
    ValueError
        For an unknown law or a parameter out of range, naming it.
    """
    if law not in LAWS:
        raise ValueError(f"noise law {law!r} is not one of {', '.join(LAWS)}")
    if not math.isfinite(sd) or sd <= 0:
        raise ValueError(f"noise sd {sd!r} is not a number above 0")
    if isinstance(values, bool) or not isinstance(values, int) or values < 2:
        raise ValueError(f"noise values {values!r} is not an integer of 2 or more")
    if law == "student-t" and (not math.isfinite(dof) or dof <= 2):
        raise ValueError(f"student-t dof {dof!r} is not a number above 2 (the variance is finite only then)")
    # In units of the law's standard deviation.
    half_width = math.sqrt(3.0) if law == "uniform" else RANGE_SDS
    grid = np.linspace(-half_width, half_width, values)
    weights = _density(law, grid, dof)
    weights /= weights.sum()
    spread = math.sqrt(float(np.dot(grid**2, weights)))
    return DiscreteLaw(_rounded(grid * (sd / spread)), _rounded(weights))


def _density(law: str, x: np.ndarray, dof: float) -> np.ndarray:
    """The density of the law with standard deviation 1 at x, up to a constant factor."""
    if law == "gaussian":
        return np.exp(-(x**2) / 2)
    if law == "laplace":
        return np.exp(-math.sqrt(2.0) * np.abs(x))
    if law == "student-t":
        # Student-t with dof degrees of freedom has variance dof / (dof - 2): x is t scaled to 1.
        t_squared = x**2 * dof / (dof - 2)
        return np.power(1 + t_squared / dof, -(dof + 1) / 2)
    return np.ones_like(x)


def _rounded(array: np.ndarray) -> np.ndarray:
    return np.array([_significant(value, SIGNIFICANT_DIGITS) for value in array.tolist()])


def noise_section(law: str, *, values: int = DEFAULT_VALUES, dof: float = DEFAULT_DOF) -> dict[str, object]:
    """The node section of an exogenous noise node of the law, as plain data, with no parents:
    for ``gaussian`` a `binomial` count of GAUSSIAN_TRIALS fair trials, for the other laws a
    `uniform` kernel over the law discretised with mean 0 and standard deviation 1 (see
    discretised_law for the parameters). noise_term scales it.

    Returns
    -------
    dict
        ``{"kernel": {"type": "binomial", "dim": 256, "terms": [{"intercept": 0}]}, "dependencies": {}}``
        or ``{"kernel": {"type": "uniform", "sample_domain": [...], "probs": [...]}, "dependencies": {}}``.
    """
    if law == "gaussian":
        return {"kernel": {"type": "binomial", "dim": GAUSSIAN_TRIALS, "terms": [{"intercept": 0}]},
                "dependencies": {}}
    discrete = discretised_law(law, 1.0, values=values, dof=dof)
    return {
        "kernel": {"type": "uniform", "sample_domain": discrete.values.tolist(), "probs": discrete.probs.tolist()},
        "dependencies": {},
    }


class NoiseTerm(TypedDict):
    """A term of a linear kernel, as the configuration writes it: intercept + value x the noise node."""

    intercept: NotRequired[float]
    value: float
    variables: dict[int, list[str]]


def noise_term(name: str, law: str, sd: float) -> NoiseTerm:
    """The term that adds the noise node `name` of `law` (as noise_section writes it) to a linear
    node's predictor with mean 0 and standard deviation `sd`, to 3 significant digits; the node's
    dependency row lists `name` at lag 0 as well, so that the noise is drawn first."""
    if law not in LAWS:
        raise ValueError(f"noise law {law!r} is not one of {', '.join(LAWS)}")
    if not math.isfinite(sd) or sd <= 0:
        raise ValueError(f"noise sd {sd!r} is not a number above 0")
    if law != "gaussian":
        return {"value": _significant(sd, 3), "variables": {0: [name]}}
    # The count's sd is sqrt(trials) / 2; its mean, trials / 2, is taken off in the same term.
    scale = _significant(sd / (math.sqrt(GAUSSIAN_TRIALS) / 2), 3)
    return {"intercept": _significant(-scale * GAUSSIAN_TRIALS / 2, 6), "value": scale, "variables": {0: [name]}}


def _significant(value: float, digits: int) -> float:
    return float(f"{value:.{digits}g}")
