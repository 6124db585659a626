"""Saving a trace over what is not a plain file in a writable folder: FIFOs and devices are
written into and never replaced, folders and sockets are refused, a file whose folder takes no
new file is written where it is, and every name the file system takes can be saved."""

import errno
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvale.trace import Trace
from tracekit import message, state


def sample() -> Trace:
    return Trace([
        message(1, "hello", sender="a", receiver="b", metadata={"n": 1}),
        state(1, "a", {"notes": ["x" * 40] * 3}),
        message(2, "there ✓", sender="b", receiver="a"),
    ])


@pytest.fixture
def saved_bytes(tmp_path):
    """What saving sample() to a new regular file writes."""
    path = tmp_path / "expected" / "run.jsonl"
    path.parent.mkdir()
    sample().to_jsonl(path)
    return path.read_bytes()


def kind(path) -> int:
    return stat.S_IFMT(os.stat(path).st_mode)


def big() -> Trace:
    """A trace larger than a pipe holds: its writer waits for the reader to read."""
    return Trace([message(n, "x" * 1000, sender="a", receiver="b") for n in range(300)])


def fifo_in(folder):
    os.mkfifo(folder / "live.jsonl")
    return folder / "live.jsonl"


def link_to_fifo_in(folder):
    (folder / "pipes").mkdir()
    os.mkfifo(folder / "pipes" / "live.jsonl")
    (folder / "latest.jsonl").symlink_to(os.path.join("pipes", "live.jsonl"))
    return folder / "latest.jsonl"


def run_script(script: str, *args: str) -> str:
    """Runs `script` in another Python, with this folder importable; what it printed. A script
    that waits for ever fails the test rather than hanging it."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script),
                           os.path.dirname(__file__), *args],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def device(folder, name: str, minor: int) -> str:
    """A memory character device (/dev/null is minor 3, /dev/full 7): a node of our own where
    this process may make one, never the machine's, which a faulty save as root would replace."""
    node = folder / name
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, minor))
    except PermissionError:
        if os.geteuid() == 0:
            pytest.skip("making a device node needs CAP_MKNOD")
        return f"/dev/{name}"  # which this process cannot replace
    return str(node)


class TestWrittenIntoAsItIs:
    @pytest.mark.parametrize("make", [fifo_in, link_to_fifo_in], ids=["fifo", "link-to-fifo"])
    @pytest.mark.parametrize("trace", [sample, big, Trace], ids=["sample", "big", "empty"])
    def test_a_fifo_s_reader_gets_the_trace_and_the_fifo_stays(self, tmp_path, make, trace):
        trace().to_jsonl(tmp_path / "expected.jsonl")
        folder = tmp_path / "out"
        folder.mkdir()
        target = make(folder)
        before = sorted(p.name for p in folder.rglob("*"))
        # The reader is another process: a save that never opened the FIFO leaves it waiting,
        # which fails the test rather than hanging it.
        with open(tmp_path / "read.jsonl", "wb") as read:
            reader = subprocess.Popen(["cat", str(target)], stdout=read)
        try:
            trace().to_jsonl(target)
            reader.wait(timeout=60)
        finally:
            reader.kill()
            reader.wait()
        assert (tmp_path / "read.jsonl").read_bytes() == (tmp_path / "expected.jsonl").read_bytes()
        assert kind(target) == stat.S_IFIFO
        assert sorted(p.name for p in folder.rglob("*")) == before

    def test_a_process_s_standard_output_through_its_dev_link(self, saved_bytes):
        # /dev/stdout links to /proc/self/fd/1, which names a pipe here: the pipe gets the trace.
        printed = run_script("""
            import sys
            sys.path.insert(0, sys.argv[1])
            from test_trace_save import sample
            sample().to_jsonl("/dev/stdout")
        """)
        assert printed == saved_bytes.decode()

    @pytest.mark.parametrize("name, minor, failure", [
        ("null", 3, None),
        ("full", 7, errno.ENOSPC),  # a device's own error names the file
    ])
    def test_a_character_device_stays_what_it_is(self, tmp_path, name, minor, failure):
        node = device(tmp_path, name, minor)
        before = os.stat(node)
        if failure is None:
            sample().to_jsonl(node)
        else:
            with pytest.raises(OSError) as raised:
                sample().to_jsonl(node)
            assert (raised.value.errno, raised.value.filename) == (failure, node)
        after = os.stat(node)
        assert (after.st_ino, after.st_mode, after.st_rdev) == (
            before.st_ino, before.st_mode, before.st_rdev)
        assert not [entry for entry in os.listdir(os.path.dirname(node)) if entry.endswith(".tmp")]

    def test_python_runs_on_while_a_fifo_waits(self, tmp_path):
        # A reader thread of the same process reads the trace while the writer waits for it; a
        # signal ends the wait for a reader that never comes with what its handler raised.
        printed = run_script("""
            import json, os, signal, sys, threading
            sys.path.insert(0, sys.argv[1])
            from test_trace_save import big

            fifo, seen = sys.argv[2], {}
            os.mkfifo(fifo)
            def reader():
                with open(fifo, "rb") as stream:
                    seen["read"] = len(stream.read())
            thread = threading.Thread(target=reader)
            thread.start()
            big().to_jsonl(fifo)
            thread.join()

            class Alarm(Exception):
                pass
            def ring(signum, frame):
                raise Alarm
            signal.signal(signal.SIGALRM, ring)
            threading.Timer(0.2, signal.pthread_kill,
                            (threading.main_thread().ident, signal.SIGALRM)).start()
            try:
                big().to_jsonl(fifo)
            except Alarm:
                seen["alarm"] = os.path.exists(fifo) and not os.path.isfile(fifo)
            print(json.dumps(seen))
        """, str(tmp_path / "live.jsonl"))
        big().to_jsonl(tmp_path / "expected.jsonl")
        size = (tmp_path / "expected.jsonl").stat().st_size
        assert json.loads(printed) == {"read": size, "alarm": True}


def a_folder(folder):
    (folder / "run.jsonl").mkdir()
    return folder / "run.jsonl"


def a_link_to_a_folder(folder):
    (folder / "runs").mkdir()
    (folder / "run.jsonl").symlink_to("runs")
    return folder / "run.jsonl"


def a_socket(folder):
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(folder / "run.jsonl"))
    listening.close()
    return folder / "run.jsonl"


@pytest.mark.parametrize("make, code, made_kind", [
    (a_folder, errno.EISDIR, stat.S_IFDIR),
    (a_link_to_a_folder, errno.EISDIR, stat.S_IFDIR),
    (a_socket, errno.ENXIO, stat.S_IFSOCK),
], ids=["folder", "link-to-folder", "socket"])
def test_what_cannot_hold_a_trace_is_refused_and_left_alone(tmp_path, make, code, made_kind):
    target = make(tmp_path)
    before = sorted(p.name for p in tmp_path.rglob("*"))
    with pytest.raises(OSError) as raised:
        sample().to_jsonl(target)
    assert raised.value.errno == code and raised.value.filename == target
    assert kind(target) == made_kind
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("path, error", [
    ("", FileNotFoundError), (b"", FileNotFoundError), ("run\0.jsonl", ValueError),
    (None, TypeError),
])
def test_what_names_no_file_is_the_error_open_would_raise(tmp_path, monkeypatch, path, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        sample().to_jsonl(path)
    with pytest.raises(error):
        open(path, "w")
    assert list(tmp_path.iterdir()) == []


# Run by another process: as root, it saves as another user, to whom folder permissions apply.
SAVE_IN_A_CLOSED_FOLDER = """
    import json, os, resource, signal, sys
    sys.path.insert(0, sys.argv[1])
    import secrets  # imported before the user changes: the venv may be closed to that user
    from korvale.trace import Trace, TraceEvent
    from test_trace_save import sample

    folder, uid = sys.argv[2], int(sys.argv[3])
    if os.geteuid() == 0:
        os.setgroups([])
        os.setresgid(uid, uid, uid)
        os.setresuid(uid, uid, uid)
    path = os.path.join(folder, "run.jsonl")
    seen = {}
    before = os.stat(path).st_ino
    sample().to_jsonl(path)
    seen["same_file"] = os.stat(path).st_ino == before
    seen["saved"] = open(path, "rb").read().decode()
    try:
        sample().to_jsonl(os.path.join(folder, "new.jsonl"))
    except PermissionError as error:
        seen["new_refused"] = os.path.basename(error.filename)
    # A save cut short (as by a full disk) leaves the file whole.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    events = [TraceEvent(n, "a", "message", {"content": "x" * 100}) for n in range(500)]
    try:
        Trace(events).to_jsonl(path)
    except OSError as error:
        seen["cut_short"] = error.errno
    seen["after"] = open(path, "rb").read().decode()
    print(json.dumps(seen))
"""


def test_a_writable_file_in_a_folder_that_takes_no_new_file_is_saved_in_place(saved_bytes):
    # The folder must be reachable by the other user: not under pytest's private tmp_path.
    nobody = 65534
    folder = tempfile.mkdtemp(prefix="korvale-closed-")
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "run.jsonl")
        with open(path, "w") as earlier:
            earlier.write("earlier\n")
        os.chmod(path, 0o640)
        if os.geteuid() == 0:
            os.chown(path, nobody, nobody)
        os.chmod(folder, 0o555)
        seen = json.loads(run_script(SAVE_IN_A_CLOSED_FOLDER, folder, str(nobody)))
        assert seen == {
            "same_file": True, "saved": saved_bytes.decode(), "new_refused": "new.jsonl",
            "cut_short": errno.EFBIG, "after": saved_bytes.decode()}
        assert sorted(os.listdir(folder)) == ["run.jsonl"]
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


class TestLongNames:
    # Linux file systems take names of up to 255 bytes.
    @pytest.mark.parametrize("name", [
        "r" * 46 + ".jsonl",
        *("r" * (length - 6) + ".jsonl" for length in (237, 238, 250, 254, 255)),
        "é" * 124 + ".jsonl" + "x",  # 255 bytes of two-byte characters and one
        "€" * 83 + ".jsonl",  # 255 bytes of three-byte characters
    ], ids=lambda name: f"{len(name.encode())}-bytes")
    @pytest.mark.parametrize("exists", [False, True], ids=["new", "existing"])
    def test_every_name_the_file_system_takes_is_saved(self, tmp_path, name, exists):
        path = tmp_path / name
        if exists:
            Trace([message(1, "old")]).to_jsonl(path)
        sample().to_jsonl(path)
        assert Trace.from_jsonl(path).events == sample().events
        assert [p.name for p in tmp_path.iterdir()] == [name]

    @pytest.mark.parametrize("name", ["r" * 250 + ".jsonl", "é" * 128], ids=["256", "256-utf8"])
    def test_a_longer_name_is_the_file_system_s_error_naming_the_file(self, tmp_path, name):
        path = tmp_path / name
        with pytest.raises(OSError) as raised:
            sample().to_jsonl(path)
        assert raised.value.errno == errno.ENAMETOOLONG and raised.value.filename == path
        assert list(tmp_path.iterdir()) == []


# Names of every length up to and past the limit, of one-, two- and three-byte characters, with
# what file systems treat specially (dots, white space, an escaped undecodable byte).
NAME_PIECES = st.sampled_from(["r", "é", "€", ".", " ", "\udcff", "jsonl", "-"])


@settings(max_examples=int(os.environ.get("KORVALE_FUZZ_EXAMPLES", "120")), deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pieces=st.lists(NAME_PIECES, max_size=90), repeat=st.integers(1, 4), exists=st.booleans())
def test_any_name_is_saved_or_refused_naming_it_and_nothing_is_left_beside(
        tmp_path, pieces, repeat, exists):
    folder = tmp_path / "runs"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    name = "".join(pieces) * repeat
    path = folder / name
    if exists and path != folder and len(os.fsencode(name)) <= 255 and name not in (".", ".."):
        path.write_bytes(b"earlier\n")
    try:
        sample().to_jsonl(path)
    except OSError as error:
        # Linux file systems take names of up to 255 bytes.
        expected = errno.EISDIR if path.is_dir() else errno.ENAMETOOLONG
        assert (error.errno, error.filename) == (expected, path), error
        assert expected == errno.EISDIR or len(os.fsencode(name)) > 255
    else:
        assert Trace.from_jsonl(path).events == sample().events
    assert all(not entry.startswith(".") or entry == name for entry in os.listdir(folder))
