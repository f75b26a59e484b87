"""The five requests through the package, against the real helper and target processes."""

from __future__ import annotations

import copy
import errno
import os
import pickle
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import kx_client
from conftest import Game, Target, pattern

# A pid that no process can have: above the largest pid_max Linux allows.
MISSING_PID = 0x7FFFFFF0
EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "read_game.py"


def test_every_request_about_a_game(helper: kx_client.Helper, game: Game) -> None:
    assert helper.protocol_version == 2
    scan = helper.find_processes()
    assert scan.scanned > 0
    # A full reply may leave it out when other tests' games run meanwhile.
    if len(scan.pids) < 16:
        assert game.pid in scan.pids
    regions = helper.list_regions(game.pid)
    assert regions and all(r.size > 0 and r.end == r.start + r.size for r in regions)
    assert helper.get_wine_prefix(game.pid) == game.prefix
    assert helper.find_log_file(game.pid) == game.log
    # Absent answers are None, and the conversation goes on.
    assert helper.get_wine_prefix(MISSING_PID) is None
    assert helper.find_log_file(os.getpid()) is None
    assert helper.get_wine_prefix(game.pid) == game.prefix


def test_reads_return_bytes_or_fill_the_callers_buffer(
    helper: kx_client.Helper, memory_target: Target
) -> None:
    pid = memory_target.pid
    small = memory_target.hex_field("small")
    size = int(memory_target.fields["small_size"])
    assert helper.read_memory(pid, small + 5, 100) == pattern(5, 100)
    # Across the end of the mapping: what there is.
    assert helper.read_memory(pid, small + size - 10, 64) == pattern(size - 10, 10)

    # Into a slice of a larger buffer, leaving the rest alone.
    buffer = bytearray(b"\xee" * 48)
    assert helper.read_memory_into(pid, small + 7, memoryview(buffer)[8:40]) == 32
    assert buffer[8:40] == pattern(7, 32)
    assert buffer[:8] == b"\xee" * 8 and buffer[40:] == b"\xee" * 8
    assert helper.read_memory_into(pid, small, bytearray()) == 0

    with pytest.raises(TypeError):
        helper.read_memory_into(pid, small, b"read-only")  # type: ignore[arg-type]


def test_read_many_lays_the_bytes_one_after_another(
    helper: kx_client.Helper, memory_target: Target
) -> None:
    pid = memory_target.pid
    small = memory_target.hex_field("small")
    size = int(memory_target.fields["small_size"])
    requests = kx_client.ReadRequests(
        [(pid, small, 8), (pid, 0x10, 8), (pid, small + 300, 3), (pid, small + size - 4, 8)]
    )
    assert len(requests) == 4 and requests.total_length == 27
    into = bytearray(b"\xee" * 30)
    # The requests are kept and read again, with a window smaller than their number.
    for _ in range(2):
        outcomes = helper.read_many(requests, into, window=2)
        assert [o.length for o in outcomes] == [8, 0, 3, 4]
        assert [o.errno for o in outcomes] == [None, errno.EFAULT, None, None]
        assert [o.ok for o in outcomes] == [True, False, True, True]
        assert into[0:8] == pattern(0, 8)
        assert into[8:16] == b"\xee" * 8  # the failed read's place
        assert into[16:19] == pattern(300, 3)
        assert into[19:23] == pattern(size - 4, 4)
        assert into[23:] == b"\xee" * 7  # the short read's rest, and beyond

    # Pointers read together, seen as numbers without a copy.
    addresses = [small + 8 * i for i in range(100)]
    values = bytearray(800)
    outcomes = helper.read_many(kx_client.ReadRequests.same_length(pid, addresses, 8), values)
    assert all(o.length == 8 for o in outcomes)
    numbers = memoryview(values).cast("Q")
    assert numbers[99] == int.from_bytes(pattern(792, 8), "little")

    with pytest.raises(ValueError, match="holds 10 bytes"):
        helper.read_many(requests, bytearray(10))
    assert helper.read_many([], bytearray()) == []


def test_failures_are_exceptions_with_the_errno(
    helper: kx_client.Helper, memory_target: Target
) -> None:
    pid = memory_target.pid
    with pytest.raises(kx_client.ReadError) as unmapped:
        helper.read_memory(pid, 0x10, 8)
    assert unmapped.value.errno == errno.EFAULT
    assert (unmapped.value.pid, unmapped.value.address) == (pid, 0x10)
    assert "Bad address" in str(unmapped.value)
    with pytest.raises(kx_client.ReadError) as gone:
        helper.read_memory(MISSING_PID, 0x10000, 8)
    assert gone.value.errno == errno.ESRCH
    with pytest.raises(kx_client.RequestError) as no_regions:
        helper.list_regions(MISSING_PID)
    assert no_regions.value.errno == errno.ENOENT
    assert isinstance(no_regions.value, OSError)
    # None of these ends the conversation.
    assert helper.read_memory(pid, memory_target.hex_field("small"), 4) == pattern(0, 4)


def test_numbers_and_paths_that_c_cannot_hold_are_refused(
    helper: kx_client.Helper, memory_target: Target
) -> None:
    # ctypes would cut each of these to another number, or the path at its NUL, and read another
    # address or process, or run another file.
    pid = memory_target.pid
    small = memory_target.hex_field("small")
    bad_calls = [
        lambda: helper.read_memory(pid, 2**64 + small, 8),
        lambda: helper.read_memory(pid, -1, 8),
        lambda: helper.read_memory(2**32 + pid, small, 8),
        lambda: helper.read_memory_into(pid, 2**64 + small, bytearray(8)),
        lambda: helper.list_regions(-pid),
        lambda: helper.get_wine_prefix(2**32),
        lambda: helper.read_many([(pid, 2**64, 8)], bytearray(8)),
        lambda: kx_client.start(helper="/bin/true\0junk"),
        lambda: kx_client.start(launcher=["/bin/sh\0-c"]),
        lambda: kx_client.start(hello_timeout=2.0**40),
    ]
    for call in bad_calls:
        with pytest.raises(ValueError):
            call()
    with pytest.raises(TypeError):
        kx_client.AddressExpression(b"1")  # type: ignore[arg-type]
    assert helper.read_memory(pid, small, 4) == pattern(0, 4)


def test_copies_that_would_share_the_handle_are_refused(helper: kx_client.Helper) -> None:
    # A copy would free the C handle under the original, or use it after the original did.
    expression = kx_client.AddressExpression("[[1000]+8]+10")
    for thing in (helper, expression):
        for duplicate in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError):
                duplicate(thing)


def test_a_helper_that_goes_away_fails_every_later_call(memory_target: Target) -> None:
    helper = kx_client.start()
    os.kill(helper.pid, signal.SIGKILL)
    with pytest.raises(kx_client.Disconnected) as first:
        helper.find_processes()
    with pytest.raises(kx_client.Disconnected) as again:
        helper.read_memory(memory_target.pid, 0, 8)
    assert first.value.status == again.value.status
    helper.close()
    with pytest.raises(ValueError, match="closed"):
        helper.find_processes()


def test_the_context_manager_ends_the_helper() -> None:
    with kx_client.start() as helper:
        pid = helper.pid
        assert Path(f"/proc/{pid}").exists()
    # Reaped, not only told to end.
    assert not Path(f"/proc/{pid}").exists()
    helper.close()  # again: nothing


@pytest.mark.parametrize(
    ("program", "number", "words"),
    [
        ("/nonexistent/kx_linux_compat", errno.ENOENT, "/nonexistent/kx_linux_compat"),
        ("/bin/true", None, "Hello"),
        ("/bin/cat", errno.ETIMEDOUT, "no Hello from the helper within 300 ms"),
    ],
)
def test_a_start_that_fails_says_why(program: str, number: int | None, words: str) -> None:
    before = time.monotonic()
    with pytest.raises(kx_client.StartError) as failed:
        kx_client.start(program, hello_timeout=0.3)
    assert failed.value.errno == number
    assert words in str(failed.value)
    assert time.monotonic() - before < 5


def test_the_helper_is_found_beside_the_library() -> None:
    with kx_client.start(launcher=None) as helper:
        path = Path(helper.helper_path)
        assert path.name == "kx_linux_compat" and path.is_file()
        assert helper.launcher == ()
        assert helper.find_processes().scanned > 0


def test_the_trace_shows_the_conversation() -> None:
    lines: list[str] = []
    with kx_client.start(trace=lines.append) as helper:
        helper.get_wine_prefix(MISSING_PID)
    text = "".join(lines)
    assert text.startswith("<- Hello: protocol version 2")
    assert "-> GetWinePrefix: pid 2147483632\n      03 f0 ff ff 7f\n" in text
    assert "<- GetWinePrefix: absent\n" in text


def test_the_example_prints_a_games_memory(helper: kx_client.Helper, game: Game) -> None:
    shown = subprocess.run(
        [sys.executable, str(EXAMPLE), str(game.pid)],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    ).stdout
    region = helper.list_regions(game.pid)[0]
    expected = helper.read_memory(game.pid, region.start, 32)
    assert f"process {game.pid}, prefix {game.prefix}" in shown
    assert f"{region.start:#x}: {expected.hex(' ')}" in shown
