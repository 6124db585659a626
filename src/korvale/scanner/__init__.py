"""The framework scanners, in the order in which a project is tried against them."""

from korvale.scanner.base import FrameworkScanner
from korvale.scanner.crewai import CrewAIScanner

SCANNERS: tuple[type[FrameworkScanner], ...] = (CrewAIScanner,)

__all__ = ["SCANNERS", "CrewAIScanner"]
