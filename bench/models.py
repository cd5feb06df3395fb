"""Benchmark models: the 100-node Poisson/linear model and one model per kernel type.

Every node has three lag-1 terms: its own previous value and two other nodes'
previous values. Coefficients are small so that the process stays stable:
Poisson predictors stay below about 2.5 (means below about 12, far from any
overflow of e^eta) and linear nodes are clamped to [-5, 5].

    python bench/models.py OUT_DIR     # writes every model as OUT_DIR/NAME.yaml

The same structure is available as Python data (`benchmark_model`), so the
numpy loop and the peers simulate exactly the model brevanta loads.
"""

from __future__ import annotations

import random
import sys
from dataclasses import dataclass, field
from pathlib import Path

NODES = 100
POISSON_LIMIT = 20  # caps each count at 19: the cap is limit - (empty product 1)
LINEAR_DOMAIN = [-2, -1, 0, 1, 2]
LINEAR_BOUNDS = (-5.0, 5.0)
LINEAR_NOISE = 0.1


@dataclass
class Node:
    name: str
    kind: str  # "poisson" or "linear"
    intercept: float
    # (parent name, coefficient) of the three lag-1 terms; the first is the node itself.
    terms: list[tuple[str, float]] = field(default_factory=list)


def _names(prefix: str, count: int) -> list[str]:
    return [f"{prefix}{i:02d}" for i in range(count)]


def benchmark_model(poisson: int = 50, linear: int = 50, seed: int = 4) -> list[Node]:
    """The benchmark's nodes, in name order: `poisson` count nodes, then `linear` clamped nodes."""
    rng = random.Random(seed)
    names = _names("c", poisson) + _names("l", linear)
    kinds = {name: ("poisson" if name.startswith("c") else "linear") for name in names}
    nodes = []
    for name in names:
        others = rng.sample([other for other in names if other != name], 2)
        if kinds[name] == "poisson":
            # log link: a count parent weighs 0.02-0.04 per unit, a linear one 0.05.
            terms = [(name, 0.04)]
            for other in others:
                scale = 0.03 if kinds[other] == "poisson" else 0.05
                terms.append((other, round(rng.choice([-1, 1]) * scale, 3)))
            nodes.append(Node(name, "poisson", 0.3, terms))
        else:
            terms = [(name, 0.5)]
            for other in others:
                scale = 0.05 if kinds[other] == "poisson" else 0.2
                terms.append((other, round(rng.choice([-1, 1]) * scale, 3)))
            nodes.append(Node(name, "linear", 0.0, terms))
    return nodes


def _terms_yaml(node: Node, indent: str) -> list[str]:
    lines = [f"{indent}terms:"]
    for position, (parent, coefficient) in enumerate(node.terms):
        intercept = f"intercept: {node.intercept}, " if position == 0 and node.intercept else ""
        lines.append(f"{indent}  - {{{intercept}value: {coefficient}, variables: {{1: [{parent}]}}}}")
    return lines


def _kernel_yaml(node: Node, indent: str) -> list[str]:
    if node.kind == "poisson":
        lines = [f"{indent}type: poisson", f"{indent}limit: {{value: {POISSON_LIMIT}}}"]
    else:
        lo, hi = LINEAR_BOUNDS
        lines = [
            f"{indent}type: linear",
            f"{indent}sample_domain: {LINEAR_DOMAIN}",
            f"{indent}noise: {LINEAR_NOISE}",
            f"{indent}lower_bound: {lo}",
            f"{indent}upper_bound: {hi}",
        ]
    return lines + _terms_yaml(node, indent)


def _node_yaml(name: str, kernel_lines: list[str], parents: list[str]) -> str:
    lines = [f"{name}:", "  kernel:", *kernel_lines, "  dependencies:"]
    if parents:
        lines.append(f"    1: [{', '.join(parents)}]")
    return "\n".join(lines) + "\n"


def model_yaml(nodes: list[Node]) -> str:
    return "".join(
        _node_yaml(node.name, _kernel_yaml(node, "    "), [parent for parent, _ in node.terms]) for node in nodes
    )


def kernel_type_yaml(kind: str, count: int = NODES) -> str:
    """`count` nodes of one kernel type, with the same lag-1 structure where the type has terms."""
    if kind == "poisson":
        return model_yaml(benchmark_model(poisson=count, linear=0))
    if kind == "linear":
        return model_yaml(benchmark_model(poisson=0, linear=count))
    names = _names("n", count)
    text = []
    if kind == "constant":
        for i, name in enumerate(names):
            text.append(_node_yaml(name, ["    type: constant", f"    value: {i % 7}"], []))
    elif kind == "uniform":
        for name in names:
            text.append(_node_yaml(name, ["    type: uniform", "    sample_domain: [0, 1, 2, 3]",
                                          "    probs: [4, 3, 2, 1]"], []))
    elif kind == "binomial":
        # logit link around p = 0.4, moved a little by the previous counts (0 .. 10).
        structure = benchmark_model(poisson=count, linear=0, seed=5)
        for node in structure:
            node.intercept = -0.9
            kernel = ["    type: binomial", "    dim: 10", *_terms_yaml(node, "    ")]
            text.append(_node_yaml(node.name, kernel, [parent for parent, _ in node.terms]))
    elif kind == "mixed":
        # half the draws follow a linear component, half a Poisson one, each with the
        # node's lag-1 terms; the mixed kernel's own noise picks from [0, 1, 2].
        structure = benchmark_model(poisson=count, linear=0, seed=6)
        for node in structure:
            linear = Node(node.name, "linear", 0.0, [(p, 0.2 if p == node.name else 0.05) for p, _ in node.terms])
            components = ["      - " + line.strip() if i == 0 else line
                          for i, line in enumerate(_kernel_yaml(linear, "        "))]
            components += ["      - " + line.strip() if i == 0 else line
                           for i, line in enumerate(_kernel_yaml(node, "        "))]
            kernel = ["    type: mixed", "    noise: 0.1", "    sample_domain: [0, 1, 2]",
                      "    mixed_probs: [0.5, 0.5]", "    kernels:", *components]
            text.append(_node_yaml(node.name, kernel, [parent for parent, _ in node.terms]))
    else:
        raise ValueError(f"unknown kernel type {kind!r}")
    return "".join(text)


KERNEL_TYPES = ["constant", "uniform", "linear", "poisson", "binomial", "mixed"]


def write_models(out_dir: Path) -> dict[str, Path]:
    """Writes every benchmark model; returns their paths by name."""
    out_dir.mkdir(parents=True, exist_ok=True)
    texts = {"model100": model_yaml(benchmark_model())}
    for kind in KERNEL_TYPES:
        texts[f"only_{kind}"] = kernel_type_yaml(kind)
    texts["one_constant"] = _node_yaml("x", ["    type: constant", "    value: 1"], [])
    texts["one_uniform"] = _node_yaml("x", ["    type: uniform", "    sample_domain: [0, 1]"], [])
    paths = {}
    for name, text in texts.items():
        path = out_dir / f"{name}.yaml"
        path.write_text(text)
        paths[name] = path
    return paths


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for name, path in write_models(Path(sys.argv[1])).items():
        print(f"{name}: {path}")
