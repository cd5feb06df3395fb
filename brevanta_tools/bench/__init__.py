"""Benchmarks: the plan, the methods and their isolation, the run on Dask, its report, and exports in the layouts of other tools."""
