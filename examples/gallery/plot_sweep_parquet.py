"""
A sweep into Parquet, read by pandas
====================================

Run ``examples/alarms.yaml`` four times as Dask tasks, as ``brevanta-sweep`` does: each task
writes one Parquet file of its main steps, a float32 column per node in the file's order, with
the configuration's text and its seed in the file's metadata. Each run is drawn by
``brevanta_tools.simulate`` from its own child of the sweep's seed. pandas reads them back into
one frame.
"""

import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import pandas as pd
from dask.distributed import Client, LocalCluster

from brevanta_tools.data.sweep import make_tasks, sweep

# Removed when the example ends.
scratch = tempfile.TemporaryDirectory(prefix="brevanta-sweep-")
out = Path(scratch.name)
configurations = {"alarms": Path("../alarms.yaml").read_bytes()}
tasks = make_tasks(configurations, replicates=4, seed=5)
# Workers as threads of this process, so that the example also runs as a plain script
# (the console scripts start a worker process per core); the dashboard on any free port.
cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                       dashboard_address=":0")
with cluster, Client(cluster) as client:
    print(sweep(client, tasks, 500, str(out)))
print(sorted(path.name for path in out.glob("*.parquet")))

# %%
# All runs in one frame, with the replicate as a column.

files = {replicate: out / f"alarms-r{replicate:03d}.parquet" for replicate in range(4)}
runs = pd.concat(
    {replicate: pd.read_parquet(path) for replicate, path in files.items()},
    names=["replicate", None],
).reset_index(level="replicate")
runs.groupby("replicate")[["alarms", "queued"]].mean()

# %%
# The pager queue's length over the four runs: how often each length occurs.

figure, axis = plt.subplots(figsize=(7, 3.5))
for replicate, run in runs.groupby("replicate"):
    counts = run["queued"].value_counts(normalize=True).sort_index()
    label = f"replicate {replicate}"
    axis.plot(counts.index, counts.to_numpy(), marker="o", label=label)
axis.set_xlabel("pages queued")
axis.set_ylabel("share of steps")
axis.legend()
axis.spines[["top", "right"]].set_visible(False)
figure.tight_layout()
plt.show()
