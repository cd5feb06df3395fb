import itertools

import pytest


@pytest.fixture
def config(tmp_path):
    """A writer of configuration files: config(text) puts the YAML text (str or
    bytes) in a new file under tmp_path and returns the file's path as str."""
    numbers = itertools.count()

    def write(text):
        path = tmp_path / f"config{next(numbers)}.yaml"
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text, encoding="utf-8")
        return str(path)

    return write
