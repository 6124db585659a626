"""Awaiting what async agents answer with. An agent written `async def` (a handler, a node
function, a framework call, an adapter's own step) answers with an awaitable; the engine awaits
it on an event loop of the run, made at the run's first awaitable and closed when the run ends,
so that clients an agent keeps across turns work within a run and nothing is left pending after
it. A run whose agents answer with text never makes a loop."""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import signal
import threading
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
_OTHER_LOOP = ("each run has an event loop of its own, closed when the run ends: an async "
               "client made outside the run, at import say, stays bound to the loop it first "
               "ran on")


class RunLoop:
    """The event loop of one run: made when the run's first awaitable arrives, closed by
    `close()` (its tasks cancelled and finished, its async generators and executor shut down).

    It runs in the calling thread while a reply is awaited. A thread that runs an event loop
    already (a notebook, an async test) cannot run a second one, so there it runs on a thread
    of its own while the calling thread waits for each reply."""

    __slots__ = ("_driver",)

    def __init__(self) -> None:
        self._driver: _HereDriver | _ThreadDriver | None = None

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

    def close(self) -> None:
        driver, self._driver = self._driver, None
        if driver is not None:
            driver.close()

    def _start(self) -> _HereDriver | _ThreadDriver:
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            self._driver = _HereDriver()
        else:
            self._driver = _ThreadDriver()
        return self._driver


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

    def close(self) -> None:
        loop = self.loop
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
        loop = self.loop
        try:
            loop.run_forever()
            _finish_tasks(loop)
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            loop.close()

    def wait_for(self, value: Any) -> Any:
        try:
            # The task runs in a copy of the caller's context, as it would in the caller's loop.
            future = asyncio.run_coroutine_threadsafe(_resolved(value), self.loop)
        except BaseException:
            _close_unawaited(value)
            raise
        try:
            return future.result()
        except concurrent.futures.CancelledError:
            raise RuntimeError(_CANCELLED) from None
        except KeyboardInterrupt:
            future.cancel()
            raise

    def close(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join()


def _finish_tasks(loop: asyncio.AbstractEventLoop) -> None:
    """Cancels what is still pending on `loop` and lets it end, as `asyncio.run` does."""
    tasks = asyncio.all_tasks(loop)
    if not tasks:
        return
    for task in tasks:
        task.cancel()
    loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
    for task in tasks:
        if not task.cancelled() and task.exception() is not None:
            loop.call_exception_handler({
                "message": "an error raised by a task of an agent as its run ended",
                "exception": task.exception(), "task": task})
