"""
A fault case
============

Inject a fault into ``examples/alarms.yaml``: from step 120, for 40 steps, the engineers close
far fewer pages (the log-odds of the binomial node ``handled`` drop by 3). The fault spreads
along the graph: the pager queue fills up, and the queue's cap holds back new alarms. The case
keeps its ground truth beside the data, and a baseline ranker guesses the root cause from the
data alone. The case's runs and its data are drawn by ``brevanta_tools.simulate`` from a seed.
"""

from pathlib import Path

import matplotlib.pyplot as plt

from brevanta_tools import simulate
from brevanta_tools.model.clock import CLOCK_NAME
from brevanta_tools.cases.faults import Fault, inject, rank_root_causes

model = Path("../alarms.yaml").read_text()
fault = Fault(roots=("handled",), at=120, duration=40, kind="logit", size=-3)
case = inject(model, fault, steps=200, seed=3)
start, last = case.truth["start"], case.truth["last"]
print("root causes:", case.truth["root_causes"], "from step", start, "to", last)

# %%
# Simulate the faulted configuration from a seed: 200 main steps, indexed by time step. The
# injector's clock node, which switches the fault on and off, is no node of the model: its
# column goes.

frame = simulate(case.text, 200, seed=3).to_pandas().drop(columns=CLOCK_NAME)
print("baseline ranking:", rank_root_causes(frame, start))

# %%
# Every node over time, the fault window shaded, the root cause in red.

figure, axes = plt.subplots(len(frame.columns), 1, sharex=True, figsize=(8, 6))
for axis, name in zip(axes, frame.columns):
    color = "tab:red" if name in case.truth["root_causes"] else "0.25"
    axis.axvspan(start - 0.5, last + 0.5, color="tab:red", alpha=0.12, linewidth=0)
    axis.step(frame.index, frame[name], where="post", color=color, linewidth=1)
    axis.set_ylabel(name, rotation=0, ha="right", va="center", color=color)
    axis.spines[["top", "right"]].set_visible(False)
axes[0].set_title("a logit fault of size -3 on handled (red band)")
axes[-1].set_xlabel("time step")
figure.align_ylabels(axes)
figure.tight_layout()
plt.show()
