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

Failures are exceptions, all OSError with the errno when there is one: RequestError (and
ReadError) when the helper could not do one request, the conversation going on;
ConversationError and its kinds when the conversation itself failed.
"""

from ._errors import (
    ConversationError,
    Disconnected,
    HelperMissing,
    KxError,
    LauncherMissing,
    LauncherRefused,
    ReadError,
    RequestError,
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

__all__ = [
    "FLATPAK_INFO",
    "MAX_READ",
    "ConversationError",
    "Disconnected",
    "Helper",
    "HelperMissing",
    "KxError",
    "LauncherMissing",
    "LauncherRefused",
    "ProcessScan",
    "ReadError",
    "ReadOutcome",
    "ReadRequests",
    "Region",
    "RequestError",
    "StartError",
    "WritableBuffer",
    "start",
]

__version__ = "1.0.0"
