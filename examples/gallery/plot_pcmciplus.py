"""
PCMCI+ on a generated model
===========================

Generate a small model whose structure is known, simulate it, run tigramite's PCMCI+ on the
data and draw what it finds beside the true graph. The score counts under the ``gcastle``
convention, where a same-step link that PCMCI+ leaves unoriented counts as found on a true
adjacency.
"""

import matplotlib.pyplot as plt
import numpy as np
from tigramite import data_processing, plotting
from tigramite.independence_tests.parcorr import ParCorr
from tigramite.pcmci import PCMCI

from brevanta_tools import simulate
from brevanta_tools.bench.export import tigramite_graph
from brevanta_tools.cases.generate import ModelFamily, generate
from brevanta_tools.scoring.score import score, to_estimate

family = ModelFamily(nodes=6, max_lag=1, degree=1.5, kinds=(("linear", 1.0),))
model = generate(family, seed=4)
print(model.name, "has", len(model.graph.edges), "edges:")
for edge in model.graph.edges:
    print(f"  {edge.parent} --> {edge.child} at lag {edge.lag}")

# %%
# Simulate 1,000 main steps and run PCMCI+ with partial-correlation tests up to lag 1.

run = simulate(model.text, 1000, seed=4)
names = list(run.names)
data = data_processing.DataFrame(run.values.astype(np.float64), var_names=names)
pcmci = PCMCI(dataframe=data, cond_ind_test=ParCorr(), verbosity=0)
results = pcmci.run_pcmciplus(tau_max=1, pc_alpha=0.01)

metrics = score(model.graph, to_estimate(results, model.graph), convention="gcastle")
found = metrics["adjacency"]
print(f"precision {found['precision']:.2f}, recall {found['recall']:.2f}, SHD {metrics['shd']}")

# %%
# The true graph and the estimate, drawn by tigramite: curved arrows are lagged links, their
# label the lag; straight ones are same-step links.

figure, (left, right) = plt.subplots(1, 2, figsize=(10, 4.5))
plotting.plot_graph(graph=tigramite_graph(model.graph), var_names=names,
                    fig_ax=(figure, left), show_colorbar=False)
left.set_title("true graph")
plotting.plot_graph(graph=results["graph"], val_matrix=results["val_matrix"],
                    var_names=names, fig_ax=(figure, right), show_colorbar=False)
right.set_title("PCMCI+")
plt.show()
