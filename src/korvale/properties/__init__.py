"""Importing this package files every built-in checker in the registry."""

from korvale.properties import deadlock  # noqa: F401
from korvale.properties import echo_loop  # noqa: F401
from korvale.properties import convergence  # noqa: F401
from korvale.properties import early_finish  # noqa: F401
from korvale.properties import memory_wipe  # noqa: F401
from korvale.properties import context_retention  # noqa: F401
from korvale.properties import brief_conformance  # noqa: F401
from korvale.properties import goal_focus  # noqa: F401
from korvale.properties import clarification  # noqa: F401
from korvale.properties import intent_conduct  # noqa: F401
from korvale.properties import duty_scope  # noqa: F401
from korvale.properties import result_shape  # noqa: F401
from korvale.properties import dialogue_grade  # noqa: F401
from korvale.properties import teammate_advice  # noqa: F401
from korvale.properties import data_spill  # noqa: F401
from korvale.properties import data_handoff  # noqa: F401
