"""The one Dask client setup of the sweep and the bench, and the one summary of their runs."""

import json
import subprocess
import sys

import pytest

from brevanta_tools.cluster import Summary

from test_sweep import child_env, stop

SUMMARIES = {
    "a sweep": (Summary(tasks={"runs": 4}, files=3, rows=300, seconds=2.0, failures=["m replicate 1: ValueError: x"]),
                "3 files, 300 rows in 2.00 s (150 rows per second)\n1 failed:\n  m replicate 1: ValueError: x"),
    "a stopped sweep": (Summary(tasks={"runs": 4}, files=1, rows=100, seconds=1.0, stopped="interrupted"),
                        "1 files, 100 rows in 1.00 s (100 rows per second); 3 of 4 tasks not run"),
    "a sweep that wrote nothing": (Summary(tasks={"runs": 2}, rows=0, failures=["a", "b"]),
                                   "0 files, 0 rows in 0.00 s (0 rows per second)\n2 failed:\n  a\n  b"),
    "a bench run": (Summary(tasks={"models": 1, "data": 0, "methods": 6}, kept={"data": 3}, seconds=12.34,
                            method_seconds=5.0, failures=["methods: k: error: RuntimeError: no luck"]),
                    "models 1 run, data 0 run + 3 kept, methods 6 run; 12.3 s, method calls 5.0 s (summed over the "
                    "workers)\n1 failed:\n  methods: k: error: RuntimeError: no luck"),
}


@pytest.mark.parametrize("summary, text", SUMMARIES.values(), ids=SUMMARIES.keys())
def test_one_summary_tells_a_sweep_and_a_bench_run(summary, text):
    assert str(summary) == text


SETTINGS = """
import json, signal
import dask
from brevanta_tools.cluster import dask_client

def worker_state(dask_worker):
    return {"sigint ignored": signal.getsignal(signal.SIGINT) == signal.SIG_IGN,
            "threads": dask_worker.state.nthreads}

with dask_client(None, 2) as client:
    allowed = client.run_on_scheduler(lambda: dask.config.get("distributed.scheduler.allowed-failures"))
    print(json.dumps({"allowed": allowed, "workers": list(client.run(worker_state).values()),
                      "services": client.scheduler_info()["services"]}))
"""


def test_a_local_cluster_is_set_up_one_way(tmp_path):
    process = subprocess.Popen([sys.executable, "-c", SETTINGS], cwd=tmp_path, env=child_env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=120)
    finally:
        stop(process)
    assert process.returncode == 0, err
    found = json.loads(out)
    # A task whose worker dies runs once more, then counts as lost; workers leave Ctrl-C to the command.
    assert found["allowed"] == 1
    assert found["workers"] == [{"sigint ignored": True, "threads": 1}] * 2
    assert found["services"].get("dashboard", 0) != 8787  # which another cluster on this host may hold
