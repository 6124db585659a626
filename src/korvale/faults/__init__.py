"""Importing this package files every built-in fault injector in the registry."""
