"""Companion tools for brevanta: checking configurations, their true graph, and sweeps."""
