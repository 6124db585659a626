"""The framework scanners, in the order in which a project is tried against them."""
