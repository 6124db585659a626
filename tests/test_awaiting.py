"""Async agents are awaited on an event loop of the engine: every adapter, awaitables of every
kind, the loop's life (one for all runs, nothing pending after a run, closed when they end), errors and Ctrl-C in the
middle of an await, callers that run an event loop of their own; through the engine, the
command line and a real pytest run."""

import asyncio
import gc
import os
import signal
import subprocess
import sys
import threading
import time
import warnings
from dataclasses import dataclass

import pytest

from korvale.adapters.autogen import AutoGenAgent
from korvale.adapters.crewai import CrewAIAgent
from korvale.adapters.langgraph import LangGraphNodeAgent
from korvale.adapters.raw import RawAgent
from korvale.cli import main
from korvale.engine import SimulationEngine
from korvale.scenario import ScenarioConfig


def make_scenario(names, turns=4, runs=1):
    return ScenarioConfig(name="async", agents=[{"name": name} for name in names], turns=turns,
                          runs=runs, assertions=[{"name": "no_deadlock"}])


def outcomes(agents, turns=4, runs=1):
    engine = SimulationEngine(agents, make_scenario([a.name for a in agents], turns, runs))
    return [engine.run_one(number) for number in range(1, runs + 1)]


def contents(outcome):
    return [event.data["content"] for event in outcome.trace.get_messages()]


def unawaited_warnings(record):
    gc.collect()
    return [str(w.message) for w in record if "never awaited" in str(w.message)
            or "was destroyed but it is pending" in str(w.message)]


class Later:
    """An awaitable that is no coroutine: it yields to the loop once, then gives `value`."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return self.value


@dataclass
class Output:
    raw: str


class OwnAdapter:
    """An adapter written by a user, whose step is given."""

    def __init__(self, name, step):
        self.name = name
        self.step = step

    def reset(self):
        pass


async def async_handler(message, state):
    await asyncio.sleep(0)
    return f"raw {message['turn']}"


async def async_node(state):
    await asyncio.sleep(0)
    return {"messages": [{"role": "assistant", "content": f"node {len(state['messages'])}"}],
            "seen": len(state["messages"])}


class AsyncCrew:
    async def kickoff(self, work):
        await asyncio.sleep(0)
        return Output(raw=f"crew did {work[:5]}")


class AsyncConversable:
    async def generate_reply(self, messages=None, sender=None):
        await asyncio.sleep(0)
        return {"role": "assistant", "content": f"heard {len(messages)}"}


async def a_future(message):
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, f"future {message['turn']}")
    return future


async def a_coroutine(message, state):
    return async_handler(message, state)


# Each kind of async agent, and what it says at turns 1 and 3 (it acts alone).
ASYNC_AGENTS = {
    "raw-async-handler": (lambda: RawAgent("a", async_handler), ["raw 1", "raw 2"]),
    "langgraph-async-node": (lambda: LangGraphNodeAgent("a", async_node), ["node 1", "node 3"]),
    "crewai-async-kickoff": (lambda: CrewAIAgent("a", AsyncCrew()),
                             ["crew did async", "crew did crew "]),
    "autogen-async-generate-reply": (lambda: AutoGenAgent("a", AsyncConversable()),
                                     ["heard 1", "heard 3"]),
    "own-adapter-async-step": (lambda: OwnAdapter("a", lambda m: async_handler(m, {})),
                               ["raw 1", "raw 2"]),
    "own-adapter-awaitable-object": (lambda: OwnAdapter("a", lambda m: Later(f"later {m['turn']}")),
                                     ["later 1", "later 2"]),
    "a-future-from-a-coroutine": (lambda: OwnAdapter("a", a_future), ["future 1", "future 2"]),
    "a-coroutine-of-a-coroutine": (lambda: RawAgent("a", a_coroutine), ["raw 1", "raw 2"]),
}


@pytest.mark.parametrize("kind", ASYNC_AGENTS)
def test_every_kind_of_async_agent_is_awaited_never_judged_as_text(kind):
    make, said = ASYNC_AGENTS[kind]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        (outcome,) = outcomes([make()], turns=2)
        assert unawaited_warnings(record) == []
    assert outcome.error is None, outcome.error
    assert contents(outcome) == said


def test_an_async_node_updates_the_graph_state_once_awaited():
    (outcome,) = outcomes([LangGraphNodeAgent("a", async_node)], turns=2)
    states = [event.data["state"] for event in outcome.trace.events if event.type == "state_change"]
    assert [state["seen"] for state in states] == [1, 3]
    assert [len(state["messages"]) for state in states] == [2, 4]


class TestTheLoopOfARun:
    def test_one_loop_serves_every_turn_of_every_run_and_is_closed_when_the_runs_end(self):
        loops = []

        async def note_loop(message, state):
            loops.append(asyncio.get_running_loop())
            return "noted"

        engine = SimulationEngine([RawAgent("a", note_loop)], make_scenario(["a"], 3, runs=2))
        summary = engine.run_judged()
        assert summary.runs == 2 and not summary.stopped
        assert len(loops) == 6 and all(loop is loops[0] for loop in loops)
        assert loops[0].is_closed()

    def test_an_async_client_kept_across_turns_works_and_an_async_reset_runs_first(self):
        class Client:
            """Bound to the loop it was made on, as connection pools are."""

            def __init__(self):
                self.lock = asyncio.Lock()
                self.calls = 0

            async def ask(self):
                async with self.lock:
                    await asyncio.sleep(0)
                    self.calls += 1
                    return f"call {self.calls}"

        class ClientAgent:
            name = "a"

            async def reset(self):
                self.client = Client()

            async def step(self, message):
                return await self.client.ask()

        results = outcomes([ClientAgent()], turns=3, runs=2)
        assert [contents(outcome) for outcome in results] == [["call 1", "call 2", "call 3"]] * 2

    def test_a_client_made_at_import_serves_every_run(self):
        queue = asyncio.Queue()  # binds to the loop it is first used on, as connection pools do

        async def uses_the_queue(message, state):
            asyncio.get_running_loop().call_soon(queue.put_nowait, "item")
            return await queue.get()

        results = outcomes([RawAgent("a", uses_the_queue)], turns=2, runs=3)
        assert [outcome.error for outcome in results] == [None] * 3

    def test_a_client_bound_to_another_loop_stops_the_run_saying_why(self):
        queue = asyncio.Queue()

        async def waits_once():
            asyncio.get_running_loop().call_soon(queue.put_nowait, "item")
            return await queue.get()  # waits on a future: the queue is bound to this loop

        elsewhere = asyncio.new_event_loop()
        elsewhere.run_until_complete(waits_once())
        elsewhere.close()

        async def uses_the_queue(message, state):
            return await waits_once()

        (outcome,) = outcomes([RawAgent("a", uses_the_queue)], turns=1)
        assert "is bound to a different event loop" in str(outcome.error)
        assert outcome.error.__notes__ == [
            "korvale awaits the agents on an event loop of its own, one for a whole series of "
            "runs: an async client first used on another event loop stays bound to that loop"]

    def test_a_task_a_run_leaves_pending_is_cancelled_before_the_next_run(self):
        log = []

        async def background(turn):
            try:
                await asyncio.sleep(3600)
            finally:
                log.append(f"task of turn {turn} ended")

        async def leaves_a_task(message, state):
            asyncio.get_running_loop().create_task(background(message["turn"]))
            log.append(f"turn {message['turn']}")
            return "ok"

        outcomes([RawAgent("a", leaves_a_task)], turns=2, runs=2)
        runs = [log[:4], log[4:]]
        assert [run[:2] + sorted(run[2:]) for run in runs] == [
            ["turn 1", "turn 2", "task of turn 1 ended", "task of turn 2 ended"]] * 2

    def test_a_run_of_text_replies_makes_no_loop(self, monkeypatch):
        import korvale.awaiting

        def no_loop():
            raise AssertionError("a loop was made")

        monkeypatch.setattr(korvale.awaiting.asyncio, "new_event_loop", no_loop)
        (outcome,) = outcomes([RawAgent("a", lambda message, state: "text")])
        assert outcome.error is None


def leftovers(log):
    """An agent that leaves a task and an async generator open, then does as `then` says."""

    async def ticks():
        try:
            while True:
                yield 1
        finally:
            log.append("generator finalised")

    async def forever():
        try:
            await asyncio.sleep(3600)
        finally:
            log.append("task cancelled")

    async def handler(message, state):
        open_ticks = ticks()
        await open_ticks.__anext__()
        asyncio.get_running_loop().create_task(forever())
        await asyncio.sleep(0)
        if message["turn"] == 2:
            raise RuntimeError("model offline")
        return "ok"

    return RawAgent("a", handler)


class TestWhatARunLeavesBehind:
    def test_nothing_is_pending_after_a_run_that_an_error_stopped_mid_await(self):
        log = []
        engine = SimulationEngine([leftovers(log)], make_scenario(["a"], turns=3))
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            outcome = engine.run_one(1)
            # The tasks at once; the generator the error's frames still hold, with the loop.
            assert sorted(log) == ["generator finalised", "task cancelled", "task cancelled"]
            engine.close()
            assert unawaited_warnings(record) == []
        assert outcome.context == "while agent 'a' took turn 2"
        assert str(outcome.error) == "model offline"
        assert sorted(log) == ["generator finalised"] * 2 + ["task cancelled"] * 2

    @pytest.mark.parametrize("in_a_running_loop", [False, True], ids=["here", "on-a-thread"])
    def test_ctrl_c_mid_await_cancels_the_reply_and_closes_the_loop(self, in_a_running_loop):
        log = []

        async def interrupted(message, state):
            try:
                # To the process, as a terminal sends it: Linux hands it to the main thread.
                os.kill(os.getpid(), signal.SIGINT)
                await asyncio.sleep(3600)
            finally:
                log.append("reply cancelled")
            return "never"

        engine = SimulationEngine([RawAgent("a", interrupted)], make_scenario(["a"]))

        def run():
            with pytest.raises(KeyboardInterrupt):
                engine.run_one(1)

        async def in_a_loop():
            run()

        def in_a_running_loop_of_the_caller():
            # Not asyncio.run, whose own Ctrl-C handler takes the first Ctrl-C.
            loop = asyncio.new_event_loop()
            loop.run_until_complete(in_a_loop())
            loop.close()

        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            in_a_running_loop_of_the_caller() if in_a_running_loop else run()
            assert unawaited_warnings(record) == []
        assert log == ["reply cancelled"]
        engine.close()
        assert not [t for t in threading.enumerate() if t.name == "korvale run loop"]

    @pytest.mark.parametrize("in_a_running_loop", [False, True], ids=["here", "on-a-thread"])
    def test_sys_exit_in_an_async_agent_stops_its_run_and_the_next_run_goes_on(
            self, in_a_running_loop):
        async def leaves(message, state):
            sys.exit("no key")

        engine = SimulationEngine([RawAgent("a", leaves)], make_scenario(["a"], runs=2))
        stopped = []

        def run():
            summary = engine.run_judged(lambda outcome: stopped.append(outcome.error))
            assert [run.number for run in summary.stopped] == [1, 2]

        async def in_a_loop():
            run()

        # On a thread of its own, the loop once died with the exit and the next run waited on it.
        asyncio.run(in_a_loop()) if in_a_running_loop else run()
        assert [repr(error) for error in stopped] == ["SystemExit('no key')"] * 2

    @pytest.mark.parametrize("step, text", [
        (lambda m: Later(aiter_of()), "the agent answered with an async generator (an async def "
         "that yields), which is not a reply: return the reply instead of yielding it"),
        (lambda m: LangGraphNodeAgent("n", lambda s: aiter_of()).step(m),
         "the agent answered with an async generator (an async def that yields), which is not "
         "a reply: return the reply instead of yielding it"),
        (lambda m: cancels_itself(), "the awaited reply was cancelled, and not by korvale"),
        (lambda m: Later(7), "step() returned int; it must return text"),
    ], ids=["async-generator", "async-generator-node", "cancelled-by-itself", "not-text"])
    def test_what_is_no_reply_stops_the_run_saying_so(self, step, text):
        (outcome,) = outcomes([OwnAdapter("a", step)])
        assert str(outcome.error) == text


async def _agen():
    yield "x"


def aiter_of():
    return _agen()


async def cancels_itself():
    asyncio.current_task().cancel()
    await asyncio.sleep(0)


def test_an_engine_called_inside_a_running_loop_awaits_on_a_thread_of_its_own():
    threads = []

    async def where(message, state):
        threads.append(threading.current_thread())
        return "here"

    async def caller():
        engine = SimulationEngine([RawAgent("a", where)], make_scenario(["a"], runs=2))
        return engine.run_judged()

    summary = asyncio.run(caller())
    assert summary.runs == 2 and not summary.stopped
    assert threading.main_thread() not in threads


# ---- through the command line and the plug-in ----------------------------------------------

ASYNC_TEAM = """
import asyncio
from korvale.adapters.langgraph import LangGraphNodeAgent
from korvale.adapters.raw import RawAgent

async def planner(message, state):
    await asyncio.sleep(0)
    return "plan for " + message["content"]

async def run_writer(state):
    await asyncio.sleep(0)
    return {"messages": [{"role": "assistant", "content": "draft"}]}

agents = {"planner": RawAgent("planner", planner),
          "writer": LangGraphNodeAgent("writer", run_writer)}
"""

YIELDING = """
from korvale.adapters.raw import RawAgent

async def planner(message, state):
    yield "plan"

agents = {"planner": RawAgent("planner", planner), "writer": RawAgent("writer", planner)}
"""

SCENARIO = """\
name: Async team
agents: [{name: planner}, {name: writer}]
turns: 4
runs: 2
assertions: [{name: no_deadlock}]
"""

# agents file, korvale run's options -> its exit status and a line of its output; the plug-in's
# outcome and a line of its report
ROADS = {
    "async-agents-awaited": (ASYNC_TEAM, ["--view"], 0, "      plan for draft", "passed", None),
    "async-generator": (YIELDING, [], 1, "Runs 1 and 2 stopped on the same error: TypeError: the "
                        "agent answered with an async generator (an async def that yields), "
                        "which is not a reply: return the reply instead of yielding it (while "
                        "agent 'planner' took turn 1)", "failed",
                        "Runs 1 and 2 stopped on the same error: TypeError: the agent answered "
                        "with an async generator"),
}


@pytest.mark.parametrize("road", ROADS)
def test_async_agents_through_korvale_run(tmp_path, monkeypatch, capsys, road):
    agents, options, status, line, _, _ = ROADS[road]
    (tmp_path / "agents.py").write_text(agents)
    (tmp_path / "scenario.yaml").write_text(SCENARIO)
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        assert main(["run", "scenario.yaml", *options]) == status
        assert unawaited_warnings(record) == []
    out, err = capsys.readouterr()
    assert line in out.splitlines()
    assert "coroutine" not in out and err == ""


@pytest.fixture
def plug_in_only(pytester, monkeypatch):
    import korvale.suite_hook

    monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    pytester.plugins.append(korvale.suite_hook)
    return pytester


@pytest.mark.parametrize("road", ROADS)
def test_async_agents_through_the_plug_in(plug_in_only, road):
    agents, _, _, _, outcome, line = ROADS[road]
    plug_in_only.makefile(".py", agents=agents)
    plug_in_only.makefile(".yaml", scenario=SCENARIO)
    result = plug_in_only.runpytest("-p", "korvale.suite_hook", "-W", "error::RuntimeWarning")
    result.assert_outcomes(**{outcome: 1})
    if line:
        result.stdout.fnmatch_lines([f"*{line}*"])
    assert "coroutine" not in result.stdout.str()


# Runs async test functions in a loop of their own, as pytest-asyncio does.
ASYNC_TESTS_CONFTEST = """
import asyncio, inspect
import pytest

@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if inspect.iscoroutinefunction(pyfuncitem.obj):
        arguments = {name: pyfuncitem.funcargs[name]
                     for name in pyfuncitem._fixtureinfo.argnames}
        asyncio.run(pyfuncitem.obj(**arguments))
        return True
"""

ASYNC_TEST = """
import asyncio
from korvale.cli import main

async def test_korvale_inside_a_running_loop(capsys):
    caller = asyncio.get_running_loop()
    assert main(["run", "scenario.yaml"]) == 0
    assert "no_deadlock passed in every run." in capsys.readouterr().out
    assert asyncio.get_running_loop() is caller and not caller.is_closed()
"""


def test_async_tests_and_scenarios_of_async_agents_in_one_pytest_run(plug_in_only):
    plug_in_only.makefile(".py", agents=ASYNC_TEAM, conftest=ASYNC_TESTS_CONFTEST,
                          test_inside=ASYNC_TEST)
    plug_in_only.makefile(".yaml", scenario=SCENARIO)
    result = plug_in_only.runpytest("-p", "korvale.suite_hook", "-W", "error::RuntimeWarning")
    result.assert_outcomes(passed=2)


def test_korvale_run_from_asyncio_run(tmp_path):
    (tmp_path / "agents.py").write_text(ASYNC_TEAM)
    (tmp_path / "scenario.yaml").write_text(SCENARIO)
    script = ("import asyncio\nfrom korvale.cli import main\n"
              "async def run():\n    return main(['run', 'scenario.yaml'])\n"
              "raise SystemExit(asyncio.run(run()))\n")
    done = subprocess.run([sys.executable, "-W", "error", "-c", script], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    assert "no_deadlock passed in every run." in done.stdout


PAUSING = """
import asyncio, pathlib
from korvale.adapters.raw import RawAgent

async def ticks():
    try:
        while True:
            yield 1
    finally:
        pathlib.Path("generator finalised").touch()

async def planner(message, state):
    if message["turn"] == 3:
        open_ticks = ticks()
        await open_ticks.__anext__()
        pathlib.Path("paused").touch()
        try:
            await asyncio.sleep(60)
        finally:
            pathlib.Path("reply cancelled").touch()
    return "plan"

async def writer(message, state):
    return "draft"

agents = {"planner": RawAgent("planner", planner), "writer": RawAgent("writer", writer)}
"""


def test_ctrl_c_mid_await_ends_korvale_run_cleanly(tmp_path):
    (tmp_path / "agents.py").write_text(PAUSING)
    (tmp_path / "scenario.yaml").write_text(SCENARIO)
    child = subprocess.Popen([sys.executable, "-X", "dev", "-m", "korvale", "run",
                              "scenario.yaml"], cwd=tmp_path, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(1200):
        if (tmp_path / "paused").exists() or child.poll() is not None:
            break
        time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert (child.returncode, err) == (130, "")
    assert out.splitlines()[-1] == ("No property was judged: run 1 was interrupted by Ctrl-C and "
                                    "1 run was not started.")
    assert (tmp_path / "reply cancelled").exists()
    assert (tmp_path / "generator finalised").exists()
