"""The C interface of libkx_client.so.1, declared for ctypes.

Each C function is one entry of ``PROTOTYPES``: its name, its result type and its argument types,
as ``client/kx_client_c.h`` declares them. Adding a function of the C interface to Python is one
entry here and a method that calls ``library().<name>``.
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int,
    c_long,
    c_size_t,
    c_uint,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

#: The library's file name, as the dynamic loader finds it (ldconfig's cache, LD_LIBRARY_PATH).
LIBRARY_NAME = "libkx_client.so.1"
#: An environment variable that names the library's file instead.
LIBRARY_VARIABLE = "KX_CLIENT_LIBRARY"

# kx_status values (kx_client_c.h).
KX_OK = 0
KX_SPAWN_FAILED = 1
KX_BAD_HELLO = 2
KX_DISCONNECTED = 3
KX_IO_FAILED = 4
KX_NO_MEMORY = 5
KX_INVALID_ARGUMENT = 6
KX_BUSY = 7
KX_LAUNCHER_MISSING = 16
KX_LAUNCHER_REFUSED = 17
KX_HELPER_MISSING = 18

KX_MAX_READ = 4194304
KX_MAX_PIDS = 16

# Modules and addresses.
KX_PROTECT_READ = 1
KX_PROTECT_WRITE = 2
KX_PROTECT_EXECUTE = 4
KX_BACKING_FILE = 0
KX_BACKING_ANONYMOUS = 1
KX_BACKING_MIXED = 2
KX_BACKING_UNMAPPED = 3
KX_MESSAGE_SIZE = 256
KX_RESOLVED = 0
KX_MODULE_NOT_MAPPED = 1
KX_MODULE_AMBIGUOUS = 2
KX_POINTER_UNREADABLE = 3
KX_NULL_POINTER = 4
KX_OUT_OF_RANGE = 5


class kx_outcome(Structure):  # noqa: N801 - the C name
    _fields_ = [("count", c_uint32), ("failed", c_int), ("error_number", c_uint32)]


class kx_region(Structure):  # noqa: N801
    _fields_ = [("start", c_uint64), ("size", c_uint64)]


class kx_read_request(Structure):  # noqa: N801
    _fields_ = [("pid", c_uint32), ("address", c_uint64), ("length", c_uint32)]


class kx_module(Structure):  # noqa: N801
    _fields_ = [
        ("name", c_char_p),
        ("path", c_char_p),
        ("base", c_uint64),
        ("size_of_image", c_uint32),
        ("machine", c_uint16),
        ("pointer_size", c_uint32),
        ("section_count", c_size_t),
    ]


class kx_section(Structure):  # noqa: N801
    _fields_ = [
        ("name", c_char_p),
        ("address", c_uint64),
        ("size", c_uint64),
        ("characteristics", c_uint32),
        ("declared", c_int),
        ("mapped", c_int),
        ("backing", c_int),
    ]


class kx_expression_error(Structure):  # noqa: N801
    _fields_ = [("position", c_size_t), ("message", c_char * KX_MESSAGE_SIZE)]


class kx_resolve_error(Structure):  # noqa: N801
    _fields_ = [
        ("kind", c_int),
        ("step", c_uint),
        ("address", c_uint64),
        ("error_number", c_uint32),
        ("position", c_size_t),
        ("message", c_char * KX_MESSAGE_SIZE),
    ]


# Opaque handles.
kx_helper_p = c_void_p
kx_start_options_p = c_void_p
kx_module_map_p = c_void_p
kx_address_p = c_void_p

kx_trace_fn = CFUNCTYPE(None, c_void_p, c_char_p)

_status = c_int

PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    # Starting and ending.
    "kx_start": (_status, [c_char_p, POINTER(kx_helper_p)]),
    "kx_start_options_new": (kx_start_options_p, []),
    "kx_start_options_free": (None, [kx_start_options_p]),
    "kx_start_options_set_helper": (_status, [kx_start_options_p, c_char_p]),
    "kx_start_options_set_launcher": (_status, [kx_start_options_p, POINTER(c_char_p), c_size_t]),
    "kx_start_options_set_flatpak_info": (_status, [kx_start_options_p, c_char_p]),
    "kx_start_options_set_hello_timeout": (_status, [kx_start_options_p, c_uint32]),
    "kx_start_options_set_poll_for_replies": (_status, [kx_start_options_p, c_int]),
    "kx_start_options_set_trace": (_status, [kx_start_options_p, kx_trace_fn, c_void_p]),
    "kx_start_with": (_status, [kx_start_options_p, POINTER(kx_helper_p)]),
    "kx_close": (None, [kx_helper_p]),
    # What the conversation is.
    "kx_protocol_version": (c_int, [kx_helper_p]),
    "kx_ptrace_capable": (c_int, [kx_helper_p]),
    "kx_helper_pid": (c_int, [kx_helper_p]),
    "kx_helper_path": (c_char_p, [kx_helper_p]),
    "kx_launcher_arg": (c_char_p, [kx_helper_p, c_size_t]),
    "kx_last_status": (_status, [kx_helper_p]),
    "kx_error_message": (c_char_p, [kx_helper_p]),
    "kx_error_number": (c_int, [kx_helper_p]),
    # The requests.
    "kx_read_memory": (
        _status,
        [kx_helper_p, c_uint32, c_uint64, c_void_p, c_uint32, POINTER(kx_outcome)],
    ),
    "kx_read_memory_into": (
        _status,
        [
            kx_helper_p,
            POINTER(kx_read_request),
            c_size_t,
            c_size_t,
            c_void_p,
            c_size_t,
            POINTER(kx_outcome),
        ],
    ),
    "kx_find_processes": (
        _status,
        [kx_helper_p, POINTER(c_uint32), POINTER(c_uint32), c_size_t, POINTER(c_size_t)],
    ),
    "kx_list_regions": (
        _status,
        [kx_helper_p, c_uint32, c_int, POINTER(POINTER(kx_region)), POINTER(kx_outcome)],
    ),
    "kx_get_wine_prefix": (
        _status,
        [kx_helper_p, c_uint32, POINTER(c_void_p), POINTER(c_size_t)],
    ),
    "kx_find_log_file": (
        _status,
        [kx_helper_p, c_uint32, POINTER(c_void_p), POINTER(c_size_t)],
    ),
    "kx_free": (None, [c_void_p]),
    # Modules and addresses.
    "kx_read_module_map": (
        _status,
        [kx_helper_p, c_uint32, POINTER(kx_module_map_p), POINTER(kx_outcome)],
    ),
    "kx_free_module_map": (None, [kx_module_map_p]),
    "kx_module_count": (c_size_t, [kx_module_map_p]),
    "kx_get_module": (c_int, [kx_module_map_p, c_size_t, POINTER(kx_module)]),
    "kx_get_section": (c_int, [kx_module_map_p, c_size_t, c_size_t, POINTER(kx_section)]),
    "kx_find_module": (c_long, [kx_module_map_p, c_char_p]),
    "kx_name_address": (c_size_t, [kx_module_map_p, c_uint64, c_void_p, c_size_t]),
    "kx_parse_address": (
        c_int,
        [c_char_p, POINTER(kx_address_p), POINTER(kx_expression_error)],
    ),
    "kx_free_address": (None, [kx_address_p]),
    "kx_resolve_address": (
        _status,
        [
            kx_helper_p,
            c_uint32,
            kx_module_map_p,
            kx_address_p,
            POINTER(c_uint64),
            POINTER(kx_resolve_error),
        ],
    ),
}

_loaded: ctypes.CDLL | None = None
_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The loaded library with every function of ``PROTOTYPES`` declared, loaded on first use.

    Raises OSError when the library cannot be loaded or lacks a function, saying which file was
    tried and how to name another.
    """
    global _loaded
    with _lock:
        if _loaded is None:
            name = os.environ.get(LIBRARY_VARIABLE) or LIBRARY_NAME
            try:
                loaded = ctypes.CDLL(name)
            except OSError as e:
                raise OSError(
                    f"cannot load the kx client library {name}: {e}. Install it (see the README),"
                    f" or name its file in {LIBRARY_VARIABLE}"
                ) from e
            for function, (result, arguments) in PROTOTYPES.items():
                try:
                    declared = getattr(loaded, function)
                except AttributeError as e:
                    raise OSError(f"{name} has no {function}: it is older than this package") from e
                declared.restype = result
                declared.argtypes = arguments
            _loaded = loaded
        return _loaded
