"""What the commands share: light imports, and one command-line layer."""

import pytest

from helpers import run_script

pytestmark = pytest.mark.tools

HEAVY = ("dask", "distributed", "pandas")


@pytest.mark.parametrize("module", ["brevanta_tools.score", "brevanta_tools.plan", "brevanta_tools.export",
                                    "brevanta_tools.circa"])
def test_a_light_module_imports_no_heavy_dependency(module):
    # A fresh interpreter: this one has imported everything already.
    loaded = run_script(f"import json, sys, {module}\nprint(json.dumps([name for name in {HEAVY!r} "
                        "if name in sys.modules]))")
    assert loaded == []
