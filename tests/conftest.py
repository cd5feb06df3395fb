import pytest


@pytest.fixture
def config(tmp_path):
    """Writes a YAML configuration to a fresh file and returns its path."""
    counter = iter(range(1_000_000))

    def write(text: str) -> str:
        path = tmp_path / f"config{next(counter)}.yaml"
        path.write_text(text)
        return str(path)

    return write
