"""The exceptions this package raises. All are OSError, with the errno when there is one."""

from __future__ import annotations

import os

from . import _native


class KxError(OSError):
    """Something the helper could not do, or the conversation with it failed.

    ``errno`` holds the error number when there is one and is None otherwise; ``str()`` of the
    exception says what happened in words.
    """

    def __init__(self, message: str, number: int | None = None) -> None:
        if number:
            super().__init__(number, message)
        else:
            super().__init__(message)


class RequestError(KxError):
    """The helper could not do one request (a process that is gone, memory it may not read); the
    conversation goes on. ``pid`` is the process the request was for."""

    def __init__(self, message: str, number: int | None, pid: int) -> None:
        super().__init__(message, number)
        self.pid = pid


class ReadError(RequestError):
    """ReadMemory failed: ``errno`` is the helper's (EFAULT for an address not mapped, EPERM or
    ESRCH when the process may not be read or is gone)."""

    def __init__(self, number: int, pid: int, address: int) -> None:
        super().__init__(
            f"reading process {pid} at {address:#x} failed: {os.strerror(number)}", number, pid
        )
        self.address = address


class ConversationError(KxError):
    """The conversation itself failed: the helper could not be started, sent no Hello, went away,
    or a pipe failed. Every later call on the same Helper raises the same again; only close() is
    left to do. ``status`` is the C interface's kx_status."""

    def __init__(self, message: str, number: int | None, status: int) -> None:
        super().__init__(message, number)
        self.status = status


class StartError(ConversationError):
    """The helper could not be started, or did not answer with a Hello."""


class LauncherMissing(StartError):
    """The launcher could not be executed here (``errno`` says why, as ENOENT)."""


class LauncherRefused(StartError):
    """The launcher ran but started no helper; the message quotes what it said, such as
    flatpak-spawn's "Portal call failed: ..." when the sandbox may not talk to the host."""


class HelperMissing(StartError):
    """No helper was found where it was looked for, or the launcher could not execute it on its
    side; ``errno`` is ENOENT or EACCES when known."""


class Disconnected(ConversationError):
    """The helper closed its end: it exited or crashed."""


_BY_STATUS: dict[int, type[ConversationError]] = {
    _native.KX_SPAWN_FAILED: StartError,
    _native.KX_BAD_HELLO: StartError,
    _native.KX_LAUNCHER_MISSING: LauncherMissing,
    _native.KX_LAUNCHER_REFUSED: LauncherRefused,
    _native.KX_HELPER_MISSING: HelperMissing,
    _native.KX_DISCONNECTED: Disconnected,
}


def conversation_error(status: int, message: str, number: int) -> ConversationError:
    """The exception for a kx_status other than KX_OK."""
    return _BY_STATUS.get(status, ConversationError)(message, number, status)
