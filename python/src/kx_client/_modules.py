"""Modules and addresses as their users think of them: the PE images a process has mapped, and
addresses such as ``game.exe+0x2F10`` or ``[[game.exe+0x2F10]+0x18]+0x40``.

The module map and the parsed expression are the C interface's own objects, which these classes
own and free when they are collected: finding a module by name and parsing and resolving an
expression run the library's code, so they behave exactly as in C, C++ and kxc.
"""

from __future__ import annotations

import ctypes
import enum
import os
import weakref
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import overload

from . import _native
from ._errors import ExpressionError, NotCopyable, unsigned


class Protection(enum.Flag):
    """What a section's pages allow. ``str()`` gives it as the memory map shows it: "r-x"."""

    READ = _native.KX_PROTECT_READ
    WRITE = _native.KX_PROTECT_WRITE
    EXECUTE = _native.KX_PROTECT_EXECUTE

    def __str__(self) -> str:
        letters = (("r", Protection.READ), ("w", Protection.WRITE), ("x", Protection.EXECUTE))
        return "".join(letter if flag in self else "-" for letter, flag in letters)


class Backing(enum.Enum):
    """Where a section's bytes are mapped from."""

    FILE = _native.KX_BACKING_FILE
    """Every byte from the image's file."""
    ANONYMOUS = _native.KX_BACKING_ANONYMOUS
    """Every byte in anonymous memory: read in from the file (sections that do not start on a
    page of the file), or zeroed."""
    MIXED = _native.KX_BACKING_MIXED
    """Some bytes of each."""
    UNMAPPED = _native.KX_BACKING_UNMAPPED
    """Some byte of it lies in no mapping."""


@dataclass(frozen=True)
class Section:
    """A section of a mapped image, from the section table in the process's memory."""

    name: str
    """".text", ".data", ..."""
    address: int
    size: int
    characteristics: int
    """The section table's flags."""
    declared: Protection
    """What the section table asks the loader for."""
    mapped: Protection | None
    """What the memory map shows for every byte of it now; None when parts of it differ or are
    not mapped."""
    backing: Backing

    @property
    def end(self) -> int:
        return self.address + self.size


@dataclass(frozen=True)
class Module:
    """A PE image mapped in a process: the game's executable, a DLL, one of Wine's."""

    name: str
    """The name Windows gives the module: "kernel32.dll", "soulframe.x64.exe"."""
    path: str
    """The file's Unix path as the memory map shows it (" (deleted)" after a removed file's)."""
    base: int
    size_of_image: int
    machine: int
    """The header's machine: 0x8664 for x64, 0x14C for x86, ..."""
    pointer_size: int
    """8 for a PE32+ image, 4 for PE32 (a 32-bit image, in a 64-bit Wine process too)."""
    sections: tuple[Section, ...]

    @property
    def end(self) -> int:
        return self.base + self.size_of_image

    def contains(self, address: int) -> bool:
        return self.base <= address < self.end


def _decode(text: bytes | None) -> str:
    # The library decodes names leniently, so they are UTF-8; messages may be cut mid-character.
    return (text or b"").decode("utf-8", "replace")


def _read_module(lib: ctypes.CDLL, handle: ctypes.c_void_p, index: int) -> Module:
    m = _native.kx_module()
    if lib.kx_get_module(handle, index, ctypes.byref(m)) != 0:
        raise IndexError(index)
    sections = []
    s = _native.kx_section()
    for i in range(m.section_count):
        if lib.kx_get_section(handle, index, i, ctypes.byref(s)) != 0:
            raise IndexError(i)
        sections.append(
            Section(
                name=_decode(s.name),
                address=s.address,
                size=s.size,
                characteristics=s.characteristics,
                declared=Protection(s.declared),
                mapped=None if s.mapped < 0 else Protection(s.mapped),
                backing=Backing(s.backing),
            )
        )
    return Module(
        name=_decode(m.name),
        path=os.fsdecode(m.path or b""),
        base=m.base,
        size_of_image=m.size_of_image,
        machine=m.machine,
        pointer_size=m.pointer_size,
        sections=tuple(sections),
    )


class ModuleMap(NotCopyable, Sequence[Module]):
    """The PE images mapped in process ``pid``, in address order: a sequence of Module.

    Made by Helper.module_map(). It is a picture of one moment: a DLL loaded or unloaded later is
    seen in a map read again. It holds no conversation and stays usable after the helper ends.
    """

    def __init__(self, handle: ctypes.c_void_p, pid: int) -> None:
        """Takes ownership of ``handle``, a kx_module_map of the C interface."""
        lib = _native.library()
        self._lib = lib
        self._handle = handle
        weakref.finalize(self, lib.kx_free_module_map, handle)
        self.pid = pid
        self._modules = tuple(
            _read_module(lib, handle, i) for i in range(lib.kx_module_count(handle))
        )

    @overload
    def __getitem__(self, index: int) -> Module: ...

    @overload
    def __getitem__(self, index: slice) -> tuple[Module, ...]: ...

    def __getitem__(self, index: int | slice) -> Module | tuple[Module, ...]:
        return self._modules[index]

    def __len__(self) -> int:
        return len(self._modules)

    def __iter__(self) -> Iterator[Module]:
        return iter(self._modules)

    def __repr__(self) -> str:
        names = ", ".join(f"{m.name} at {m.base:#x}" for m in self._modules)
        return f"<ModuleMap of process {self.pid}: {names}>"

    def find(self, name: str) -> Module | None:
        """The module that ``name`` names, compared as Windows compares file names (without
        regard to the case of letters) and with or without the extension: "KERNEL32" and
        "kernel32.DLL" both find kernel32.dll. None when no module has that name; raises
        LookupError when several have (a 32-bit and a 64-bit ntdll.dll, say)."""
        if "\0" in name:
            return None
        index = self._lib.kx_find_module(self._handle, name.encode("utf-8", "surrogateescape"))
        if index == -2:
            raise LookupError(f"{name!r} names several modules of process {self.pid}")
        return None if index < 0 else self._modules[index]

    def containing(self, address: int) -> Module | None:
        """The module whose image holds ``address``, or None."""
        for m in self._modules:
            if m.contains(address):
                return m
        return None

    def name_address(self, address: int) -> str | None:
        """``address`` as a module and an offset, "soulframe.x64.exe+0x16a", a text that
        AddressExpression reads back (unless several modules share the name, as the 64-bit and
        the 32-bit ntdll.dll of a WoW64 process do: then it resolves as ambiguous). None when it
        lies in no module, or in one whose name cannot be written (empty, or holding '"')."""
        unsigned("address", address, 64)
        buffer = ctypes.create_string_buffer(256)
        length = self._lib.kx_name_address(self._handle, address, buffer, len(buffer))
        if length == 0:
            return None
        if length >= len(buffer):
            buffer = ctypes.create_string_buffer(length + 1)
            self._lib.kx_name_address(self._handle, address, buffer, len(buffer))
        return _decode(buffer.value)


def _encode(text: str) -> bytes:
    """``text`` for the C interface, which takes NUL-terminated UTF-8."""
    nul = text.find("\0")
    if nul >= 0:
        raise ExpressionError(text, nul, "a NUL character")
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ExpressionError(text, e.start, "not a character") from None


def character_offset(encoded: bytes, position: int) -> int:
    """The library's byte offset into the UTF-8 text as an index into the Python string."""
    return len(encoded[:position].decode("utf-8", "replace"))


class AddressExpression(NotCopyable):
    """An address as people write it, parsed once and resolved as often as needed with
    Helper.resolve(), for example at each interval to follow an object the game moves.

    ::

        7ff6a1230000                      a number; every number is hexadecimal
        soulframe.x64.exe+0x16A           a module's base plus an offset
        kernel32+10                       without the extension; names ignore case
        [[game.exe+0x2F10]+0x18]+0x40     [ ] reads a pointer, as wide as the module's
        u32[game.exe+0x2F10]+0x18         ... or of an explicit width: u32[ ] or u64[ ]
        "my game.exe"+0x10                a name in double quotes: spaces and all

    Raises ExpressionError, a ValueError, for a text that is not one.
    """

    def __init__(self, text: str) -> None:
        if not isinstance(text, str):
            raise TypeError(f"an address expression is a str, not {type(text).__name__}")
        encoded = _encode(text)
        lib = _native.library()
        handle = ctypes.c_void_p()
        error = _native.kx_expression_error()
        if lib.kx_parse_address(encoded, ctypes.byref(handle), ctypes.byref(error)) != 0:
            raise ExpressionError(
                text, character_offset(encoded, error.position), _decode(error.message)
            )
        self._handle = handle
        weakref.finalize(self, lib.kx_free_address, handle)
        self._text = text
        self._encoded = encoded

    @classmethod
    def parse(cls, text: str) -> AddressExpression:
        """The same as ``AddressExpression(text)``."""
        return cls(text)

    @property
    def text(self) -> str:
        return self._text

    def __str__(self) -> str:
        return self._text

    def __repr__(self) -> str:
        return f"AddressExpression({self._text!r})"
