"""run(steps): six warm-up steps, steps + 1 main steps, the whole history returned."""

import pytest

import brevanta

# Warm-up steps pick from the sample domain [5, 7]; main steps yield 1.
MARKED = """\
m:
  kernel:
    type: linear
    sample_domain: [5, 7]
    lower_bound: 0
    upper_bound: 10
    terms: [{intercept: 1}]
  dependencies:
"""

REALLOCATED = "Graph vector reallocated. Previous capacity: 1000000, New capacity: 2000000\n"


def phases(history):
    """'w' for a map of warm-up picks, 'm' for a main step."""
    return "".join("w" if step["m"] in (5.0, 7.0) else "m" if step["m"] == 1.0 else "?" for step in history)


def test_calls_append_warm_up_then_main_steps(config):
    sim = brevanta.Ostrane(config(MARKED))
    first = sim.run(3)
    assert phases(first) == "w" * 6 + "m" * 4
    second = sim.run(0)
    assert phases(second) == phases(first) + "w" * 6 + "m"
    assert second[:10] == first
    third = sim.run(-1)
    assert phases(third) == phases(second) + "w" * 6
    assert third[:17] == second
    # Warm-up picks are uniform over the domain: both values show up.
    assert {step["m"] for step in sim.run(-(2**31))} == {1.0, 5.0, 7.0}


def test_without_nodes_the_clock_still_moves(config):
    sim = brevanta.Ostrane(config(""))
    # The clock would pass 2147483647: refused before anything moves.
    with pytest.raises(OverflowError):
        sim.run(2**31 - 1)
    assert sim.run(2**31 - 8) == []  # 6 + 2147483641 steps: the clock is now at 2147483647
    for steps in (-1, -(2**31), 0):
        with pytest.raises(OverflowError):
            sim.run(steps)


def test_refused_run_appends_nothing(config):
    sim = brevanta.Ostrane(config(MARKED))
    with pytest.raises(OverflowError, match="2147483647"):
        sim.run(2**31 - 1)
    assert phases(sim.run(0)) == "w" * 6 + "m"


def test_failed_run_keeps_what_it_appended(config):
    # b looks back seven steps through an indicator: its first main step of the
    # first call finds no value and fails, after a was sampled at that step.
    sim = brevanta.Ostrane(
        config(
            MARKED.replace("m:", "a:")
            + "b:\n  kernel:\n    type: linear\n    sample_domain: [9]\n    lower_bound: 0\n    upper_bound: 10\n"
            "    terms: [{intercept: 3, indicators: [{variable: {7: b}, type: equal_to, threshold: 9}]}]\n"
            "  dependencies:\n"
        )
    )
    with pytest.raises(IndexError, match="^unordered_map::at: key not found$"):
        sim.run(5)
    history = sim.run(0)
    # The failed call left time step 6 with a's main value; the next warm-up
    # starts at that same step and its later entries win.
    assert len(history) == 13
    assert all(step["a"] in (5.0, 7.0) and step["b"] == 9.0 for step in history[:12])
    assert history[12] == {"a": 1.0, "b": 3.0}


def test_growth_in_a_main_step_is_reported_once_and_the_run_goes_on(config, capfd):
    sim = brevanta.Ostrane(config("k: {kernel: {type: constant, value: 0.5}, dependencies: }\n"))
    history = sim.run(1000000)
    assert capfd.readouterr() == (REALLOCATED, "")
    assert len(history) == 1000007
    assert history[0] == history[-1] == {"k": 0.5}
    assert len(sim.run(-1)) == 1000013
    assert capfd.readouterr() == ("", "")


def test_growth_at_the_exact_capacity_and_during_warm_up(config, capfd):
    sim = brevanta.Ostrane(config(MARKED))
    assert len(sim.run(999993)) == 1000000  # fills the reserved room exactly
    assert capfd.readouterr().out == ""
    history = sim.run(0)  # the first warm-up entry grows the vector
    assert capfd.readouterr().out == REALLOCATED
    assert phases(history[-7:]) == "w" * 6 + "m"


def test_lookups_across_growth_find_the_moved_entries(config, capfd):
    # w copies c's value of the step before: right after the growth it reads an
    # entry appended before it.
    sim = brevanta.Ostrane(
        config(
            "c: {kernel: {type: constant, value: 0.5}, dependencies: }\n"
            "w:\n  kernel:\n    type: linear\n    sample_domain: [0]\n    lower_bound: 0\n    upper_bound: 1\n"
            "    terms: [{value: 1, variables: {1: [c]}}]\n  dependencies: {1: [c]}\n"
        )
    )
    history = sim.run(499996)  # 1,000,006 entries
    assert capfd.readouterr().out == REALLOCATED
    assert len(history) == 500003
    assert all(step == {"c": 0.5, "w": 0.0} for step in history[:6])
    assert all(step == {"c": 0.5, "w": 0.5} for step in history[6:])
