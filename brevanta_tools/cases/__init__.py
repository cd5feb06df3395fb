"""Generated models and root-cause cases: random calibrated configurations, continuous noise, and faults injected with a known root cause."""
