"""Scores of estimates against the truth: graphs under a stated convention, graphs with edge marks, and root-cause rankings."""
