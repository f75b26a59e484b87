"""Module maps and address expressions through the package, against a process that maps a PE image
as Wine does (tests/image_target.cpp): "Fake Image.DLL", 0x4000 bytes at ``base``, whose .data at
0x2000 holds "planted data" and, at 0x2010, a pointer to a heap object (``object``) whose u32 at
0x40 is 0x5eed."""

from __future__ import annotations

import errno
from collections.abc import Iterator
from pathlib import Path

import pytest

import kx_client
from conftest import Target, built
from kx_client import Backing, Protection, ResolveFailure

IMAGE = "Fake Image.DLL"
MISSING_PID = 0x7FFFFFF0


class ImageTarget(Target):
    """The target with an image in each of ``directories``: two make its name ambiguous."""

    def __init__(self, *directories: Path) -> None:
        for d in directories:
            d.mkdir(exist_ok=True)
        super().__init__([built("tests/kx_image_target"), *map(str, directories)])
        self.dlls = [str(d.resolve() / IMAGE) for d in directories]


@pytest.fixture
def image(tmp_path: Path) -> Iterator[ImageTarget]:
    target = ImageTarget(tmp_path)
    yield target
    target.close()


def test_the_module_map_shows_the_image_as_the_target_mapped_it(
    helper: kx_client.Helper, image: ImageTarget
) -> None:
    base = image.hex_field("base")
    modules = helper.module_map(image.pid)
    # The program itself and the C library are ELF files, not modules.
    assert [m.name for m in modules] == [IMAGE]
    m = modules[0]
    assert modules[-1] is m and modules[:1] == (m,) and len(modules) == 1
    assert (m.path, m.base, m.size_of_image, m.end) == (image.dlls[0], base, 0x4000, base + 0x4000)
    assert (m.machine, m.pointer_size) == (0x8664, 8)
    rx, rw = Protection.READ | Protection.EXECUTE, Protection.READ | Protection.WRITE
    assert [
        (s.name, s.address - base, s.size, s.declared, s.mapped, s.backing) for s in m.sections
    ] == [
        (".text", 0x1000, 0x800, rx, rx, Backing.ANONYMOUS),
        (".data", 0x2000, 0x100, rw, rw, Backing.FILE),
        (".bss", 0x3000, 0x80, rw, rw, Backing.ANONYMOUS),
    ]
    assert [str(s.mapped) for s in m.sections] == ["r-x", "rw-", "rw-"]

    for name in ("fake image", "FAKE IMAGE.dll", IMAGE):
        assert modules.find(name) is m
    assert modules.find("Fake Image.exe") is None and modules.find("kernel32") is None
    assert modules.containing(base) is m and modules.containing(base + 0x3FFF) is m
    assert modules.containing(base + 0x4000) is None and modules.containing(base - 1) is None

    # The map holds no conversation: it answers after the helper has ended.
    helper.close()
    assert modules.name_address(base + 0x2010) == "\"Fake Image.DLL\"+0x2010"
    assert modules.name_address(base + 0x4000) is None


def test_addresses_resolve_to_what_the_target_planted(
    helper: kx_client.Helper, image: ImageTarget
) -> None:
    pid, base, heap_object = image.pid, image.hex_field("base"), image.hex_field("object")
    modules = helper.module_map(pid)
    planted = helper.resolve('"fake image.dll"+0x2000', pid, modules)
    assert planted == base + 0x2000
    assert helper.read_memory(pid, planted, 12) == b"planted data"

    # Parsed once and resolved again and again, with the map given or read by resolve().
    chain = kx_client.AddressExpression.parse('["Fake Image"+0x2010]+0x40')
    assert str(chain) == chain.text == '["Fake Image"+0x2010]+0x40'
    assert helper.resolve(chain, pid, modules) == heap_object + 0x40
    assert helper.resolve(chain, pid) == heap_object + 0x40
    value = helper.read_memory(pid, helper.resolve(chain, pid, modules), 4)
    assert int.from_bytes(value, "little") == 0x5EED

    # An explicit width reads that many bytes: the low half of the pointer.
    low = helper.resolve('u32["Fake Image"+0x2010]', pid, modules)
    assert low == heap_object & 0xFFFFFFFF
    # A number is itself.
    assert helper.resolve("7ff0", pid, modules) == 0x7FF0


# The first 8 bytes of "planted data", read as a pointer: no process can map that address.
PLANTED_AS_POINTER = int.from_bytes(b"planted ", "little")


@pytest.mark.parametrize(
    ("text", "kind", "step", "pointer_at", "number", "position", "words"),
    [
        ("nothere.dll+0x10", ResolveFailure.MODULE_NOT_MAPPED, None, None, None, 0,
         "module 'nothere.dll' is not mapped"),
        ('["Fake Image"+0x2018]+0x40', ResolveFailure.NULL_POINTER, 1, 0x2018, None, 0,
         "step 1: the 8-byte pointer at"),
        ('0x8 + [["Fake Image"+0x2000]]', ResolveFailure.POINTER_UNREADABLE, 2,
         PLANTED_AS_POINTER, errno.EFAULT, 6, "step 2: cannot read the 8-byte pointer at"),
        ('"Fake Image"+0xffffffffffffffff', ResolveFailure.OUT_OF_RANGE, None, None, None, 12,
         "leaves the 64-bit address space"),
    ],
)
def test_an_expression_without_an_address_says_which_step_failed(
    helper: kx_client.Helper,
    image: ImageTarget,
    text: str,
    kind: ResolveFailure,
    step: int | None,
    pointer_at: int | None,
    number: int | None,
    position: int,
    words: str,
) -> None:
    base = image.hex_field("base")
    modules = helper.module_map(image.pid)
    with pytest.raises(kx_client.ResolveError) as failed:
        helper.resolve(text, image.pid, modules)
    e = failed.value
    assert isinstance(e, OSError)
    assert (e.kind, e.step, e.errno, e.position) == (kind, step, number, position)
    # Inside the image an offset from its base; outside, the address itself.
    if pointer_at is not None and pointer_at < 0x4000:
        pointer_at += base
    assert e.address == pointer_at
    assert (e.expression, e.pid) == (text, image.pid)
    message = str(e)
    assert "\n" not in message and words in message and repr(text) in message
    # The conversation goes on.
    assert helper.resolve('"Fake Image"', image.pid, modules) == base


def test_a_name_that_two_modules_share_is_ambiguous(
    helper: kx_client.Helper, tmp_path: Path
) -> None:
    target = ImageTarget(tmp_path / "a", tmp_path / "b")
    try:
        bases = sorted([target.hex_field("base"), target.hex_field("second")])
        modules = helper.module_map(target.pid)
        assert [(m.base, m.name) for m in modules] == [(b, IMAGE) for b in bases]
        assert sorted(m.path for m in modules) == sorted(target.dlls)
        with pytest.raises(LookupError, match="names several modules"):
            modules.find("fake image")
        with pytest.raises(kx_client.ResolveError) as failed:
            helper.resolve('"Fake Image"+0x10', target.pid, modules)
        assert failed.value.kind == ResolveFailure.MODULE_AMBIGUOUS
        assert f"'Fake Image' names 2 modules: {IMAGE} at {bases[0]:#x}" in str(failed.value)
        # Addresses still name the module that holds them.
        assert modules.name_address(bases[1] + 8) == f"\"{IMAGE}\"+0x8"
        assert modules.containing(bases[1] + 8) is modules[1]
    finally:
        target.close()


@pytest.mark.parametrize(
    ("text", "position", "reason"),
    [
        ("[game.exe+0x10", 0, "'[' without ']'"),
        ("1+", 2, "expected a number, a module name or '[' at the end"),
        ("", 0, "empty expression"),
        ("game.exe+0xZZ", 9, "'0xZZ' is not a hexadecimal number"),
        # The library counts bytes of UTF-8; the position is an index into the string.
        ('"ünï"]', 5, "']' without '['"),
        ("game.exe\0+1", 8, "a NUL character"),
    ],
)
def test_a_text_that_is_not_an_expression_is_a_value_error_with_the_position(
    helper: kx_client.Helper, text: str, position: int, reason: str
) -> None:
    with pytest.raises(kx_client.ExpressionError) as failed:
        kx_client.AddressExpression.parse(text)
    e = failed.value
    assert isinstance(e, ValueError) and not isinstance(e, OSError)
    assert (e.text, e.position, e.reason) == (text, position, reason)
    assert str(e) == f"not an address expression: {text!r}, at offset {position}: {reason}"
    # resolve() parses a text the same way, before it asks the helper anything.
    with pytest.raises(kx_client.ExpressionError):
        helper.resolve(text, MISSING_PID)


def test_a_process_whose_memory_map_cannot_be_read(
    helper: kx_client.Helper, image: ImageTarget
) -> None:
    with pytest.raises(kx_client.RequestError) as gone:
        helper.module_map(MISSING_PID)
    assert gone.value.errno == errno.ENOENT and gone.value.pid == MISSING_PID
    # resolve() reads the map it was not given.
    with pytest.raises(kx_client.RequestError) as again:
        helper.resolve('"Fake Image"+0x10', MISSING_PID)
    assert again.value.errno == errno.ENOENT
    # A map is of one process.
    with pytest.raises(ValueError, match=f"of process {image.pid}, not of {MISSING_PID}"):
        helper.resolve("0x10", MISSING_PID, helper.module_map(image.pid))
