"""korvale: a test harness for applications built from cooperating LLM agents."""

__version__ = "0.1.0"
