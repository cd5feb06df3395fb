"""
Two estimates under two conventions
===================================

The same estimate gets different numbers from different libraries, because they count a
same-step link that is reversed or left unoriented differently. Score two estimates of the
chain ``a → b → c`` (all at lag 0): one with ``a → b`` reversed, one with ``a — b`` left
unoriented. Under ``gcastle`` an unoriented link on a true adjacency matches and a reversed one
costs 1; under ``cdt`` a reversed link costs 2 and an unoriented one 1.
"""

import matplotlib.pyplot as plt

from brevanta_tools.model.graph import Edge, TrueGraph
from brevanta_tools.scoring.score import Estimate, Link, score

truth = TrueGraph(["a", "b", "c"], [Edge("a", "b", 0), Edge("b", "c", 0)])
estimates = {
    "a ← b reversed": Estimate(truth.nodes, [Link("b", "a", 0), Link("b", "c", 0)]),
    "a — b unoriented": Estimate(
        truth.nodes, [Link("a", "b", 0, mark="o-o"), Link("b", "c", 0)]
    ),
}
conventions = ["gcastle", "cdt"]
shd = {
    (name, convention): score(truth, estimate, convention=convention)["shd"]
    for name, estimate in estimates.items()
    for convention in conventions
}
for (name, convention), value in shd.items():
    print(f"{name:18} {convention:8} SHD {value}")

# %%
# The structural Hamming distance of each estimate under each convention.

figure, axis = plt.subplots(figsize=(6, 3.5))
width = 0.35
for offset, convention in enumerate(conventions):
    positions = [index + (offset - 0.5) * width for index in range(len(estimates))]
    values = [shd[name, convention] for name in estimates]
    axis.bar(positions, values, width, label=convention)
axis.set_xticks(range(len(estimates)), list(estimates))
axis.set_ylabel("SHD")
axis.legend(title="convention")
axis.spines[["top", "right"]].set_visible(False)
figure.tight_layout()
plt.show()
