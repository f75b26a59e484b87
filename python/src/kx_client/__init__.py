"""Python bindings of the kx_linux_compat client library.

The helper kx_linux_compat reads the processes of a Windows game running under Wine: it finds
them, lists their memory regions, reads their memory, and finds their Wine prefix and log file.
This package starts it and talks to it through the client library's C interface
(libkx_client.so.1), the same code that C and C++ hosts use.

    import kx_client

    with kx_client.start() as helper:
        for pid in helper.find_processes().pids:
            region = helper.list_regions(pid)[0]
            print(pid, helper.get_wine_prefix(pid), helper.read_memory(pid, region.start, 16).hex())

Module maps and address expressions: helper.module_map(pid) lists the PE images a process has
mapped, and helper.resolve("[game.exe+0x2F10]+0x18", pid) finds what such an address stands for.

Failures are exceptions, OSError with the errno when there is one: RequestError (and ReadError)
when the helper could not do one request, and ResolveError when an expression has no address,
the conversation going on; ConversationError and its kinds when the conversation itself failed.
A text that is not an address expression is an ExpressionError, a ValueError.
"""

from ._errors import (
    ConversationError,
    Disconnected,
    ExpressionError,
    HelperMissing,
    KxError,
    LauncherMissing,
    LauncherRefused,
    ReadError,
    RequestError,
    ResolveError,
    ResolveFailure,
    StartError,
)
from ._helper import (
    FLATPAK_INFO,
    MAX_READ,
    Helper,
    ProcessScan,
    ReadOutcome,
    ReadRequests,
    Region,
    WritableBuffer,
    start,
)
from ._modules import AddressExpression, Backing, Module, ModuleMap, Protection, Section

__all__ = [
    "FLATPAK_INFO",
    "MAX_READ",
    "AddressExpression",
    "Backing",
    "ConversationError",
    "Disconnected",
    "ExpressionError",
    "Helper",
    "HelperMissing",
    "KxError",
    "LauncherMissing",
    "LauncherRefused",
    "Module",
    "ModuleMap",
    "ProcessScan",
    "Protection",
    "ReadError",
    "ReadOutcome",
    "ReadRequests",
    "Region",
    "RequestError",
    "ResolveError",
    "ResolveFailure",
    "Section",
    "StartError",
    "WritableBuffer",
    "start",
]

__version__ = "1.0.0"
