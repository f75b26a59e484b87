"""Starting the helper through a launcher, with the stand-in for flatpak-spawn --host."""

from __future__ import annotations

import errno
import os
from pathlib import Path

import pytest

import kx_client
from conftest import Game, StandInHost, built


def test_the_helper_on_the_other_side_reads_the_game_there(
    stand_in: StandInHost, stand_in_launcher: list[str], tmp_path: Path
) -> None:
    game = Game(tmp_path, launcher=stand_in_launcher)
    try:
        helper_path = os.environ.get("KX_HELPER")
        with kx_client.start(helper_path, launcher=stand_in_launcher) as helper:
            assert helper.launcher == tuple(stand_in_launcher)
            # This side's child is the launcher.
            assert os.readlink(f"/proc/{helper.pid}/exe") == stand_in_launcher[0]
            found = [
                pid
                for pid in helper.find_processes().pids
                if helper.get_wine_prefix(pid) == game.prefix
            ]
            assert len(found) == 1, "the helper did not find the game on its side"
            pid = found[0]
            assert helper.find_log_file(pid) == game.log
            region = helper.list_regions(pid)[0]
            assert len(helper.read_memory(pid, region.start, 16)) == 16
            if stand_in.separate_namespace:
                # The pid is the other namespace's: here it is not the game.
                try:
                    here = Path(f"/proc/{pid}/environ").read_bytes()
                except OSError:  # no such process here, or a kernel thread
                    here = b""
                assert game.prefix.encode() not in here
    finally:
        game.close()


@pytest.mark.parametrize(
    ("case", "error", "number", "words"),
    [
        ("launcher missing", kx_client.LauncherMissing, errno.ENOENT,
         "cannot execute the launcher /nonexistent/flatpak-spawn"),
        ("launcher refused", kx_client.LauncherRefused, None,
         "Portal call failed: The name org.freedesktop.Flatpak was not provided"),
        ("helper missing over there", kx_client.HelperMissing, None,
         "could not execute the helper /nonexistent/kx_linux_compat on its side"),
        ("helper missing behind env", kx_client.HelperMissing, errno.ENOENT, "(exit status 127)"),
    ],
)
def test_each_launch_failure_is_an_exception_of_its_own(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    stand_in_launcher: list[str],
    case: str,
    error: type[kx_client.StartError],
    number: int | None,
    words: str,
) -> None:
    extra = ["--refuse=The name org.freedesktop.Flatpak was not provided by any .service files"]
    host = StandInHost(tmp_path, extra if case == "launcher refused" else [])
    monkeypatch.setenv("KX_STAND_IN_BUS", host.bus)
    launcher, helper = {
        "launcher missing": (["/nonexistent/flatpak-spawn", "--host"], None),
        "launcher refused": (stand_in_launcher, None),
        "helper missing over there": (stand_in_launcher, "/nonexistent/kx_linux_compat"),
        "helper missing behind env": (["/usr/bin/env"], "/nonexistent/kx_linux_compat"),
    }[case]
    try:
        with pytest.raises(error) as failed:
            kx_client.start(helper or os.environ.get("KX_HELPER"), launcher=launcher)
        assert failed.value.errno == number
        assert words in str(failed.value)
        assert isinstance(failed.value, kx_client.StartError)
    finally:
        host.server.close()


def test_inside_a_sandbox_flatpak_spawn_and_the_host_path_are_the_default(
    stand_in: StandInHost, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    app_files = tmp_path / "host-app-files"
    (app_files / "bin").mkdir(parents=True)
    with kx_client.start(launcher=None) as found:
        (app_files / "bin" / "kx_linux_compat").symlink_to(found.helper_path)
    info = tmp_path / "flatpak-info"
    info.write_text(f"[Application]\nname=org.example.Host\n\n[Instance]\napp-path={app_files}\n")
    sandbox_bin = tmp_path / "sandbox-bin"
    sandbox_bin.mkdir()
    (sandbox_bin / "flatpak-spawn").symlink_to(built("tests/kx_stand_in_launcher"))
    monkeypatch.setenv("PATH", f"{sandbox_bin}:{os.environ['PATH']}")

    with kx_client.start("/app/bin/kx_linux_compat", flatpak_info=info) as helper:
        assert helper.launcher == ("flatpak-spawn", "--host", "--watch-bus")
        assert helper.helper_path == f"{app_files}/bin/kx_linux_compat"
        assert helper.find_processes().scanned > 0
    # Outside a sandbox the same path is started as it is, and here it is not there.
    with pytest.raises(kx_client.StartError) as outside:
        kx_client.start("/app/bin/kx_linux_compat", flatpak_info=tmp_path / "absent")
    assert outside.value.errno == errno.ENOENT
    with pytest.raises(TypeError):
        kx_client.start(launcher="flatpak-spawn")
