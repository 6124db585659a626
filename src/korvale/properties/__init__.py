"""Importing this package files every built-in checker in the registry."""

from korvale.properties import deadlock  # noqa: F401
