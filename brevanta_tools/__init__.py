"""Companion tools for brevanta configurations: a checker, the true graph as data, parameter sweeps."""
