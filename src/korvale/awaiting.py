"""Awaiting what async agents answer with. An agent written `async def` (a handler, a node
function, a framework call, an adapter's own step) answers with an awaitable; the engine awaits
it on one event loop that serves every run of a series, made at the first awaitable and closed
when the runs end. So async clients an agent keeps work across turns and across runs (a client
made at import binds to the loop it is first used on, and that loop stays open), and at the end
of each run whatever the run left pending is cancelled, so no run's tasks reach the next. Runs
whose agents answer with text never make a loop."""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import signal
import threading
import weakref
from typing import Any, Callable


def then(value: Any, finish: Callable[[Any], Any]) -> Any:
    """`finish(value)`; when `value` is awaitable, an awaitable of `finish` of what it comes
    to, for the engine to await. An adapter passes what its agent answered through this."""
    if inspect.isawaitable(value):
        return _Finishing(value, finish)
    if inspect.isasyncgen(value):
        raise TypeError(not_a_reply(value))
    return finish(value)


def not_a_reply(value: Any) -> str:
    """Why `value`, which an agent answered with, is not a reply."""
    if inspect.isasyncgen(value):
        return ("the agent answered with an async generator (an async def that yields), which "
                "is not a reply: return the reply instead of yielding it")
    return f"step() returned {type(value).__name__}; it must return text"


class _Finishing:
    """An awaitable of `finish` of what `pending` comes to; closing it closes `pending`, so
    that an awaitable never awaited leaves no warning behind."""

    __slots__ = ("_pending", "_finish")

    def __init__(self, pending: Any, finish: Callable[[Any], Any]) -> None:
        self._pending = pending
        self._finish = finish

    def __await__(self) -> Any:
        value = yield from _resolved(self._pending).__await__()
        return self._finish(value)

    def close(self) -> None:
        _close_unawaited(self._pending)


async def _resolved(value: Any) -> Any:
    """What `value` comes to once awaited, and awaited again while that is awaitable."""
    while inspect.isawaitable(value):
        value = await value
    if inspect.isasyncgen(value):
        raise TypeError(not_a_reply(value))
    return value


def _close_unawaited(value: Any) -> None:
    if inspect.iscoroutine(value) or isinstance(value, _Finishing):
        value.close()


_CANCELLED = "the awaited reply was cancelled, and not by korvale"
# What asyncio and the libraries on it say of an object bound to another event loop.
_OTHER_LOOP_SIGNS = ("Event loop is closed", "different loop", "different event loop")
_OTHER_LOOP = ("korvale awaits the agents on an event loop of its own, one for a whole series "
               "of runs: an async client first used on another event loop stays bound to that "
               "loop")


class RunLoop:
    """The event loop of a series of runs: made when the first awaitable arrives; `end_run()`
    cancels and finishes what a run left pending, `close()` also shuts down the async generators
    and the executor and closes the loop.

    It runs in the calling thread while a reply is awaited. A thread that runs an event loop
    already (a notebook, an async test) cannot run a second one, so there it runs on a thread
    of its own while the calling thread waits for each reply."""

    __slots__ = ("_driver", "_closing", "__weakref__")

    def __init__(self) -> None:
        self._driver: _HereDriver | _ThreadDriver | None = None
        self._closing: weakref.finalize | None = None

    def settle(self, value: Any) -> Any:
        """`value`, or what it comes to when it is awaitable."""
        if not inspect.isawaitable(value):
            return value
        try:
            driver = self._driver or self._start()
        except BaseException:
            _close_unawaited(value)
            raise
        try:
            return driver.wait_for(value)
        except RuntimeError as error:
            if any(sign in str(error) for sign in _OTHER_LOOP_SIGNS):
                error.add_note(_OTHER_LOOP)
            raise

    def end_run(self) -> None:
        """Cancels the tasks a run left behind and lets them end; the loop stays open."""
        if self._driver is not None:
            self._driver.end_run()

    def close(self) -> None:
        closing, self._closing, self._driver = self._closing, None, None
        if closing is not None:
            closing()

    def _start(self) -> _HereDriver | _ThreadDriver:
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            driver: _HereDriver | _ThreadDriver = _HereDriver()
        else:
            driver = _ThreadDriver()
        # A caller that never closes it (a script calling run_one) leaves no loop open.
        self._closing = weakref.finalize(self, driver.close)
        self._driver = driver
        return driver


class _HereDriver:
    """Runs the loop in the calling thread, only while a reply is awaited. Ctrl-C while it
    runs cancels the reply, which then ends as its code decides, before `KeyboardInterrupt`
    is raised: an interrupt raised inside the loop's own code could leave it unable to close."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self._task: asyncio.Task | None = None
        self._interrupted = False

    def wait_for(self, value: Any) -> Any:
        try:
            task = self._task = self.loop.create_task(_resolved(value))
        except BaseException:
            _close_unawaited(value)
            raise
        self._interrupted = False
        try:
            with self._ctrl_c_cancels():
                self.loop.run_until_complete(task)
        except (Exception, asyncio.CancelledError) as error:
            # Whatever a cancelled reply ends with, Ctrl-C is what stopped it.
            if self._interrupted:
                raise KeyboardInterrupt from None
            if isinstance(error, asyncio.CancelledError):
                raise RuntimeError(_CANCELLED) from None
            raise
        finally:
            self._task = None
        if self._interrupted:
            raise KeyboardInterrupt
        return task.result()

    def _ctrl_c_cancels(self) -> Any:
        here = threading.current_thread() is threading.main_thread()
        previous = signal.getsignal(signal.SIGINT) if here else None
        return _Handler(self._on_ctrl_c, previous) if callable(previous) else _NoHandler()

    def _on_ctrl_c(self, previous: Callable, signum: int, frame: Any) -> None:
        try:
            previous(signum, frame)
        except KeyboardInterrupt:
            task = self._task
            if self._interrupted or task is None or task.done():
                raise  # a second Ctrl-C is not held back
            self._interrupted = True
            task.cancel()
            # select() may wait long; this wakes it.
            self.loop.call_soon_threadsafe(lambda: None)

    def end_run(self) -> None:
        _finish_tasks(self.loop)

    def close(self) -> None:
        if asyncio._get_running_loop() is None:
            _shut_down(self.loop)
            return
        # Closed by the collector while another loop runs in this thread, which then cannot run
        # this one: it is shut down on a thread of its own.
        closing = threading.Thread(target=_shut_down, args=(self.loop,), name="korvale loop end")
        closing.start()
        closing.join()


def _shut_down(loop: asyncio.AbstractEventLoop) -> None:
    """Ends what is pending on `loop`, shuts down its async generators and executor, closes it."""
    try:
        _finish_tasks(loop)
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.run_until_complete(loop.shutdown_default_executor())
    finally:
        loop.close()


class _Handler:
    """Puts `handler(previous, signum, frame)` in place of the SIGINT handler `previous`
    for the length of a `with` block."""

    def __init__(self, handler: Callable, previous: Callable) -> None:
        self._handler = handler
        self._previous = previous

    def __enter__(self) -> None:
        previous = self._previous
        signal.signal(signal.SIGINT, lambda signum, frame: self._handler(previous, signum, frame))

    def __exit__(self, *exc: Any) -> None:
        signal.signal(signal.SIGINT, self._previous)


class _NoHandler:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: Any) -> None:
        return None


class _ThreadDriver:
    """Runs the loop on a thread of its own; the calling thread waits for each reply, and
    Ctrl-C there cancels it."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._serve, name="korvale run loop",
                                        daemon=True)
        try:
            self._thread.start()
        except BaseException:
            self.loop.close()
            raise

    def _serve(self) -> None:
        try:
            self.loop.run_forever()
        finally:
            _shut_down(self.loop)

    def wait_for(self, value: Any) -> Any:
        try:
            # The task runs in a copy of the caller's context, as it would in the caller's loop.
            future = asyncio.run_coroutine_threadsafe(_carried(value), self.loop)
        except BaseException:
            _close_unawaited(value)
            raise
        try:
            reply, escaped = future.result()
        except concurrent.futures.CancelledError:
            raise RuntimeError(_CANCELLED) from None
        except KeyboardInterrupt:
            future.cancel()
            raise
        if escaped is not None:
            raise escaped
        return reply

    def end_run(self) -> None:
        asyncio.run_coroutine_threadsafe(_cancel_pending(), self.loop).result()

    def close(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        if threading.current_thread() is not self._thread:
            self._thread.join()


async def _carried(value: Any) -> tuple[Any, BaseException | None]:
    """What `value` comes to, or the SystemExit or KeyboardInterrupt that the agent's code
    raised on the way: raised inside the loop, either would end the loop's thread, and every
    later reply would wait for it forever."""
    try:
        return await _resolved(value), None
    except (SystemExit, KeyboardInterrupt) as error:
        return None, error


def _finish_tasks(loop: asyncio.AbstractEventLoop) -> None:
    """Cancels what is still pending on `loop` (not running) and lets it end."""
    loop.run_until_complete(_cancel_pending())


async def _cancel_pending() -> None:
    """Cancels every other task of the running loop and waits for them to end, as `asyncio.run`
    does at its end. Two passes of the loop first: an async generator dropped during the run is
    closed by a task that its finalizer schedules, made in the first pass and run in the second,
    and that closing belongs to the run."""
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    loop = asyncio.get_running_loop()
    tasks = asyncio.all_tasks(loop) - {asyncio.current_task()}
    if not tasks:
        return
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    for task in tasks:
        if not task.cancelled() and task.exception() is not None:
            loop.call_exception_handler({
                "message": "an error raised by a task of an agent as its run ended",
                "exception": task.exception(), "task": task})
