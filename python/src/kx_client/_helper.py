"""The conversation with the helper: starting it, the five requests, module maps and address
expressions, and ending it."""

from __future__ import annotations

import ctypes
import os
import struct
from collections.abc import Callable, Iterable, Sequence
from typing import Literal, NamedTuple, Union

from . import _native
from ._errors import (
    ConversationError,
    NotCopyable,
    ReadError,
    RequestError,
    ResolveError,
    ResolveFailure,
    conversation_error,
    path_bytes,
    unsigned,
)
from ._modules import AddressExpression, ModuleMap, character_offset

#: A buffer the helper's bytes are read into: anything writable that exposes its memory, such as
#: a bytearray, a memoryview of one, an array.array or a ctypes array.
WritableBuffer = Union[bytearray, memoryview]

#: Where the sandbox's description is; its presence marks a Flatpak sandbox.
FLATPAK_INFO = "/.flatpak-info"
#: Most bytes one ReadMemory returns; longer reads are cut to it.
MAX_READ = _native.KX_MAX_READ

# One kx_read_request as ctypes lays it out: pid, padding, address, length, padding.
_REQUEST = struct.Struct("=I4xQI4x")
assert _REQUEST.size == ctypes.sizeof(_native.kx_read_request)


class ProcessScan(NamedTuple):
    """What FindProcesses found: how many processes it examined, and the game's process ids (at
    most 16)."""

    scanned: int
    pids: list[int]


class Region(NamedTuple):
    """A memory region offered for reading: readable, writable, private, anonymous memory."""

    start: int
    size: int

    @property
    def end(self) -> int:
        return self.start + self.size


class ReadOutcome(NamedTuple):
    """One read of read_many(): ``length`` bytes arrived (fewer than asked when the memory ends),
    or it failed with ``errno`` and ``length`` is 0."""

    length: int
    errno: int | None

    @property
    def ok(self) -> bool:
        return self.errno is None


class ReadRequests:
    """Reads for read_many(), built once and kept for reads done again and again.

    >>> requests = ReadRequests([(pid, 0x7F0012340000, 8), (pid, 0x7F0012340100, 16)])
    >>> requests = ReadRequests.same_length(pid, pointer_addresses, 8)
    """

    def __init__(self, requests: Iterable[tuple[int, int, int]]) -> None:
        """``requests``: (pid, address, length) triples."""
        packed = bytearray()
        total = 0
        for pid, address, length in requests:
            try:
                packed += _REQUEST.pack(pid, address, length)
            except struct.error:
                unsigned("pid", pid, 32)
                unsigned("address", address, 64)
                unsigned("length", length, 32)
                raise
            total += length
        self._array = (_native.kx_read_request * (len(packed) // _REQUEST.size)).from_buffer(packed)
        self._total = total

    @classmethod
    def same_length(cls, pid: int, addresses: Iterable[int], length: int) -> ReadRequests:
        """``length`` bytes of process ``pid`` at each of ``addresses``."""
        return cls((pid, address, length) for address in addresses)

    def __len__(self) -> int:
        return len(self._array)

    @property
    def total_length(self) -> int:
        """The bytes that the buffer of read_many() must hold: the sum of all lengths."""
        return self._total


def _writable_bytes(buffer: WritableBuffer) -> tuple[ctypes.Array[ctypes.c_char], int]:
    """A ctypes view of ``buffer``'s memory, no copy, and its size in bytes."""
    if type(buffer) is bytearray:  # the common case, quicker
        size = len(buffer)
        return (ctypes.c_char * size).from_buffer(buffer), size
    view = memoryview(buffer)
    if view.readonly:
        raise TypeError("the buffer to read into must be writable (a bytearray, not bytes)")
    if not view.c_contiguous:
        raise ValueError("the buffer to read into must be contiguous")
    size = view.nbytes
    return (ctypes.c_char * size).from_buffer(view.cast("B")), size


class Helper(NotCopyable):
    """One conversation with a running helper. Make one with :func:`start`.

    Use it as a context manager, or call close(): that ends the helper. One Helper must be used
    from one thread at a time; its calls block, without holding Python's global lock.

    Pids in requests and answers belong to the pid namespace the helper runs in. Started through
    a launcher that runs it elsewhere, as flatpak-spawn --host does from a Flatpak sandbox, that
    is the host's namespace, not this process's: such pids mean nothing to this side's /proc.
    """

    def __init__(self, handle: ctypes.c_void_p, keep_alive: object = None) -> None:
        self._lib = _native.library()
        self._handle: ctypes.c_void_p | None = handle
        self._keep_alive = keep_alive  # a trace callback the library still calls
        self._outcome = _native.kx_outcome()  # reused: one Helper serves one thread at a time

    # --- The conversation ---------------------------------------------------------------------

    def close(self) -> None:
        """Ends the conversation: closes the pipes and reaps the helper (killing it if it does
        not exit within a few seconds). Calling it again does nothing."""
        if self._handle is not None:
            self._lib.kx_close(self._handle)
            self._handle = None

    def __enter__(self) -> Helper:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def _h(self) -> ctypes.c_void_p:
        if self._handle is None:
            raise ValueError("the conversation with the helper was closed")
        return self._handle

    def _check(self, status: int) -> None:
        if status == _native.KX_BUSY:
            raise RuntimeError("a trace callback may not call into the helper it serves")
        if status != _native.KX_OK:
            raise _failure(self._lib, self._h(), status)

    @property
    def pid(self) -> int:
        """The pid of this process's child: the helper, or the launcher when it was started
        through one."""
        return int(self._lib.kx_helper_pid(self._h()))

    @property
    def protocol_version(self) -> int:
        return int(self._lib.kx_protocol_version(self._h()))

    @property
    def ptrace_capable(self) -> bool:
        """Whether the helper holds CAP_SYS_PTRACE, as its Hello says."""
        return bool(self._lib.kx_ptrace_capable(self._h()))

    @property
    def helper_path(self) -> str:
        """The helper's path as it was started: the host's path through a Flatpak launcher."""
        return os.fsdecode(self._lib.kx_helper_path(self._h()))

    @property
    def launcher(self) -> tuple[str, ...]:
        """The launcher's argument vector; empty when the helper was started directly."""
        args: list[str] = []
        while (arg := self._lib.kx_launcher_arg(self._h(), len(args))) is not None:
            args.append(os.fsdecode(arg))
        return tuple(args)

    # --- The requests -------------------------------------------------------------------------

    def find_processes(self) -> ProcessScan:
        """FindProcesses: the game's processes, and how many processes were examined."""
        scanned = ctypes.c_uint32()
        pids = (ctypes.c_uint32 * _native.KX_MAX_PIDS)()
        found = ctypes.c_size_t()
        self._check(
            self._lib.kx_find_processes(
                self._h(), ctypes.byref(scanned), pids, _native.KX_MAX_PIDS, ctypes.byref(found)
            )
        )
        return ProcessScan(scanned.value, list(pids[: found.value]))

    def list_regions(self, pid: int, include_large: bool = False) -> list[Region]:
        """ListRegions: the regions of process ``pid`` offered for reading; with
        ``include_large``, the larger size limit. Raises RequestError with the helper's errno
        when it cannot list them (ENOENT: no such process; EACCES: not allowed)."""
        unsigned("pid", pid, 32)
        regions = ctypes.POINTER(_native.kx_region)()
        outcome = _native.kx_outcome()
        self._check(
            self._lib.kx_list_regions(
                self._h(), pid, int(include_large), ctypes.byref(regions), ctypes.byref(outcome)
            )
        )
        try:
            if outcome.failed:
                number = outcome.error_number
                reason = os.strerror(number) if number else "its memory map is not UTF-8"
                raise RequestError(
                    f"listing the regions of process {pid} failed: {reason}", number, pid
                )
            return [Region(regions[i].start, regions[i].size) for i in range(outcome.count)]
        finally:
            self._lib.kx_free(regions)

    def get_wine_prefix(self, pid: int) -> str | None:
        """GetWinePrefix: the Wine prefix process ``pid`` runs in, or None when the helper finds
        none."""
        return self._text(self._lib.kx_get_wine_prefix, pid)

    def find_log_file(self, pid: int) -> str | None:
        """FindLogFile: the game's log file that process ``pid`` holds open, or None."""
        return self._text(self._lib.kx_find_log_file, pid)

    def _text(self, call: Callable[..., int], pid: int) -> str | None:
        unsigned("pid", pid, 32)
        text = ctypes.c_void_p()
        length = ctypes.c_size_t()
        self._check(call(self._h(), pid, ctypes.byref(text), ctypes.byref(length)))
        if not text.value:
            return None
        try:
            return ctypes.string_at(text.value, length.value).decode("utf-8")
        finally:
            self._lib.kx_free(text)

    def read_memory(self, pid: int, address: int, length: int) -> bytes:
        """ReadMemory: up to ``length`` bytes (at most MAX_READ) of process ``pid`` at
        ``address``; fewer when the memory ends sooner. Raises ReadError with the helper's errno
        when nothing can be read."""
        into = bytearray(min(unsigned("length", length, 64), MAX_READ))
        count = self.read_memory_into(pid, address, into)
        del into[count:]
        return bytes(into)

    def read_memory_into(self, pid: int, address: int, buffer: WritableBuffer) -> int:
        """ReadMemory into ``buffer`` (a bytearray, or a writable memoryview of part of one), as
        many bytes as it holds (at most MAX_READ). Returns how many arrived; raises ReadError
        with the helper's errno when nothing can be read."""
        unsigned("pid", pid, 32)
        unsigned("address", address, 64)
        into, size = _writable_bytes(buffer)
        outcome = self._outcome
        self._check(
            self._lib.kx_read_memory(self._h(), pid, address, into, min(size, MAX_READ), outcome)
        )
        if outcome.failed:
            raise ReadError(outcome.error_number, pid, address)
        return int(outcome.count)

    def read_many(
        self,
        requests: ReadRequests | Iterable[tuple[int, int, int]],
        into: WritableBuffer,
        *,
        window: int = 64,
    ) -> list[ReadOutcome]:
        """Many reads with up to ``window`` requests in flight, which saves a round trip per read.

        ``requests`` are (pid, address, length) triples, or a ReadRequests built once. The bytes
        of each go straight into ``into``, one after another: request i's at the sum of the
        lengths before it, so ``into`` must hold the sum of all lengths. Returns one ReadOutcome
        per request; a failed or short read leaves the rest of its place in ``into`` as it was.

        >>> requests = ReadRequests.same_length(pid, addresses, 8)
        >>> values = bytearray(requests.total_length)
        >>> outcomes = helper.read_many(requests, values)
        >>> pointers = memoryview(values).cast("Q")
        """
        if not isinstance(requests, ReadRequests):
            requests = ReadRequests(requests)
        buffer, size = _writable_bytes(into)
        if size < requests.total_length:
            raise ValueError(
                f"the buffer holds {size} bytes, the reads {requests.total_length}"
            )
        count = len(requests)
        outcomes = (_native.kx_outcome * count)()
        self._check(
            self._lib.kx_read_memory_into(
                self._h(),
                requests._array,
                count,
                max(1, min(window, 1 << 63)),
                buffer,
                size,
                outcomes,
            )
        )
        return [
            ReadOutcome(o.count, o.error_number if o.failed else None) for o in outcomes
        ]

    # --- Modules and addresses ----------------------------------------------------------------

    def module_map(self, pid: int) -> ModuleMap:
        """The PE images mapped in process ``pid``: the game's executable, its DLLs and Wine's,
        each with its name, path, base, size, machine, pointer size and sections.

        Built from the process's memory map, which this process reads from its own /proc, and
        the images' headers, read through the helper. So it needs the process in this process's
        pid namespace: not through a launcher that runs the helper in another, such as
        flatpak-spawn --host. Raises RequestError when the memory map cannot be read (ENOENT: no
        such process; EACCES: not allowed).
        """
        unsigned("pid", pid, 32)
        handle = ctypes.c_void_p()
        outcome = _native.kx_outcome()
        self._check(
            self._lib.kx_read_module_map(
                self._h(), pid, ctypes.byref(handle), ctypes.byref(outcome)
            )
        )
        if outcome.failed:
            self._lib.kx_free_module_map(handle)
            number = outcome.error_number
            reason = f": {os.strerror(number)}" if number else ""
            raise RequestError(
                f"reading the memory map of process {pid} failed{reason}", number, pid
            )
        return ModuleMap(handle, pid)

    def resolve(
        self,
        expression: AddressExpression | str,
        pid: int,
        module_map: ModuleMap | None = None,
    ) -> int:
        """The address that ``expression`` (an AddressExpression, or a text to parse) stands for
        in process ``pid`` now, reading each pointer of a chain through the helper.

        ``module_map``: the process's, from module_map(); by default it is read again for each
        call, so pass one to resolve often. Raises ExpressionError (a ValueError) for a text that
        is not an expression, ResolveError (an OSError) when the expression has no address: its
        ``kind``, ``step`` and ``errno`` say which step failed and why. The conversation goes on.

        >>> chain = kx_client.AddressExpression.parse("[[game.exe+0x2F10]+0x18]+0x40")
        >>> modules = helper.module_map(pid)
        >>> helper.read_memory(pid, helper.resolve(chain, pid, modules), 4)
        """
        unsigned("pid", pid, 32)
        if not isinstance(expression, AddressExpression):
            expression = AddressExpression(expression)
        if module_map is None:
            module_map = self.module_map(pid)
        elif module_map.pid != pid:
            raise ValueError(f"the module map is of process {module_map.pid}, not of {pid}")
        address = ctypes.c_uint64()
        why = _native.kx_resolve_error()
        self._check(
            self._lib.kx_resolve_address(
                self._h(),
                pid,
                module_map._handle,
                expression._handle,
                ctypes.byref(address),
                ctypes.byref(why),
            )
        )
        if why.kind != _native.KX_RESOLVED:
            kind = ResolveFailure(why.kind)
            pointer = kind in (ResolveFailure.POINTER_UNREADABLE, ResolveFailure.NULL_POINTER)
            raise ResolveError(
                expression.text,
                pid,
                kind,
                why.message.decode("utf-8", "replace"),
                step=why.step if pointer else None,
                address=why.address if pointer else None,
                position=character_offset(expression._encoded, why.position),
                number=why.error_number or None,
            )
        return int(address.value)


def _failure(lib: ctypes.CDLL, handle: ctypes.c_void_p, status: int) -> ConversationError:
    message = lib.kx_error_message(handle)
    return conversation_error(
        status,
        message.decode("utf-8", "replace") if message else "out of memory",
        int(lib.kx_error_number(handle)) if handle else 0,
    )


def start(
    helper: str | os.PathLike[str] | None = None,
    *,
    launcher: Sequence[str] | Literal["auto"] | None = "auto",
    flatpak_info: str | os.PathLike[str] = FLATPAK_INFO,
    hello_timeout: float | None = None,
    poll_for_replies: bool = False,
    trace: Callable[[str], None] | None = None,
) -> Helper:
    """Starts the helper and reads its Hello.

    ``helper``: its path; by default the helper installed with the client library, found beside
    it as the C and C++ library find it.

    ``launcher``: a command placed before the helper's path that starts it somewhere else, such
    as ``["flatpak-spawn", "--host", "--watch-bus"]``. By default ("auto") that one inside a
    Flatpak sandbox (where ``flatpak_info`` exists; the helper's path under /app then becomes the
    host's path of the app's files), and none outside. None or [] starts the helper directly.

    ``hello_timeout``: seconds to wait for the Hello; None waits as long as it takes.
    ``poll_for_replies``: poll briefly for each reply before blocking, which shortens chains of
    small dependent reads for a little CPU time.
    ``trace``: called with each line of the conversation's trace.

    Raises StartError, or one of its kinds for a launcher (LauncherMissing, LauncherRefused,
    HelperMissing), when no helper answers.

    >>> with kx_client.start() as helper:
    ...     print(helper.find_processes().pids)
    """
    lib = _native.library()
    options = lib.kx_start_options_new()
    if not options:
        raise MemoryError("out of memory")
    callback = None
    try:
        statuses = []
        if helper is not None:
            statuses.append(
                lib.kx_start_options_set_helper(options, path_bytes("the helper's path", helper))
            )
        if isinstance(launcher, str):
            if launcher != "auto":
                raise TypeError("give the launcher as a list of arguments, or 'auto'")
        else:
            args = [path_bytes("a launcher's argument", a) for a in (launcher or [])]
            argv = (ctypes.c_char_p * max(len(args), 1))(*args)
            statuses.append(lib.kx_start_options_set_launcher(options, argv, len(args)))
        statuses.append(
            lib.kx_start_options_set_flatpak_info(
                options, path_bytes("the sandbox's file", flatpak_info)
            )
        )
        if hello_timeout is not None:
            milliseconds = max(1, round(hello_timeout * 1000))
            if milliseconds >= 1 << 32:
                raise ValueError(f"a Hello time limit of {hello_timeout} s is too long")
            statuses.append(lib.kx_start_options_set_hello_timeout(options, milliseconds))
        statuses.append(lib.kx_start_options_set_poll_for_replies(options, int(poll_for_replies)))
        if trace is not None:
            on_line = trace

            def call_trace(_: object, text: bytes) -> None:
                on_line(text.decode("utf-8", "replace"))

            callback = _native.kx_trace_fn(call_trace)
            statuses.append(lib.kx_start_options_set_trace(options, callback, None))
        if any(s == _native.KX_NO_MEMORY for s in statuses):
            raise MemoryError("out of memory")
        handle = ctypes.c_void_p()
        status = lib.kx_start_with(options, ctypes.byref(handle))
    finally:
        lib.kx_start_options_free(options)
    if status != _native.KX_OK:
        error = _failure(lib, handle, status)
        lib.kx_close(handle)
        raise error
    return Helper(handle, callback)
