"""setup_socket: the wake-up socket with a large receive buffer, made through
Python's `socket` module and reporting through the module's `logger`."""

from __future__ import annotations

import errno
import os
import socket
import types

import pytest

import tarsk.utils.dravel.dravel as dravel
from tarsk.utils.dravel.dravel import setup_socket

SO_RCVBUFFORCE = 33
PRIVILEGE_WARNING = "SO_RCVBUFFORCE needs CAP_NET_ADMIN (sudo or setcap). Falling back to SO_RCVBUF."


class RecordingLogger:
    def __init__(self):
        self.calls: list[tuple[str, str]] = []

    def warn(self, message):
        self.calls.append(("warn", message))

    def debug(self, message):
        self.calls.append(("debug", message))


@pytest.fixture
def logger(monkeypatch):
    recording = RecordingLogger()
    monkeypatch.setattr(dravel, "logger", recording)
    return recording


class ScriptedSocket(socket.socket):
    """A real UDP socket whose option calls are recorded and can be made to fail."""

    options: list = []
    failures: dict = {}

    def setsockopt(self, level, option, value):
        ScriptedSocket.options.append((level, option, value))
        if option in ScriptedSocket.failures:
            raise ScriptedSocket.failures[option]
        super().setsockopt(level, option, value)


@pytest.fixture
def scripted(monkeypatch):
    monkeypatch.setattr(socket, "socket", ScriptedSocket)
    monkeypatch.setattr(ScriptedSocket, "options", [])
    monkeypatch.setattr(ScriptedSocket, "failures", {})
    return ScriptedSocket


def granted(sock) -> str:
    return f"SO_RCVBUF= {sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)}"


@pytest.mark.parametrize("blocking", [True, False])
def test_returns_an_unbound_udp_socket_blocking_as_asked(logger, blocking):
    with setup_socket(blocking, 65536) as sock:
        assert (sock.family, sock.type) == (socket.AF_INET, socket.SOCK_DGRAM)
        assert sock.getblocking() is blocking
        assert sock.getsockname() == ("0.0.0.0", 0)
        assert logger.calls[-1] == ("debug", granted(sock))


@pytest.mark.skipif(os.geteuid() != 0, reason="forcing the size needs CAP_NET_ADMIN")
def test_with_the_privilege_the_size_is_forced_past_the_system_limit(logger):
    limit = int(open("/proc/sys/net/core/rmem_max").read())
    with setup_socket(True, limit * 2) as sock:
        assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) >= limit * 2
        assert logger.calls == [("debug", granted(sock))]


@pytest.mark.parametrize("recvbuf", [0, -5])
def test_no_positive_size_sets_no_option_but_logs_the_size(logger, scripted, recvbuf):
    with setup_socket(True, recvbuf) as sock:
        assert scripted.options == []
        assert logger.calls == [("debug", granted(sock))]


FORCE_FAILURES = {
    "EPERM": (OSError(errno.EPERM, "Operation not permitted"), PRIVILEGE_WARNING),
    "EACCES": (PermissionError(errno.EACCES, "Permission denied"), PRIVILEGE_WARNING),
    "other errno": (OSError(errno.EINVAL, "Invalid argument"),
                    "WARNING: SO_RCVBUFFORCE failed ([Errno 22] Invalid argument). Falling back."),
    "no errno": (OSError("odd"), "WARNING: SO_RCVBUFFORCE failed (odd). Falling back."),
}


@pytest.mark.parametrize("error, warning", FORCE_FAILURES.values(), ids=FORCE_FAILURES.keys())
def test_a_refused_forced_size_warns_and_falls_back(logger, scripted, error, warning):
    scripted.failures[SO_RCVBUFFORCE] = error
    with setup_socket(True, 4096) as sock:
        assert scripted.options == [(socket.SOL_SOCKET, SO_RCVBUFFORCE, 4096),
                                    (socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)]
        assert logger.calls == [("warn", warning), ("debug", granted(sock))]


def test_a_failing_fallback_propagates_with_the_refusal_as_its_context(logger, scripted):
    refusal = OSError(errno.EPERM, "Operation not permitted")
    scripted.failures.update({SO_RCVBUFFORCE: refusal, socket.SO_RCVBUF: OSError(errno.ENOBUFS, "no room")})
    with pytest.raises(OSError, match="no room") as raised:
        setup_socket(True, 4096)
    assert raised.value.__context__ is refusal
    assert logger.calls == [("warn", PRIVILEGE_WARNING)]


def test_only_oserror_of_the_forced_size_is_caught(logger, scripted):
    scripted.failures[SO_RCVBUFFORCE] = ValueError("not an OSError")
    with pytest.raises(ValueError, match="not an OSError"):
        setup_socket(True, 4096)
    assert logger.calls == []


@pytest.mark.parametrize("platform", ["darwin", "win32"])
def test_other_platforms_set_the_ordinary_size_and_propagate_its_error(monkeypatch, logger, scripted, platform):
    monkeypatch.setattr(dravel, "sys", types.SimpleNamespace(platform=platform))
    with setup_socket(True, 4096) as sock:
        assert scripted.options == [(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)]
        assert logger.calls == [("debug", granted(sock))]
    scripted.failures[socket.SO_RCVBUF] = OSError(errno.ENOBUFS, "no room")
    with pytest.raises(OSError, match="no room"):
        setup_socket(True, 4096)


@pytest.mark.parametrize("name, recvbuf", [("logger", 0), ("sys", 4096)])
def test_a_deleted_module_global_raises_name_error(monkeypatch, name, recvbuf):
    monkeypatch.delattr(dravel, name)
    with pytest.raises(NameError, match=rf"^name '{name}' is not defined$"):
        setup_socket(True, recvbuf)


def test_arguments_bind_like_the_signature(logger):
    setup_socket(recvbuf=0, blocking=[]).close()
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        setup_socket(True)
    with pytest.raises(TypeError):
        setup_socket(True, "16")
    with pytest.raises(OverflowError):
        setup_socket(True, 2**31)
