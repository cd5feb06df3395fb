"""Loading a configuration: node sections, dependency rows, sampling order, failures."""

import re

import pytest

import brevanta

CONSTANT = "{type: constant, value: 1}"


def node(name, value=1, dependencies=""):
    return f"{name}: {{kernel: {{type: constant, value: {value}}}, dependencies: {dependencies}}}\n"


def report(sim, capfd, name):
    """The dependency row of `name` as printed. An empty row is printed without a
    flush, so a not-found line (which flushes) follows it and is cut off again."""
    sim.print_dependencies(name)
    sim.print_dependencies("\n")
    out = capfd.readouterr().out
    tail = "Key \n not found in dependencies.\n"
    assert out.endswith(tail)
    return out[: -len(tail)]


@pytest.mark.parametrize(
    "text",
    ["", "~\n", "null\n", "3\n", "hello\n", "[]\n", "{}\n", "---\n...\n", "# nothing but a comment\n"],
    ids=["empty", "tilde", "null", "int", "string", "empty-sequence", "empty-mapping", "document-markers",
         "comment"],
)
@pytest.mark.loader_tolerates("a root that is no mapping")
def test_roots_without_entries_give_no_nodes(config, capfd, text):
    sim = brevanta.Ostrane(config(text))
    assert sim.run(3) == []
    sim.print_dependencies("null")
    assert capfd.readouterr().out == "Key null not found in dependencies.\n"


def test_node_names_are_the_keys_text(config):
    text = "".join(
        f"{key}: {{kernel: {{type: constant, value: {i}}}, dependencies: }}\n"
        for i, key in enumerate(["~", "007", "0x1", "true", "''", "'a b'"])
    )
    assert brevanta.Ostrane(config(text)).run(0)[-1] == {
        "": 4.0, "007": 1.0, "0x1": 2.0, "a b": 5.0, "null": 0.0, "true": 3.0
    }


@pytest.mark.loader_tolerates("a null parent name")
def test_parents_are_names_and_need_not_be_nodes(config, capfd):
    sim = brevanta.Ostrane(config(node("a", dependencies="{1: [~, 3, a, ghost, a], 2: []}")))
    assert list(sim.run(0)[-1]) == ["a"]
    assert report(sim, capfd, "a") == "Dependencies for a:\n  Time step 1: null 3 a ghost a \n  Time step 2: \n"


@pytest.mark.loader_tolerates("an unknown key")
def test_repeated_name_updates_the_same_entries(config, capfd):
    text = (
        node("a", 1, "{-2: [p], 0: [q], 1: [r]}")
        + node("b", 5)
        + "a:\n  kernel: {type: constant, value: 2}\n  dependencies: {1: [s], 3: [t]}\n  extra: ignored\n"
    )
    sim = brevanta.Ostrane(config(text))
    assert sim.run(0)[-1] == {"a": 2.0, "b": 5.0}
    assert report(sim, capfd, "a") == (
        "Dependencies for a:\n  Time step -2: p \n  Time step 0: q \n  Time step 1: s \n  Time step 3: t \n"
    )


@pytest.mark.parametrize("row", ["", "~", "{}", "[]", "b", "3"], ids=["none", "null", "{}", "[]", "name", "int"])
@pytest.mark.loader_tolerates("scalar rows")
def test_repeated_name_with_empty_row_empties_it(config, capfd, row):
    sim = brevanta.Ostrane(config(node("a", 1, "{0: [b], 1: [a]}") + node("b") + node("a", 1, row)))
    assert report(sim, capfd, "a") == "Dependencies for a:\n"


def test_lag_forms(config, capfd):
    row = "{0x1: [x], 01: [y], 010: [octal], 0x10: [hex], +2: [plus], -1: [minus], -2147483648: [low]}"
    sim = brevanta.Ostrane(config(node("a", dependencies=row)))
    assert report(sim, capfd, "a") == (
        "Dependencies for a:\n"
        "  Time step -2147483648: low \n"
        "  Time step -1: minus \n"
        "  Time step 1: y \n"  # 0x1 and 01 are the same lag: the later list wins
        "  Time step 2: plus \n"
        "  Time step 8: octal \n"
        "  Time step 16: hex \n"
    )


# A linear node that multiplies its `base` by the values of `reads` at lag 0.
# A read finds a value only when that node was sampled earlier in the same time
# step (a factor without a value is left out), so the main-step values reveal
# the sampling order.
def probe(name, base, reads, dependencies=""):
    return (
        f"{name}:\n  kernel:\n    type: linear\n    sample_domain: [0]\n    lower_bound: 0\n"
        f"    upper_bound: 1000000\n    terms: [{{value: {base}, variables: {{0: [{', '.join(reads)}]}}}}]\n"
        f"  dependencies: {dependencies}\n"
    )


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(
            probe("c", 5, ["a", "b"]) + probe("a", 2, ["b", "c"]) + probe("b", 3, ["a", "c"]),
            {"a": 2, "b": 6, "c": 60},
            id="no-dependencies-name-order",
        ),
        pytest.param(
            probe("X", 5, ["Y", "Z"], "{0: [Y]}") + probe("Y", 3, ["X", "Z"], "{0: [Z]}") + probe("Z", 2, ["X", "Y"]),
            {"Z": 2, "Y": 6, "X": 60},
            id="chain-Z-Y-X",
        ),
        pytest.param(
            # Initial placement gives R and leaves [S, T, U] pending. The first
            # pass places S at position 0; T moves up into it, so position 1 now
            # holds U, which is placed too. T waits for the second pass.
            probe("R", 2, []) + probe("S", 3, ["R", "T", "U"], "{0: [R]}")
            + probe("T", 5, ["R", "S", "U"], "{0: [R]}") + probe("U", 7, ["R", "S", "T"], "{0: [R]}"),
            {"R": 2, "S": 6, "U": 84, "T": 5040},
            id="R-S-U-T",
        ),
        pytest.param(
            # Lags other than 0 and names that are no node do not order anything.
            probe("a", 2, ["b"], "{1: [b], -1: [b], 0: [ghost]}") + probe("b", 3, ["a"], "{2: [a], 0: [A]}"),
            {"a": 2, "b": 6},
            id="other-lags-and-unknown-names",
        ),
        pytest.param(
            probe("b", 3, ["a"], "{0: [a]}") + probe("a", 2, ["b"], "{0: [b]}") + probe("a", 2, ["b"], "{0: []}"),
            {"a": 2, "b": 6},
            id="lag-0-list-replaced-by-repeated-name",
        ),
    ],
)
def test_sampling_order(config, text, expected):
    history = brevanta.Ostrane(config(text)).run(1)
    assert history[-2] == history[-1] == expected


@pytest.mark.parametrize(
    "row", ["", "~", "{}", "[]", "b", "0", "'0: [b]'"], ids=["none", "null", "{}", "[]", "name", "int", "string"]
)
@pytest.mark.loader_tolerates("scalar rows")
def test_rows_without_entries_are_empty(config, capfd, row):
    # a reads b at lag 0 but does not list it: a's row must stay empty for a to
    # be placed first, before b, which lists a under lag 0.
    sim = brevanta.Ostrane(config(probe("b", 3, ["a"], "{0: [a]}") + probe("a", 2, ["b"], row)))
    assert sim.run(0)[-1] == {"a": 2, "b": 6}
    assert report(sim, capfd, "a") == "Dependencies for a:\n"


@pytest.mark.parametrize(
    "rows, unplaced",
    [
        ({"a": "{0: [a]}"}, "a"),
        ({"a": "{0: [b]}", "b": "{0: [a]}"}, "a, b"),
        ({"a": "{0: [b]}", "b": "{0: [a], 1: [c]}", "c": "{0: [x]}"}, "a, b"),
        ({"a": "{0: [b]}", "b": "{0: [c]}", "c": "{0: [a]}", "d": "{0: [c]}", "e": "{}"}, "a, b, c, d"),
    ],
    ids=["self", "pair", "pair-and-free-node", "ring-and-dependent"],
)
def test_same_step_cycle_is_refused(config, rows, unplaced):
    text = "".join(node(name, dependencies=row) for name, row in rows.items())
    with pytest.raises(ValueError) as raised:
        brevanta.Ostrane(config(text))
    assert str(raised.value) == "Same-step dependencies form a cycle; nodes left unplaced: " + unplaced


def test_self_dependency_at_lag_1_is_no_cycle(config, capfd):
    sim = brevanta.Ostrane(config(node("rain", 0.5, "{1: [rain]}")))
    assert sim.run(0)[-1] == {"rain": 0.5}


INVALID_MIX = "invalid node; this may result from using a map iterator as a sequence iterator, or vice-versa"


def at(line, column, message):
    return f"yaml-cpp: error at line {line}, column {column}: {message}"


LOADER_FAILURES = [
    # (id, YAML text, exception, exact message)
    ("unreadable-yaml", "a: [1,\n", RuntimeError, at(2, 1, "end of sequence flow not found")),
    ("root-sequence", "- a\n- b\n", RuntimeError, INVALID_MIX),
    ("name-mapping", "? {x: 1}\n: {kernel: {type: constant, value: 1}, dependencies: }\n", RuntimeError,
     at(1, 3, "bad conversion")),
    ("name-sequence", "ok: {kernel: {type: constant, value: 1}, dependencies: }\n? [x]\n: {}\n", RuntimeError,
     at(2, 3, "bad conversion")),
    ("section-scalar", "a: 3\n", RuntimeError, at(1, 4, 'operator[] call on a scalar (key: "kernel")')),
    ("section-null", "a:\n", RuntimeError, INVALID_MIX),
    ("section-sequence", "a: [kernel, dependencies]\n", RuntimeError, INVALID_MIX),
    ("no-kernel", "a: {dependencies: }\n", RuntimeError, INVALID_MIX),
    ("no-dependencies", f"a: {{kernel: {CONSTANT}}}\n", RuntimeError,
     'invalid node; first invalid key: "dependencies"'),
    ("dependencies-sequence", f"a: {{kernel: {CONSTANT}, dependencies: [1]}}\n", RuntimeError, INVALID_MIX),
    ("lag-fraction", f"a:\n  kernel: {CONSTANT}\n  dependencies:\n    1.5: [x]\n", RuntimeError,
     at(4, 5, "bad conversion")),
    ("lag-too-large", f"a:\n  kernel: {CONSTANT}\n  dependencies:\n    2147483648: [x]\n", RuntimeError,
     at(4, 5, "bad conversion")),
    ("lag-word", f"a:\n  kernel: {CONSTANT}\n  dependencies:\n    1: [x]\n    one: [x]\n", RuntimeError,
     at(5, 5, "bad conversion")),
    ("lag-before-parents", f"a:\n  kernel: {CONSTANT}\n  dependencies:\n    one: x\n", RuntimeError,
     at(4, 5, "bad conversion")),
    ("parents-scalar", f"a:\n  kernel: {CONSTANT}\n  dependencies:\n    1: x\n", RuntimeError,
     at(4, 8, "bad conversion")),
    ("parents-null", f"a:\n  kernel: {CONSTANT}\n  dependencies:\n    1: ~\n    2: [x]\n", RuntimeError,
     at(4, 8, "bad conversion")),
    ("parents-mapping", f"a:\n  kernel: {CONSTANT}\n  dependencies:\n    1: {{x: y}}\n", RuntimeError,
     at(4, 8, "bad conversion")),
    ("parent-mapping", f"a:\n  kernel: {CONSTANT}\n  dependencies:\n    1: [x, {{y: z}}]\n", RuntimeError,
     at(4, 12, "bad conversion")),
    ("parent-sequence", f"a:\n  kernel: {CONSTANT}\n  dependencies:\n    1: [[y]]\n", RuntimeError,
     at(4, 9, "bad conversion")),
    ("kernel-scalar", "a:\n  kernel: constant\n  dependencies:\n", RuntimeError,
     at(2, 11, 'operator[] call on a scalar (key: "type")')),
    ("kernel-without-type", "a:\n  kernel: {value: 1}\n  dependencies:\n", RuntimeError, "bad conversion"),
    ("kernel-null", "a:\n  kernel:\n  dependencies:\n", RuntimeError, "bad conversion"),
    ("kernel-sequence", "a:\n  kernel: [constant]\n  dependencies:\n", RuntimeError, "bad conversion"),
    ("type-mapping", "a:\n  kernel: {type: {constant: 1}}\n  dependencies:\n", RuntimeError,
     at(2, 18, "bad conversion")),
    ("type-sequence", "a:\n  kernel: {type: [constant]}\n  dependencies:\n", RuntimeError,
     at(2, 18, "bad conversion")),
    ("type-null", "a:\n  kernel: {type: , value: 1}\n  dependencies:\n", ValueError, "Kernel type not supported: null"),
    ("type-capitalised", "a:\n  kernel: {type: Constant, value: 1}\n  dependencies:\n", ValueError,
     "Kernel type not supported: Constant"),
    ("type-padded", "a:\n  kernel: {type: 'constant ', value: 1}\n  dependencies:\n", ValueError,
     "Kernel type not supported: constant "),
    ("type-unknown", "a:\n  kernel: {type: normal}\n  dependencies:\n", ValueError, "Kernel type not supported: normal"),
    ("kernel-own-key", "a:\n  kernel: {type: uniform}\n  dependencies:\n", ValueError,
     "UniformKernel must contain 'sample_domain'"),
    ("empty-sample-domain", "a:\n  kernel: {type: uniform, sample_domain: []}\n  dependencies:\n", RuntimeError,
     "sample_domain is not set for uniform kernel"),
]


@pytest.mark.parametrize(
    "text, error, message", [case[1:] for case in LOADER_FAILURES], ids=[case[0] for case in LOADER_FAILURES]
)
def test_loader_failures(config, text, error, message):
    with pytest.raises(error) as raised:
        brevanta.Ostrane(config(text))
    assert type(raised.value) is error
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "text, message",
    [
        pytest.param(
            "b:\n  kernel: {type: bogus}\n  dependencies: {1: [b]}\n" + "a: {kernel: 1, dependencies: }\n",
            at(4, 13, 'operator[] call on a scalar (key: "type")'),
            id="kernels-in-name-order",
        ),
        pytest.param(
            "b: {kernel: {type: bogus}}\n" + "a: 3\n",
            'invalid node; first invalid key: "dependencies"',
            id="sections-in-document-order",
        ),
        pytest.param(
            "a: {kernel: {type: bogus}, dependencies: {0: [a]}}\n" + "b: {kernel: {type: constant}}\n",
            'invalid node; first invalid key: "dependencies"',
            id="file-before-cycle-and-kernels",
        ),
        pytest.param(
            "a: {kernel: {type: bogus}, dependencies: {0: [a]}}\n",
            "Same-step dependencies form a cycle; nodes left unplaced: a",
            id="cycle-before-kernels",
        ),
        pytest.param(
            "a: {kernel: {type: uniform, sample_domain: []}, dependencies: }\n" + "b: {kernel: {type: bogus}, dependencies: }\n",
            "sample_domain is not set for uniform kernel",
            id="domain-check-right-after-its-kernel",
        ),
    ],
)
def test_first_failure_wins(config, text, message):
    with pytest.raises((RuntimeError, ValueError), match="^" + re.escape(message) + "$"):
        brevanta.Ostrane(config(text))
