import sys
import types
from pathlib import Path

import pytest

from korvale.engine import StoppedRun
from korvale.run_report import (describe_error, placeholder_text, plural, run_ranges,
                                stopped_lines)


@pytest.mark.parametrize("numbers, text", [
    ([4], "4"),
    ([1, 2], "1 and 2"),
    ([3, 1, 2], "1-3"),
    ([1, 2, 3, 5, 6, 9], "1-3, 5, 6 and 9"),
    (range(1, 41), "1-40"),
])
def test_run_ranges(numbers, text):
    assert run_ranges(numbers) == text


@pytest.mark.parametrize("count, text", [(0, "0 properties"), (1, "1 property"),
                                         (2, "2 properties")])
def test_plural(count, text):
    assert plural(count, "property", "properties") == text


@pytest.mark.parametrize("names, total, text", [
    (["a"], 1, "the agent ran as a placeholder (a), not as the real agent"),
    (["a", "b"], 2, "both agents ran as placeholders (a, b), not as the real agents"),
    (["a", "b", "c"], 3, "all 3 agents ran as placeholders (a, b, c), not as the real agents"),
    (["b"], 3, "1 of 3 agents ran as a placeholder (b), not as the real agent"),
    (["a", "c"], 3, "2 of 3 agents ran as placeholders (a, c), not as the real agents"),
])
def test_placeholder_text(names, total, text):
    assert placeholder_text(names, total) == text


def test_runs_stopped_alike_share_a_line_in_the_order_first_seen():
    stopped = [StoppedRun(number, error, frames=f"frames of {number}")
               for number, error in [(1, "A"), (2, "B"), (3, "A"), (4, "A"), (6, "A")]]
    assert stopped_lines(stopped) == ["Runs 1, 3, 4 and 6 stopped on the same error: A",
                                      "Run 2 stopped on an error: B"]
    assert stopped_lines(stopped, with_frames=True) == [
        "Runs 1, 3, 4 and 6 stopped on the same error: A", "frames of 1",
        "Run 2 stopped on an error: B", "frames of 2"]


def raised(code: str, filename: str) -> BaseException:
    """The error that `code`, compiled as if it stood in `filename`, raises, with the frames
    of that code only."""
    try:
        exec(compile(code, filename, "exec"), {})
    except Exception as error:
        return error.with_traceback(error.__traceback__.tb_next)
    raise AssertionError("nothing raised")


class TestDescribeError:
    def test_the_users_innermost_frame_is_named(self, tmp_path):
        user = str(tmp_path / "agents.py")
        library = str(next(path for path in sys.path if path.endswith("site-packages"))
                      ) + "/framework.py"
        module = types.ModuleType("framework")
        exec(compile("def call():\n    raise KeyError('quota')\n", library, "exec"), module.__dict__)
        sys.modules["framework"] = module
        try:
            error = raised("import framework\n\ndef step():\n    framework.call()\n\nstep()\n",
                           user)
        finally:
            del sys.modules["framework"]
        error.add_note("a note of its own")
        assert describe_error(error, "while agent 'a' took turn 1") == (
            f"KeyError: 'quota' [{user}, line 4] (a note of its own) "
            "(while agent 'a' took turn 1)")

    def test_a_library_frame_is_named_when_no_frame_is_the_users(self):
        library = str(next(path for path in sys.path if path.endswith("site-packages"))
                      ) + "/framework.py"
        error = raised("raise OSError('network down')\n", library)
        assert describe_error(error) == f"OSError: network down [{library}, line 1]"

    def test_korvale_itself_raising_names_no_place(self):
        from korvale.loading import load_agents_module

        try:
            load_agents_module(Path(__file__).parent / "fakes.py")
        except AttributeError as error:
            error = error.with_traceback(error.__traceback__.tb_next)
            assert describe_error(error) == (
                f"AttributeError: '{Path(__file__).parent / 'fakes.py'}' must define a "
                "top-level 'agents' dict.")

    def test_an_error_without_a_message_is_named_alone(self, tmp_path):
        user = str(tmp_path / "agents.py")
        assert describe_error(raised("raise RuntimeError()\n", user)) == (
            f"RuntimeError [{user}, line 1]")

    def test_long_messages_are_cut(self):
        error = RuntimeError("x" * 1000)
        assert describe_error(error) == f"RuntimeError: {'x' * 199}\u2026"
