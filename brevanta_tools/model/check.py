"""brevanta-check: reports, with their lines, the mistakes in configuration files that the
module's loader accepts silently, then the loader's own error, if any.

Usage: brevanta-check [--strict] FILE...   or   brevanta-check --graph FILE   (FILE `-`: standard input)
       brevanta-check --graph FILE [--hide NODE,...] [--tau-max T] [--truth admg|dmag|dpag] [--array]

With --hide, --tau-max or --truth, --graph prints the truth over the observed nodes for a window
of T + 1 steps (default T: the largest lag, at least 1): the time-series DMAG by default, its
DPAG, or the latent projection (brevanta_tools.model.hidden), as graph JSON with a mark on each edge
or, with --array, as tigramite's string array {"var_names": [...], "graph": [[[...]]]}. The
nodes the file's header names hidden (`# hidden: x, y`) are hidden with those of --hide. Without
a hidden node the DMAG is the true graph.
Exit status: 0 clean, 1 problems found, 2 a file could not be read or wrong usage.
"""

import argparse
import functools
import json
import os
import re
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from jsonschema import ValidationError
from ruamel.yaml.nodes import MappingNode, Node, SequenceNode

from brevanta_tools import cli
from brevanta_tools.model import schema as schemas
from brevanta_tools.model.config import (
    ConfigError, NodeSection, collector_paused, compose, decode, entries, expansion_limit, get, is_null, items,
    line_of, loader_int, node_sections, read_input, text_of, to_data,
)
from brevanta_tools.model.graph import ConfigNode, TrueGraph, graph_from_text, kernel_reads, model_nodes
from brevanta_tools.model.hidden import (
    HiddenError, confounders, hidden_of_text, observed_truth, parse_hide, without_noise,
)
from brevanta_tools.simulation import WARM_UP_STEPS, simulate

__all__ = ["Problem", "build_parser", "check_data", "check_file", "check_text", "main", "schema", "validate_text"]

# How the loader names a configuration given as text in its messages.
TEXT_NAME = "Configuration text"
YAML_CPP_MARK = re.compile(r"^yaml-cpp: error at line (\d+), column \d+: ")
# How standard input (FILE `-`) is named in messages.
STDIN_NAME = "<stdin>"
# The truths over the observed nodes that --graph prints; the DMAG is the default, being what
# the model implies over them (the DPAG is only what can be learned of it).
TRUTH_KINDS = ("dmag", "dpag", "admg")
DEFAULT_KIND = "dmag"


@dataclass(frozen=True, order=True)
class Problem:
    """One finding: `line` counts from 1; a warning fails the check only when strict."""

    line: int
    message: str
    warning: bool = False

    def format(self, source: str) -> str:
        """The problem as the command prints it: ``SOURCE:LINE: [warning: ]message``."""
        return f"{source}:{self.line}: {'warning: ' if self.warning else ''}{self.message}"


def schema() -> dict[str, Any]:
    """The configuration schema (JSON Schema draft 2020-12)."""
    return schemas.load(schemas.CONFIGURATION)


def where(path: Sequence[str | int]) -> str:
    """`node 'a': kernel.terms[0].value` for the path ['a', 'kernel', 'terms', 0, 'value']."""
    if not path:
        return "the file"
    keys = "".join(f"[{part}]" if isinstance(part, int) else f".{part}" for part in path[1:]).lstrip(".")
    return f"node '{path[0]}'" + (f": {keys}" if keys else "")


def schema_problems(root: Node | None, sections: list[NodeSection], data: object) -> list[Problem]:
    """Where a document breaks the schema, each at the line of the offending key or value.
    `data` holds each section's plain data (for a root that is no mapping, the root's).
    Each node section is validated by itself, so that a name written twice is checked twice."""
    if root is not None and not isinstance(root, MappingNode) and not is_null(root):
        return [Problem(line_of(root), f"the file must be a mapping from node name to node section, "
                                       f"found {schemas.kind(data)}")]
    problems = []
    valid: dict[object, bool] = {}
    for section, section_data in zip(sections, data if isinstance(data, list) else []):
        document = {section.name: section_data}
        # Sections of one shape pass or fail together: each shape is validated once.
        shape = _shape(section_data)
        if valid.get(shape) is True:
            continue
        errors = list(schemas.validator(schemas.CONFIGURATION).iter_errors(document))
        if shape is not None:
            valid[shape] = not errors
        for error in errors:
            problems += _schema_error_problems(error, section)
    return problems


@dataclass(frozen=True)
class ShapeRules:
    """What the schema can tell apart in values: the strings it names (enum, const), the
    patterns strings are matched against, and the numbers that numbers are compared with."""

    strings: frozenset[str]
    patterns: tuple[re.Pattern[str], ...]
    numbers: tuple[float, ...]


# Keywords whose verdict a value's shape cannot keep (lengths, formats, equality of items).
SHAPELESS_KEYWORDS = {"minLength", "maxLength", "format", "multipleOf", "uniqueItems", "contentEncoding",
                      "contentMediaType", "contentSchema", "dependentSchemas", "patternProperties"}
SCHEMA_MAPS = {"properties", "$defs", "definitions"}
SCHEMA_PARTS = {"items", "prefixItems", "allOf", "anyOf", "oneOf", "not", "if", "then", "else", "contains",
                "additionalProperties", "propertyNames", "unevaluatedProperties", "unevaluatedItems"}
NUMBER_BOUNDS = {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}
NAMELESS_ROOT_KEYWORDS = {"$schema", "$id", "title", "description", "type", "additionalProperties", "$defs"}


@functools.cache
def _shape_rules() -> ShapeRules | None:
    """The schema's shape rules; None when it uses a keyword that shapes cannot serve."""
    strings: set[str] = set()
    patterns: list[str] = []
    numbers: set[float] = set()
    shapeless = False

    def walk(part: object) -> None:
        nonlocal shapeless
        if isinstance(part, list):
            for item in part:
                walk(item)
            return
        if not isinstance(part, dict):
            return
        for keyword, value in part.items():
            if keyword in SCHEMA_MAPS:
                for item in value.values():
                    walk(item)
            elif keyword in SCHEMA_PARTS:
                walk(value)
            elif keyword in ("enum", "const"):
                for item in value if keyword == "enum" else [value]:
                    if isinstance(item, str):
                        strings.add(item)
                    elif isinstance(item, (int, float)) and not isinstance(item, bool):
                        numbers.add(item)
                    elif item is not None:
                        shapeless = True
            elif keyword in NUMBER_BOUNDS:
                numbers.add(value)
            elif keyword == "pattern":
                patterns.append(value)
            elif keyword in SHAPELESS_KEYWORDS:
                shapeless = True

    walk(schema())
    # Each section is validated under its name: the names must not matter.
    if shapeless or not NAMELESS_ROOT_KEYWORDS.issuperset(schema()):
        return None
    return ShapeRules(frozenset(strings), tuple(re.compile(pattern) for pattern in patterns), tuple(sorted(numbers)))


def _shape(data: object) -> object:
    """A hashable stand-in for plain data that the schema passes or fails alike: keys, the
    structure and the strings the schema names stay; other strings keep only which patterns
    they match, numbers only whether they are integers and how they compare with the
    schema's bounds. None when the schema allows no shapes."""
    rules = _shape_rules()
    if rules is None:
        return None

    def shape(value: object) -> object:
        if isinstance(value, dict):
            return ("{", *((key, shape(item)) for key, item in value.items()))
        if isinstance(value, list):
            return ("[", *(shape(item) for item in value))
        if isinstance(value, str):
            if value in rules.strings:
                return value
            return ("s", *(pattern.search(value) is not None for pattern in rules.patterns))
        if isinstance(value, bool) or value is None:
            return value
        if isinstance(value, (int, float)):
            whole = isinstance(value, int) or value.is_integer()
            return ("n", whole, *((value < bound, value == bound, value > bound) for bound in rules.numbers))
        return ("?", repr(value))

    return shape(data)


def _schema_error_problems(error: ValidationError, section: NodeSection) -> list[Problem]:
    problems = []
    for finding in schemas.findings(schemas.CONFIGURATION, error, _lag_key):
        # The path starts at the section's name: the section itself is found from there.
        shown = schemas.locate(section.section, finding.at[1:], section.key)
        problems.append(Problem(line_of(shown), f"{where(finding.place)}: {finding.message}"))
    return problems


def _lag_key(error: ValidationError) -> str | None:
    """A key of a lag mapping that is no integer, which the schema finds by its pattern."""
    if "propertyNames" in error.relative_schema_path and error.validator == "pattern":
        return f"key {error.instance!r} is not an integer lag"
    return None


def duplicate_problems(root: Node | None) -> list[Problem]:
    """Keys written twice in one mapping, anywhere in the document."""
    problems = []
    seen: set[int] = set()

    def walk(node: Node, path: list[str | int]) -> None:
        if id(node) in seen:  # an alias: its anchor was walked already
            return
        seen.add(id(node))
        if isinstance(node, SequenceNode):
            for index, item in enumerate(node.value):
                walk(item, [*path, index])
            return
        first: dict[str, Node] = {}
        for entry in entries(node):
            key = text_of(entry.key)
            if key is None:
                continue
            if key in first:
                earlier = line_of(first[key])
                if path:
                    message = f"{where(path)}: key '{key}' is written twice (first at line {earlier})"
                else:
                    message = (f"node '{key}' is defined twice (first at line {earlier}); the loader merges "
                               "the dependency rows and keeps the later kernel")
                problems.append(Problem(line_of(entry.key), message))
            first.setdefault(key, entry.key)
            walk(entry.value, [*path, key])

    if isinstance(root, (MappingNode, SequenceNode)):
        walk(root, [])
    return problems


Reference = tuple[str, int, Node, str]  # name, lag, the name's node, key path


def _references(kernel: Node | None, prefix: str) -> Iterator[Reference]:
    """Every node name written in a kernel's terms, indicators, limit and components,
    whether or not the kernel reads it."""
    for index, term in enumerate(items(get(kernel, "terms"))):
        yield from _term_references(term, f"{prefix}terms[{index}]")
    yield from _term_references(get(kernel, "limit"), f"{prefix}limit")
    for index, component in enumerate(items(get(kernel, "kernels"))):
        yield from _references(component, f"{prefix}kernels[{index}].")


def _term_references(term: Node | None, path: str) -> Iterator[Reference]:
    for entry in entries(get(term, "variables")):
        for item in items(entry.value):
            yield from _reference(entry.key, item, f"{path}.variables")
    for index, indicator in enumerate(items(get(term, "indicators"))):
        for key in ("variable", "threshold"):
            for entry in entries(get(indicator, key))[:1]:
                yield from _reference(entry.key, entry.value, f"{path}.indicators[{index}].{key}")


def _reference(lag_node: Node, name_node: Node, path: str) -> Iterator[Reference]:
    lag, name = loader_int(lag_node), text_of(name_node)
    if lag is not None and name is not None:
        yield name, lag, name_node, path


def _lag_mappings(kernel: Node | None, prefix: str) -> Iterator[tuple[Node | None, str]]:
    """The {lag: [names]} mappings of a kernel section and their key paths."""
    for index, term in enumerate(items(get(kernel, "terms"))):
        yield get(term, "variables"), f"{prefix}terms[{index}].variables"
    yield get(get(kernel, "limit"), "variables"), f"{prefix}limit.variables"
    for index, component in enumerate(items(get(kernel, "kernels"))):
        yield from _lag_mappings(component, f"{prefix}kernels[{index}].")


def lag_problems(mapping: Node | None, subject: str) -> list[Problem]:
    """Lags written in two ways (1 and 01): the loader keeps only the later list."""
    problems = []
    first: dict[int, Node] = {}
    for entry in entries(mapping):
        lag = loader_int(entry.key)
        if lag is None:
            continue
        if lag in first and first[lag].value != entry.key.value:
            problems.append(Problem(line_of(entry.key), f"{subject}: lag {entry.key.value} is lag {lag}, written "
                                                        f"before at line {line_of(first[lag])}; only this list counts"))
        first.setdefault(lag, entry.key)
    return problems


def name_problems(sections: list[NodeSection], names: set[str]) -> list[Problem]:
    """Names that are no nodes, negative lags and lags written twice, in every section of the file."""
    problems = []
    for section in sections:
        subject = f"node '{section.name}'"
        kernel = get(section.section, "kernel")
        problems += lag_problems(get(section.section, "dependencies"), f"{subject}: dependencies")
        for mapping, path in _lag_mappings(kernel, "kernel."):
            problems += lag_problems(mapping, f"{subject}: {path}")
        written = list(_references(kernel, "kernel."))
        for entry in entries(get(section.section, "dependencies")):
            for item in items(entry.value):
                written += _reference(entry.key, item, "dependencies")
        for name, lag, name_node, path in written:
            if name not in names:
                problems.append(Problem(line_of(name_node), f"{subject}: {path}: '{name}' is not a node"))
            if lag < 0:
                problems.append(Problem(line_of(name_node), f"{subject}: {path}: negative lag {lag}: a later time "
                                                            "step, which is never there when the node is drawn"))
    return problems


def graph_problems(nodes: list[ConfigNode]) -> list[Problem]:
    """Kernel reads missing from the dependency row, row parents never read (warnings),
    terms never evaluated (warnings) and same-step cycles, as the loader merges the nodes."""
    names = {node.name for node in nodes}
    problems = []
    for node in nodes:
        subject = f"node '{node.name}'"
        listed = {(parent.name, parent.lag) for parent in node.listed()}
        reads = [read for read in kernel_reads(node.kernel) if read.name in names and read.lag >= 0]
        for read in reads:
            if (read.name, read.lag) not in listed:
                problems.append(Problem(line_of(read.node), (
                    f"{subject}: kernel.{read.where}: reads '{read.name}' at lag {read.lag}, but dependencies "
                    f"do not list it under lag {read.lag}")))
                listed.add((read.name, read.lag))  # once per parent and lag
        for read in reads:
            if read.needed and read.lag > WARM_UP_STEPS:
                problems.append(Problem(line_of(read.node), (
                    f"{subject}: kernel.{read.where}: lag {read.lag} reaches before the {WARM_UP_STEPS} warm-up "
                    f"steps, so the first main step finds no value of '{read.name}' and the run fails")))
        read_pairs = {(read.name, read.lag) for read in reads}
        for parent in node.listed():
            if parent.name in names and parent.lag >= 0 and (parent.name, parent.lag) not in read_pairs:
                problems.append(Problem(line_of(parent.node), (
                    f"{subject}: dependencies: lists '{parent.name}' under lag {parent.lag}, but the kernel "
                    "never reads it"), warning=True))
        written = get(node.kernel, "type")
        kind = text_of(written) if written is not None else None
        terms = get(node.kernel, "terms")
        if kind in ("constant", "uniform", "mixed") and terms is not None and items(terms):
            problems.append(Problem(line_of(terms), f"{subject}: kernel.terms: a {kind} kernel never evaluates "
                                                    "its terms", warning=True))
    return problems + cycle_problems(nodes)


def cycle_problems(nodes: list[ConfigNode]) -> list[Problem]:
    """Same-step cycles among the lag-0 parents that rows list or kernels read."""
    names = {node.name for node in nodes}
    parents: dict[str, list[str]] = {node.name: [] for node in nodes}
    for node in nodes:
        lag0 = [parent.name for parent in node.row.get(0, [])]
        lag0 += [read.name for read in kernel_reads(node.kernel) if read.lag == 0]
        parents[node.name] = list(dict.fromkeys(name for name in lag0 if name in names))
    component = _components(parents)
    # A cycle through a node stays within its strongly connected component: the search
    # for one looks only there, and only where there is a cycle at all.
    within: dict[int, dict[str, list[str]]] = {}
    for name, number in component.items():
        within.setdefault(number, {})[name] = [parent for parent in parents[name] if component[parent] == number]
    problems = []
    reported: set[str] = set()
    for node in nodes:
        group = within[component[node.name]]
        if node.name in reported or (len(group) == 1 and not group[node.name]):
            continue
        cycle = _cycle_through(node.name, group)
        if cycle:
            reported.update(cycle)
            chain = " -> ".join([*cycle, cycle[0]])
            problems.append(Problem(line_of(node.key), (
                f"node '{node.name}': same-step cycle: {chain} (each node reads the next at lag 0)")))
    return problems


def _cycle_through(start: str, parents: dict[str, list[str]]) -> list[str]:
    """The nodes of a shortest same-step cycle through start, each reading the next at
    lag 0 and the last reading start; [] when there is none."""
    previous: dict[str, str] = {}
    frontier = [start]
    while frontier:
        following = []
        for name in frontier:
            for parent in parents[name]:
                if parent == start:
                    path = [name]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return path[::-1]
                if parent not in previous:
                    previous[parent] = name
                    following.append(parent)
        frontier = following
    return []


def _components(parents: dict[str, list[str]]) -> dict[str, int]:
    """Each name's strongly connected component (Tarjan's algorithm, without recursion)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    component: dict[str, int] = {}
    stack: list[str] = []
    for start in parents:
        if start in index:
            continue
        index[start] = low[start] = len(index)
        stack.append(start)
        work = [(start, iter(parents[start]))]
        while work:
            name, following = work[-1]
            parent = next(following, None)
            if parent is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[name])
                if low[name] == index[name]:
                    while True:
                        member = stack.pop()
                        component[member] = index[name]
                        if member == name:
                            break
            elif parent not in index:
                index[parent] = low[parent] = len(index)
                stack.append(parent)
                work.append((parent, iter(parents[parent])))
            elif parent not in component:
                low[name] = min(low[name], index[parent])
    return component


def _read(text: str) -> tuple[Node | None, list[NodeSection], object]:
    """The document, its node sections and their plain data (a root that is no mapping: its
    own); ConfigError when unreadable."""
    root = compose(text)
    # Refuses documents that aliases blow up, before anything else walks them.
    data = to_data(root, expansion_limit(text), by_entry=True)
    # One value per entry, in the order of the sections.
    return root, node_sections(root), data


def validate_text(text: str) -> list[Problem]:
    """Where a configuration's text is not YAML or breaks the schema."""
    try:
        root, sections, data = _read(text)
        return sorted(schema_problems(root, sections, data))
    except ConfigError as error:
        return [Problem(error.line, error.message)]


def check_text(text: str) -> list[Problem]:
    """Every problem the checker finds in a configuration's text, without loading it."""
    with collector_paused():
        return _check_text(text)


def _check_text(text: str) -> list[Problem]:
    try:
        root, sections, data = _read(text)
        problems = duplicate_problems(root) + schema_problems(root, sections, data)
        nodes = model_nodes(root)
    except ConfigError as error:
        return [Problem(error.line, error.message)]
    names = {node.name for node in nodes}
    return sorted(problems + name_problems(sections, names) + graph_problems(nodes))


def loader_problems(data: bytes, name: str) -> list[Problem]:
    """The module's own verdict on a file's bytes, loaded from the bytes already read (so that
    a pipe, read once, is loaded too) by the module's loader, with its messages."""
    try:
        # No main step: the load alone, and the warm-up it lays down.
        simulate(data, 0, seed=0)
    except Exception as error:  # every loader failure is reported alike
        # One line: yaml-cpp ends some messages with the line break it could not read.
        message = " ".join(str(error).replace(TEXT_NAME, f"Configuration file {name}").splitlines())
        mark = YAML_CPP_MARK.match(message)
        line = int(mark[1]) if mark else 1
        return [Problem(line, f"the loader refuses the file: {message}")]
    return []


def check_data(data: bytes, name: str) -> list[Problem]:
    """The checker's problems in a file's bytes and the loader's error on the same bytes."""
    try:
        problems = check_text(decode(data, name))
    except ConfigError as error:
        problems = [Problem(error.line, error.message)]
    return sorted(problems + loader_problems(data, name))


def check_file(path: str) -> list[Problem]:
    """The checker's problems and the loader's error. OSError when the file cannot be read,
    TooLarge (an OSError) when the loader would refuse it for its size."""
    return check_data(read_input(path, streams=True), path)


def observed_json(graph: TrueGraph, hidden: Sequence[str], tau_max: int | None, kind: str,
                  array: bool) -> dict[str, Any]:
    """One truth over the observed nodes (`kind`: admg, dmag or dpag) as graph JSON, or as
    tigramite's string array with the nodes' names. HiddenError names each bad hidden node or
    tau_max before any work."""
    truth = getattr(observed_truth(graph, list(dict.fromkeys(hidden)), tau_max), kind)
    if array:
        return {"var_names": list(truth.nodes), "graph": truth.to_array().tolist()}
    shown: dict[str, Any] = truth.to_json()
    return shown


PROG = "brevanta-check"


def build_parser() -> argparse.ArgumentParser:
    """The command's argument parser, which also documents its flags and exit statuses."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Check brevanta configuration files; print each problem as FILE:LINE: message.",
        epilog="Exit status: 0 clean, 1 problems found, 2 a file could not be read or wrong usage.",
    )
    parser.add_argument("files", nargs="+", metavar="FILE", help="configuration files (YAML); - reads standard input")
    parser.add_argument("--strict", action="store_true", help="fail on warnings too")
    parser.add_argument("--graph", action="store_true",
                        help="print the true graph of one clean FILE as JSON: the nodes and the edges "
                             "(parent, child, lag) that the kernels read")
    parser.add_argument("--hide", metavar="NODE[,NODE...]",
                        help="with --graph: hidden nodes, each a common cause of two observed nodes")
    parser.add_argument("--tau-max", type=int, metavar="T",
                        help="with --graph: the window's largest lag, at least the model's (default: that lag, at "
                             "least 1)")
    parser.add_argument("--truth", choices=TRUTH_KINDS,
                        help=f"with --graph: which truth over the observed nodes (default {DEFAULT_KIND})")
    parser.add_argument("--array", action="store_true",
                        help="with --graph: the truth as tigramite's string array rather than edges")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run brevanta-check with the arguments `argv` (default: the command line); return the exit status."""
    return cli.run(build_parser(), argv, _main)


def _main(args: argparse.Namespace) -> int:
    if args.graph and len(args.files) != 1:
        raise cli.Usage("--graph takes exactly one FILE")
    observed = args.hide is not None or args.tau_max is not None or args.truth is not None or args.array
    if observed and not args.graph:
        raise cli.Usage("--hide, --tau-max, --truth and --array go with --graph")
    # With --graph, standard output carries only the JSON.
    report = sys.stderr if args.graph else sys.stdout
    status = cli.DONE
    data = b""
    for path in args.files:
        name = STDIN_NAME if path == "-" else path
        try:
            data = read_input(path, name, streams=True)
        except OSError as error:
            cli.report(PROG, cli.cannot_read(name, error))
            status = cli.REFUSED
            continue
        problems = check_data(data, name)
        for problem in problems:
            print(problem.format(name), file=report)
        if any(args.strict or not problem.warning for problem in problems):
            status = max(status, cli.FAILED)
    if args.graph and status == cli.DONE:
        # The bytes already read: a pipe cannot be read twice.
        text = decode(data)
        hidden = hidden_of_text(text)
        full = graph_from_text(text, name)
        # A node's own noise, hidden, leaves the graph over the others as it is.
        latent, graph = confounders(full, hidden), without_noise(full, hidden)
        output = graph.to_json()
        if observed or latent:
            try:
                output = observed_json(graph, [*latent, *parse_hide(args.hide)], args.tau_max,
                                       args.truth or DEFAULT_KIND, args.array)
            except HiddenError as error:
                for reason in dict.fromkeys(error.problems):
                    print(f"{name}: {reason}", file=sys.stderr)
                return cli.REFUSED
        try:
            print(json.dumps(output, indent=None if args.array else 2), flush=True)
        except BrokenPipeError:
            # The reader stopped early (`| head`): not a problem of the file. Standard
            # output goes nowhere from here, so that closing it at exit cannot fail again.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return status


if __name__ == "__main__":
    sys.exit(main())
