"""A configuration and its truth: reading it as the module's loader does, the true graph, the clock, hidden nodes and the mixed graphs over the observed ones, and the checker."""
