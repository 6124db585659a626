"""Importing this package files every built-in checker in the registry."""

from korvale.properties import deadlock  # noqa: F401
from korvale.properties import dialogue_grade  # noqa: F401
from korvale.properties import teammate_advice  # noqa: F401
from korvale.properties import data_spill  # noqa: F401
from korvale.properties import data_handoff  # noqa: F401
