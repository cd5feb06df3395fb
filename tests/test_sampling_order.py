"""The same-step order on random graphs, against the pass-by-pass walk it must reproduce.

The order decides which entries of an interrupted time step stay, so it is part of
what callers see: it must stay exactly that of the original walk, kept here as the oracle.
"""

import random
import string

import pytest

import brevanta


def oracle_order(rows):
    """The original walk: nodes without same-step parents in name order, then passes
    over the pending list in which a placed node's successor moves into its position
    and waits for the next pass. Returns (order, unplaced nodes of a cycle)."""
    names = sorted(rows, key=str.encode)
    parents = {name: [p for p in rows[name] if p in rows] for name in names}
    order = [name for name in names if not parents[name]]
    pending = [name for name in names if parents[name]]
    while pending:
        before = len(pending)
        position = 0
        while position < len(pending):
            node = pending[position]
            if not any(parent in pending for parent in parents[node]):
                order.append(node)
                del pending[position]
            # Also after a deletion: the node that moved up into this place waits
            # for the next pass. Deliberate, and part of the order callers see.
            position += 1
        if len(pending) == before:
            return order, pending
    return order, []


def yaml_text(rows, kernels):
    text = ""
    for name, parents in rows.items():
        row = "{0: [" + ", ".join(parents) + "]}" if parents else ""
        text += f"{name}:\n  kernel: {kernels.get(name, '{type: constant, value: 2}')}\n  dependencies: {row}\n"
    return text


def observed_order(config, rows):
    """The order the module samples in. One load per node x: x sums a term per other node
    y, worth 2**i * 2 when y (a constant 2) was drawn earlier in the step and 2**i when it
    was not (a factor without a value is left out), so x's value spells out its predecessors."""
    names = list(rows)
    predecessors = {}
    for x in names:
        others = [y for y in names if y != x]
        terms = ", ".join(f"{{value: {2**i}, variables: {{0: [{y}]}}}}" for i, y in enumerate(others))
        probe = f"{{type: linear, sample_domain: [0], lower_bound: 0, upper_bound: 1.0e9, terms: [{terms}]}}"
        value = brevanta.Ostrane(config(yaml_text(rows, {x: probe}))).run(0)[-1][x]
        mask = int(value) - (2 ** len(others) - 1)
        predecessors[x] = {y for i, y in enumerate(others) if mask >> i & 1}
    order = sorted(names, key=lambda name: len(predecessors[name]))
    assert all(predecessors[name] == set(order[:k]) for k, name in enumerate(order))
    return order


def random_graph(rng, cyclic):
    """Random names (so that name order and dependency order disagree), lag-0 parents drawn
    from earlier nodes of a random topological order, with repeats and names that are no node."""
    count = rng.randint(2, 8)
    names = rng.sample(sorted({"".join(rng.choices(string.ascii_letters, k=rng.randint(1, 3))) for _ in range(40)}), count)
    rows = {}
    for k, name in enumerate(names):
        parents = [p for p in names[:k] if rng.random() < 0.45]
        if parents and rng.random() < 0.2:
            parents.append(rng.choice(parents))
        if rng.random() < 0.2:
            parents.append("ghost")
        rows[name] = parents
    if cyclic:
        k = rng.randrange(count)
        j = rng.randrange(k, count)
        rows[names[k]].append(names[j])
        rows[names[j]].append(names[k])
    rng.shuffle(names)  # file order is not name order either
    return {name: rows[name] for name in names}


@pytest.mark.parametrize("seed", range(40))
def test_order_matches_the_original_walk(config, seed):
    rows = random_graph(random.Random(seed), cyclic=False)
    expected, unplaced = oracle_order(rows)
    assert unplaced == []
    assert observed_order(config, rows) == expected


@pytest.mark.parametrize("seed", range(15))
def test_cycle_reports_the_nodes_the_original_walk_leaves(config, seed):
    rows = random_graph(random.Random(1000 + seed), cyclic=True)
    _, unplaced = oracle_order(rows)
    with pytest.raises(ValueError) as raised:
        brevanta.Ostrane(config(yaml_text(rows, {})))
    assert str(raised.value) == "Same-step dependencies form a cycle; nodes left unplaced: " + ", ".join(unplaced)

