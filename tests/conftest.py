import itertools
import pathlib

import pytest

import brevanta
from brevanta_tools.model.check import validate_text


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "loader_tolerates(what): the test's configurations show that the loader accepts something the "
        "schema refuses (what), so they need not pass the schema",
    )


@pytest.fixture
def config(tmp_path, request):
    """A writer of configuration files: config(text) puts the YAML text (str or
    bytes) in a new file under tmp_path and returns the file's path as str.

    After the test, every file written that the loader accepts must pass the
    schema, unless the test is marked loader_tolerates."""
    numbers = itertools.count()
    written = []

    def write(text):
        path = tmp_path / f"config{next(numbers)}.yaml"
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text, encoding="utf-8")
        written.append(path)
        return str(path)

    yield write
    if request.node.get_closest_marker("loader_tolerates") is None:
        refused = {path.name: problems for path in written if loads(path) and (problems := schema_problems(path))}
        assert not refused, f"the loader accepts configurations that the schema refuses: {refused}"


def loads(path: pathlib.Path) -> bool:
    """Whether the loader accepts the file (loading draws nothing, so it is the same every time)."""
    try:
        brevanta.Ostrane(str(path))
    except Exception:  # any refusal alike
        return False
    return True


def schema_problems(path: pathlib.Path) -> list[str]:
    try:
        text = path.read_text(encoding="utf-8")
    except UnicodeDecodeError:
        return ["the file is not UTF-8 text"]
    return [problem.format(path.name) for problem in validate_text(text)]
