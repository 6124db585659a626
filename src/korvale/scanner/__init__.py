"""The framework scanners, in the order in which a project is tried against them."""

from korvale.scanner.autogen import AutoGenScanner
from korvale.scanner.base import FrameworkScanner
from korvale.scanner.crewai import CrewAIScanner
from korvale.scanner.langgraph import LangGraphScanner

SCANNERS: tuple[type[FrameworkScanner], ...] = (CrewAIScanner, LangGraphScanner, AutoGenScanner)

__all__ = ["SCANNERS", "AutoGenScanner", "CrewAIScanner", "LangGraphScanner"]
