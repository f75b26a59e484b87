"""The exceptions this package raises: OSError, with the errno when there is one; ExpressionError,
a ValueError, for a text that is not an address expression."""

from __future__ import annotations

import enum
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


class ResolveFailure(enum.Enum):
    """Why an address expression has no address in a process."""

    MODULE_NOT_MAPPED = _native.KX_MODULE_NOT_MAPPED
    """A module it names is not mapped in the process."""
    MODULE_AMBIGUOUS = _native.KX_MODULE_AMBIGUOUS
    """A name it holds names several modules (a 32-bit and a 64-bit ntdll.dll, say)."""
    POINTER_UNREADABLE = _native.KX_POINTER_UNREADABLE
    """A pointer of the chain could not be read: ``errno`` says why, or is None when only part of
    it was readable."""
    NULL_POINTER = _native.KX_NULL_POINTER
    """A pointer of the chain is 0."""
    OUT_OF_RANGE = _native.KX_OUT_OF_RANGE
    """Adding or subtracting left the 64-bit address space."""


class ResolveError(KxError):
    """An address expression has no address in process ``pid`` now; the conversation goes on.

    ``kind`` says why (a ResolveFailure). For the pointer kinds, ``step`` is the failing pointer
    read, counted from 1 in the order of reading (innermost first), and ``address`` where that
    pointer lies; both are None for the other kinds. ``position`` is where the failing term starts
    in ``expression``, the text. ``errno`` is the helper's for an unreadable pointer (EFAULT when
    nothing is mapped there), else None.
    """

    def __init__(
        self,
        expression: str,
        pid: int,
        kind: ResolveFailure,
        message: str,
        *,
        step: int | None = None,
        address: int | None = None,
        position: int = 0,
        number: int | None = None,
    ) -> None:
        super().__init__(f"cannot resolve {expression!r} in process {pid}: {message}", number)
        self.expression = expression
        self.pid = pid
        self.kind = kind
        self.step = step
        self.address = address
        self.position = position


class ExpressionError(ValueError):
    """A text that is not an address expression. ``position`` is where in ``text`` the problem
    lies, as an index into the string (its length when the text ended too soon), and ``reason``
    what it is, such as "'[' without ']'"."""

    def __init__(self, text: str, position: int, reason: str) -> None:
        super().__init__(f"not an address expression: {text!r}, at offset {position}: {reason}")
        self.text = text
        self.position = position
        self.reason = reason


_BY_STATUS: dict[int, type[ConversationError]] = {
    _native.KX_SPAWN_FAILED: StartError,
    _native.KX_BAD_HELLO: StartError,
    _native.KX_LAUNCHER_MISSING: LauncherMissing,
    _native.KX_LAUNCHER_REFUSED: LauncherRefused,
    _native.KX_HELPER_MISSING: HelperMissing,
    _native.KX_DISCONNECTED: Disconnected,
}


def unsigned(what: str, value: int, bits: int) -> int:
    """``value`` as the C interface takes it: a ValueError for what does not fit in ``bits``
    unsigned bits, where ctypes would cut it to another number without a word."""
    if not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value < 1 << bits:
        raise ValueError(f"{what} {value} is outside 0 to {(1 << bits) - 1}")
    return value


def path_bytes(what: str, path: str | os.PathLike[str]) -> bytes:
    """``path`` for the C interface, which would cut it at a NUL and run another file."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"{what} holds a NUL character: {path!r}")
    return encoded


class NotCopyable:
    """Refuses copy.copy(), copy.deepcopy() and pickle: a copy would share the C handle, and
    whichever ended first would free it under the other."""

    def __copy__(self) -> NotCopyable:
        raise TypeError(f"a {type(self).__name__} cannot be copied")

    def __deepcopy__(self, memo: object) -> NotCopyable:
        raise TypeError(f"a {type(self).__name__} cannot be copied")

    def __reduce__(self) -> str | tuple[object, ...]:
        raise TypeError(f"a {type(self).__name__} cannot be pickled")


def conversation_error(status: int, message: str, number: int) -> ConversationError:
    """The exception for a kx_status other than KX_OK."""
    return _BY_STATUS.get(status, ConversationError)(message, number, status)
