"""SyslogHandler against a real collector: an rsyslog started by the tests in
the foreground on a loopback port, with its own configuration in a temporary
folder, writing the fields of every record it receives into a file. Covers
the RFC 5424 fields over UDP and TCP, the order of records, a collector that
restarts or is not there, fork, and the errors of a configuration that cannot
be built."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from tarsk.pontil.pontil import Level, Logger, SyslogHandler

RSYSLOGD = shutil.which("rsyslogd") or next(
    (path for path in ("/usr/sbin/rsyslogd", "/sbin/rsyslogd") if os.access(path, os.X_OK)), None)

pytestmark = pytest.mark.skipif(
    RSYSLOGD is None, reason="rsyslogd is not installed (Debian package rsyslog; `make system-packages` installs it)")

FIELDS = ["pri", "protocol-version", "timereported:::date-rfc3339", "hostname", "app-name", "procid", "msgid",
          "structured-data", "msg"]


def free_port() -> int:
    """A loopback port free for both UDP and TCP."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                try:
                    udp.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port


class Collector:
    """One rsyslogd on 127.0.0.1:`port` (UDP and TCP), restartable."""

    def __init__(self, directory: Path):
        self.directory = directory
        self.port = free_port()
        self.output = directory / "received.log"
        self.config = directory / "rsyslog.conf"
        template = "\\t".join(f"%{field}%" for field in FIELDS) + "\\n"
        self.config.write_text(textwrap.dedent(f"""\
            global(workDirectory="{directory}" maxMessageSize="64k")
            module(load="imudp")
            module(load="imtcp")
            input(type="imudp" address="127.0.0.1" port="{self.port}")
            input(type="imtcp" address="127.0.0.1" port="{self.port}")
            template(name="fields" type="string" string="{template}")
            action(type="omfile" file="{self.output}" template="fields")
            """))
        self.process: subprocess.Popen | None = None

    def start(self) -> None:
        # Without the sanitizer runtime that a sanitized test run preloads.
        env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        self.process = subprocess.Popen(
            [RSYSLOGD, "-n", "-f", str(self.config), "-i", str(self.directory / "rsyslogd.pid")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                pytest.fail(f"rsyslogd exited: {self.process.stdout.read().decode(errors='replace')}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        pytest.fail("rsyslogd did not listen within 20 s")

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def records(self) -> list[dict[str, str]]:
        if not self.output.exists():
            return []
        lines = self.output.read_text(errors="replace").splitlines()
        return [dict(zip(FIELDS, line.split("\t", len(FIELDS) - 1))) for line in lines]

    def messages(self) -> list[str]:
        return [record["msg"] for record in self.records()]

    def wait_for(self, count: int, timeout: float = 20) -> list[dict[str, str]]:
        """The records once there are at least `count`, or after `timeout`."""
        deadline = time.monotonic() + timeout
        while len(records := self.records()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return records


@pytest.fixture
def collector(tmp_path):
    collector = Collector(tmp_path)
    collector.start()
    yield collector
    collector.stop()


class Child:
    """A Python child process that logs through a SyslogHandler on request:
    each line it reads is Python code (a JSON string) run with `log` bound; it
    answers each with the line "ok <seconds the code took>"."""

    SOURCE = """
        import json, os, sys, time
        from tarsk.pontil.pontil import Level, Logger, SyslogHandler
        log = Logger("child", handlers=[SyslogHandler({handler})])
        print("ok", os.getpid(), flush=True)
        for line in sys.stdin:
            began = time.monotonic()
            exec(json.loads(line))
            print("ok", time.monotonic() - began, flush=True)
    """

    def __init__(self, directory: Path, handler: str, name: str = "child.py"):
        script = directory / name
        script.write_text(textwrap.dedent(self.SOURCE.format(handler=handler)))
        self.process = subprocess.Popen([sys.executable, str(script)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=directory)
        self.pid = int(self.answer())

    def answer(self) -> str:
        line = self.process.stdout.readline()
        if not line.startswith("ok "):
            self.process.kill()
            pytest.fail(f"child failed: {line}{self.process.stderr.read()}")
        return line.split()[1]

    def run(self, code: str) -> float:
        """Runs one line of code in the child; the seconds it took there."""
        self.process.stdin.write(json.dumps(code) + "\n")
        self.process.stdin.flush()
        return float(self.answer())

    def close(self, timeout: float = 20) -> float:
        """Ends the child; the seconds it took to exit."""
        began = time.monotonic()
        self.process.stdin.close()
        try:
            assert self.process.wait(timeout=timeout) == 0, self.process.stderr.read()
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        return time.monotonic() - began


def handler_text(port: int, protocol: str, **more: object) -> str:
    options = {"port": port, "protocol": protocol, **more}
    return ", ".join(f"{name}={value!r}" for name, value in options.items())


@pytest.fixture(params=["udp", "tcp"])
def protocol(request):
    return request.param


# (level method, facility, expected PRI): facility * 8 + severity.
SEVERITIES = [("trace", "user", 15), ("debug", "user", 15), ("info", "local3", 158), ("warn", "daemon", 28),
              ("error", "kern", 3), ("critical", "local7", 186)]


def test_records_carry_the_rfc5424_fields(tmp_path, collector, protocol):
    before = datetime.now(timezone.utc)
    lines = []
    for method, facility, _ in SEVERITIES:
        handler = handler_text(collector.port, protocol, facility=facility, app_name="svc")
        lines.append(f"Logger('x', handlers=[SyslogHandler({handler})]).{method}('{method} é ✓')")
    child = Child(tmp_path, handler_text(collector.port, protocol))
    for line in lines:
        child.run(line)
    child.run("log.flush()")
    child.close()
    records = collector.wait_for(len(SEVERITIES))
    after = datetime.now(timezone.utc)

    assert [(r["pri"], r["app-name"], r["msg"]) for r in records] == [
        (str(pri), "svc", f"{method} é ✓") for method, _, pri in SEVERITIES]
    for record in records:
        assert record["protocol-version"] == "1"
        assert record["hostname"] == socket.gethostname()
        assert record["procid"] == str(child.pid)
        assert record["msgid"] == "-" and record["structured-data"] == "-"
        stamp = datetime.fromisoformat(record["timereported:::date-rfc3339"])
        assert stamp.utcoffset().total_seconds() == 0
        assert before.replace(microsecond=0) <= stamp <= after


def test_many_records_arrive_whole_and_in_order(tmp_path, collector, protocol):
    child = Child(tmp_path, handler_text(collector.port, protocol, level=int(Level.DEBUG)))
    child.run("for i in range(500): log.info(f'record {i} ' + 'x' * (i % 97))")
    child.run("log.trace('filtered by the handler level')")
    child.close()
    expected = [f"record {i} " + "x" * (i % 97) for i in range(500)]
    collector.wait_for(500, timeout=20 if protocol == "tcp" else 3)
    received = collector.messages()
    if protocol == "tcp":
        assert received == expected
    else:
        # A burst of datagrams may overflow the collector's receive buffer;
        # those that arrive are whole and in order.
        assert len(received) >= 100
        positions = [expected.index(message) for message in received]
        assert positions == sorted(set(positions))


APP_NAMES = {
    "script": (["{script}"], "worker.py"),
    "package run with -m": (["-m", "billing"], "billing"),
    "command line": (["-c", "exec(open('{script}').read())"], "python"),
}


@pytest.mark.parametrize("args, expected", APP_NAMES.values(), ids=APP_NAMES.keys())
def test_app_name_defaults_to_the_programs_name(tmp_path, collector, args, expected):
    source = textwrap.dedent(f"""\
        from tarsk.pontil.pontil import Logger, SyslogHandler
        Logger("x", handlers=[SyslogHandler(port={collector.port}, protocol="tcp")]).info("named")
        """)
    script = tmp_path / "worker.py"
    script.write_text(source)
    (tmp_path / "billing").mkdir()
    (tmp_path / "billing" / "__main__.py").write_text(source)
    command = [sys.executable, *(arg.format(script=script) for arg in args)]
    result = subprocess.run(command, capture_output=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert [r["app-name"] for r in collector.wait_for(1)] == [expected]


def test_app_name_defaults_to_the_script_name_and_the_pattern_makes_the_message(tmp_path, collector):
    child = Child(tmp_path, handler_text(collector.port, "tcp"), name="billing-worker.py")
    child.run("h = SyslogHandler(port=%d, protocol='tcp'); h.pattern = '[%%n] %%v'; "
              "Logger('named', handlers=[h]).info('with pattern')" % collector.port)
    child.run("log.info('plain')")
    child.close()
    records = collector.wait_for(2)
    assert [(r["app-name"], r["msg"]) for r in records] == [
        ("billing-worker.py", "[named] with pattern"), ("billing-worker.py", "plain")]


def test_record_too_long_for_a_datagram_is_cut_at_a_character(tmp_path, collector):
    # 100,000 bytes of two-byte characters: sent whole, the datagram would be
    # refused by the socket and the record lost.
    child = Child(tmp_path, handler_text(collector.port, "udp"))
    child.run("log.info('é' * 50000)")
    child.run("log.info('after')")
    child.close()
    records = collector.wait_for(2)
    assert [r["msg"] for r in records][1:] == ["after"]
    cut = records[0]["msg"]
    assert 30000 < len(cut) < 50000 and cut == "é" * len(cut)


def test_tcp_tries_each_address_of_the_host(tmp_path, collector):
    # "localhost" may resolve to ::1 first, where the collector does not listen.
    child = Child(tmp_path, handler_text(collector.port, "tcp", host="localhost"))
    child.run("log.info('by name')")
    child.close()
    assert [r["msg"] for r in collector.wait_for(1)] == ["by name"]


def test_restart_of_the_collector(tmp_path, collector, protocol):
    child = Child(tmp_path, handler_text(collector.port, protocol))
    child.run("for i in range(5): log.info(f'first {i}')")
    assert len(collector.wait_for(5)) == 5

    collector.stop()
    # The collector is away: the calls return at once. Over TCP the records
    # wait in order for the collector; a UDP datagram sent now is lost.
    slowest = child.run("import time\nfor i in range(5): log.info(f'away {i}')")
    assert slowest < 0.5
    collector.start()
    time.sleep(0.3)  # the new collector's UDP input may open after its TCP one
    child.run("for i in range(5): log.info(f'back {i}')")
    exit_time = child.close()

    if protocol == "tcp":
        expected = [f"{word} {i}" for word in ("first", "away", "back") for i in range(5)]
    else:
        expected = [f"{word} {i}" for word in ("first", "back") for i in range(5)]
    collector.wait_for(len(expected))
    assert collector.messages() == expected
    assert exit_time < 10


def test_collector_that_is_not_there_neither_blocks_nor_hangs_the_exit(tmp_path, protocol):
    port = free_port()
    child = Child(tmp_path, handler_text(port, protocol))
    took = child.run("for i in range(1000): log.info(f'nobody {i}')")
    assert took < 1.0
    assert child.run("log.flush()") < 3.0
    assert child.close() < 5.0


# Records logged over TCP right before the interpreter ends still leave,
# whoever holds the logger then: the script, the registry of the default
# logger, or a background logger's worker; and threads keep their own order.
EXIT_CASES = {
    "script's logger": "log = Logger('x', handlers=[handler])",
    "default logger": "log = Logger('x', handlers=[handler], set_default=True, intercept_stdlib_logging=False)",
    "background logger": "log = BackgroundLogger('x', handlers=[handler])",
}


@pytest.mark.parametrize("make", EXIT_CASES.values(), ids=EXIT_CASES.keys())
def test_records_logged_before_exit_arrive(tmp_path, collector, make):
    script = tmp_path / "exiting.py"
    script.write_text(textwrap.dedent(f"""\
        import threading
        from tarsk.pontil.pontil import BackgroundLogger, Logger, SyslogHandler
        handler = SyslogHandler(port={collector.port}, protocol="tcp")
        {make}
        def write(name):
            for i in range(100):
                log.info(f"{{name}} {{i}}")
        threads = [threading.Thread(target=write, args=(f"t{{n}}",)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        """))
    began = time.monotonic()
    result = subprocess.run([sys.executable, str(script)], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert time.monotonic() - began < 10
    messages = [record["msg"] for record in collector.wait_for(400)]
    assert len(messages) == 400
    for n in range(4):
        assert [m for m in messages if m.startswith(f"t{n} ")] == [f"t{n} {i}" for i in range(100)]


def test_forked_child_sends_its_own_records(tmp_path, collector, protocol):
    child = Child(tmp_path, handler_text(collector.port, protocol))
    child.run("log.info('parent before fork')")
    child.run("pid = os.fork()\nif pid == 0:\n    log.info('from the fork')\n    log.flush()\n    os._exit(0)\n"
              "os.waitpid(pid, 0)")
    child.run("log.info('parent after fork')")
    child.close()
    records = collector.wait_for(3)
    by_message = {r["msg"]: r["procid"] for r in records}
    assert sorted(by_message) == ["from the fork", "parent after fork", "parent before fork"]
    assert by_message["parent before fork"] == by_message["parent after fork"] == str(child.pid)
    assert by_message["from the fork"] not in ("", str(child.pid))


BUILD_ERRORS = {
    "unresolvable host": (dict(host="no-such-host.invalid"), ValueError, "cannot resolve syslog host"),
    "empty host": (dict(host=""), ValueError, "cannot resolve syslog host|must not be empty"),
    "host None": (dict(host=None), AttributeError, "encode"),
    "NUL in the host": (dict(host="127.0.0.1\0.evil"), ValueError, "^embedded null byte$"),
}


@pytest.mark.parametrize("options, error, pattern", BUILD_ERRORS.values(), ids=BUILD_ERRORS.keys())
def test_configuration_that_cannot_be_built_raises(options, error, pattern):
    with pytest.raises(error, match=pattern):
        Logger("bad", handlers=[SyslogHandler(**options)])


class Answering(SyslogHandler):
    """Answers with values the setters would refuse."""
    protocol = property(lambda self: "sctp")
    facility = property(lambda self: "nowhere")
    port = property(lambda self: 70000)


@pytest.mark.parametrize("name, text", [("protocol", "protocol must be 'udp' or 'tcp', not 'sctp'"),
                                        ("facility", "unknown syslog facility 'nowhere'"),
                                        ("port", "port must be 1 to 65535, not 70000")])
def test_logger_checks_what_a_subclass_answers(name, text):
    answering = type("One", (SyslogHandler,), {name: vars(Answering)[name]})
    with pytest.raises(ValueError) as raised:
        Logger("bad", handlers=[answering()])
    assert str(raised.value) == text
