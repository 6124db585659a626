"""Importing this package files every built-in fault injector in the registry."""

from korvale.faults import contradictory, corrupt, drop, hallucination, latency  # noqa: F401
