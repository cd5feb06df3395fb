"""
A small benchmark and its report
================================

Run a whole benchmark from a plan: two generated models of five nodes with one random fault
case each, one dataset of 300 steps per model and case, two discovery methods on the models'
data and the baseline root-cause ranker on the cases'. The plan is what ``brevanta-bench``
reads; here it runs on a local Dask cluster of two workers, from Python. Every dataset is drawn
by ``brevanta_tools.simulate`` from a stream of the plan's ``seed``.
"""

import tempfile
from pathlib import Path

import matplotlib.image
import matplotlib.pyplot as plt
import pandas as pd
from dask.distributed import Client, LocalCluster

from brevanta_tools.bench.runner import run_plan
from brevanta_tools.bench.plan import read_plan

PLAN = """\
seed: 2026
models:
  - label: small
    family: {name: small, nodes: 5, max_lag: 2}
    seeds: {start: 0, count: 2}
    faults:
      - random: {count: 1, seed: 7}
data: {steps: 300, replicates: 1}
methods:
  - {name: pcmciplus, params: {tau_max: 2, alpha: 0.01}, timeout: 120}
  - {name: lagged-correlation, params: {tau_max: 2, alpha: 0.01}, timeout: 60}
  - {name: baseline-ranker, timeout: 60}
scoring: {convention: tigramite, alpha: 0.05}
"""

# Removed when the example ends.
scratch = tempfile.TemporaryDirectory(prefix="brevanta-bench-")
folder = Path(scratch.name)
(folder / "plan.yaml").write_text(PLAN)
plan = read_plan(folder / "plan.yaml")
# Workers as threads of this process, so that the example also runs as a plain script
# (the console scripts start a worker process per core); the dashboard on any free port.
cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                       dashboard_address=":0")
with cluster, Client(cluster) as client:
    summary = run_plan(plan, folder / "out", client)
print(summary)

# %%
# ``scores.parquet`` holds one row per dataset and method, every metric a column:
# ``report.md`` gives their means. Here the adjacency F1 and SHD of the discovery methods,
# and the baseline ranker's AC@3.

scores = pd.read_parquet(folder / "out" / "scores.parquet")
scores.groupby("method")[["adjacency.f1", "shd", "ac@3"]].mean()

# %%
# The report's figure of the scores: F1 by method and model size, AC@k of the ranker.

def show(name: str) -> None:
    image = matplotlib.image.imread(folder / "out" / name)
    figure, axis = plt.subplots(figsize=(image.shape[1] / 100, image.shape[0] / 100))
    axis.imshow(image)
    axis.set_axis_off()
    figure.tight_layout(pad=0)


show("scores.png")

# %%
# And one model's true graph beside each method's estimate: missed links dashed, extra
# links red.

show("graphs.png")
