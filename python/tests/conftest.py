"""What the tests run against: the client library that ctypes loads (libkx_client.so.1 from the
loader's path, or the file KX_CLIENT_LIBRARY names), the helper found beside it (or KX_HELPER),
and the target programs and stand-in launcher of a build tree with tests (KX_TEST_BUILD_DIR)."""

from __future__ import annotations

import os
import subprocess
from collections.abc import Iterator
from pathlib import Path

import pytest

import kx_client
from kx_client import _native


def _build_dir() -> Path:
    build = os.environ.get("KX_TEST_BUILD_DIR")
    if not build:
        pytest.exit("KX_TEST_BUILD_DIR must name a build tree with the test programs", 2)
    return Path(build)


def built(relative: str) -> str:
    """A program of the build tree."""
    path = (_build_dir() / relative).resolve()
    if not path.is_file():
        pytest.exit(f"{path} is missing; build the tests first", 2)
    return str(path)


def pytest_report_header(config: pytest.Config) -> list[str]:
    # Which package, library and helper the run tests, so a log shows it tested the installed ones.
    with kx_client.start(helper=os.environ.get("KX_HELPER"), launcher=None) as helper:
        found = helper.helper_path
    return [
        f"kx_client package: {Path(kx_client.__file__).parent}",
        f"client library: {os.environ.get(_native.LIBRARY_VARIABLE) or _native.LIBRARY_NAME}",
        f"helper: {found}",
    ]


class Target:
    """A program started for a test to inspect. It prints a line "ready key=value ..." when it is
    set up, and stays until its standard input closes."""

    def __init__(self, argv: list[str], env: dict[str, str] | None = None) -> None:
        self.process = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True
        )
        assert self.process.stdout is not None
        self.fields: dict[str, str] = {}
        for line in self.process.stdout:
            if line.startswith("ready"):
                for word in line.split()[1:]:
                    key, _, value = word.partition("=")
                    self.fields[key] = value
                break
        else:
            self.close()
            raise RuntimeError(f"{argv[0]} did not get ready")

    @property
    def pid(self) -> int:
        return self.process.pid

    def hex_field(self, key: str) -> int:
        return int(self.fields[key], 16)

    def close(self) -> int:
        if self.process.stdin is not None:
            self.process.stdin.close()
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()
        finally:
            if self.process.stdout is not None:
                self.process.stdout.close()


@pytest.fixture
def helper() -> Iterator[kx_client.Helper]:
    with kx_client.start(helper=os.environ.get("KX_HELPER")) as h:
        yield h


@pytest.fixture
def memory_target() -> Iterator[Target]:
    """Pages filled with pattern_byte() at ``small``, ``small_size`` bytes, with an unmapped page
    right after them."""
    target = Target([built("tests/kx_memory_target")])
    yield target
    target.close()


def pattern_byte(offset: int) -> int:
    """The byte at ``offset`` of the memory target's pattern pages (tests/pattern.h)."""
    return (offset * 131 + 17) % 251


def pattern(offset: int, length: int) -> bytes:
    return bytes(pattern_byte(offset + i) for i in range(length))


class Game(Target):
    """The game target run under the game's name, with a Wine prefix and its log held open."""

    def __init__(self, directory: Path, launcher: list[str] | None = None) -> None:
        directory = directory.resolve()
        self.prefix = str(directory / "prefix")
        self.log = str(directory / "EE.log")
        Path(self.log).touch()
        program = directory / "soulframe.x64.exe"
        program.symlink_to(built("tests/kx_game_target"))
        if launcher is None:
            env = {"PATH": "/usr/bin:/bin", "WINEPREFIX": self.prefix}
            super().__init__([str(program), f"--hold={self.log}"], env)
        else:
            argv = [*launcher, f"--env=WINEPREFIX={self.prefix}", str(program), f"--hold={self.log}"]
            super().__init__(argv)


@pytest.fixture
def game(tmp_path: Path) -> Iterator[Game]:
    target = Game(tmp_path)
    yield target
    target.close()


class StandInHost:
    """The stand-in launcher's host side (tests/stand_in_launcher.cpp), with the launcher pointed
    at it through KX_STAND_IN_BUS."""

    def __init__(self, directory: Path, extra: list[str]) -> None:
        self.bus = str(directory / "bus")
        self.server = Target([built("tests/kx_stand_in_launcher"), "--serve", self.bus, *extra])
        self.separate_namespace = self.server.fields.get("namespace") == "separate"


@pytest.fixture
def stand_in(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[StandInHost]:
    host = StandInHost(tmp_path, [])
    monkeypatch.setenv("KX_STAND_IN_BUS", host.bus)
    yield host
    host.server.close()


@pytest.fixture
def stand_in_launcher() -> list[str]:
    return [built("tests/kx_stand_in_launcher"), "--host", "--watch-bus"]
