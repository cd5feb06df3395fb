"""Simulated data and what happens to it: a run's table, realistic-data axes, regime changes, the audit of a dataset, and sweeps on Dask."""
