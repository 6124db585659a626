"""Traces read and built on Python threads that end while others start. Each thread keeps its
own file parser and its own block of text; what a thread stored must stay whole after it ends,
and its ending must not disturb the threads that come after it (under ThreadSanitizer, this is
where glibc frees an ended thread's thread-local storage)."""

import threading

from korvale.trace import Trace
from tracekit import message


def test_what_ended_threads_read_and_added_stays_whole(tmp_path):
    path = tmp_path / "run.jsonl"
    recorded = [message(n, f"text {n} ✓", sender="a", receiver="b") for n in range(1, 51)]
    Trace(recorded).to_jsonl(path)
    built = {}

    def read_and_add(number):
        trace = Trace.from_jsonl(path)
        trace.add(message(99, f"late {number}", sender="b", receiver="a"))
        built[number] = trace

    # More threads at once than glibc keeps the stacks of, so that ended threads' storage is
    # freed while later ones start.
    for first in range(0, 36, 12):
        threads = [threading.Thread(target=read_and_add, args=(number,))
                   for number in range(first, first + 12)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert sorted(built) == list(range(36))
    for number, trace in built.items():
        contents = [event.data["content"] for event in trace.get_messages()]
        assert contents == [f"text {n} ✓" for n in range(1, 51)] + [f"late {number}"]
