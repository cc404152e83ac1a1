"""The board starts on a fresh board root, runs its main loop, shows its console text
only once the console ports exist, and ends on the exit order."""
import os
import re
import stat
import subprocess
import tempfile
import time

import pytest

import configstore
from board import Board, sanitizer_report
from netns import BoardNet

STARS = b"*" * 61


def kicks(board):
    return int(board.state().get("kicks", "0"))


def test_fresh_root_runs_main_loop_and_exits_on_order():
    with Board() as b:
        deadline = time.monotonic() + 10
        while not b.state() and time.monotonic() < deadline:
            time.sleep(0.05)
        # The board's file systems are made at power on.
        for d in ("home", "mnt/nand1", "mnt/nand2", "dev", "var"):
            assert os.path.isdir(b.path(d)), d
        # The main loop kicks the watchdog every 50 ms: the count keeps moving.
        deadline = time.monotonic() + 10
        first = None
        while time.monotonic() < deadline:
            k = kicks(b)
            if first is None and k > 0:
                first = k
            if first is not None and k > first + 10:
                break
            time.sleep(0.1)
        assert first is not None and kicks(b) > first + 10, b.state()
        # Prompt directories of the three prompt sets.
        for n in (1, 2, 3):
            assert stat.S_ISDIR(os.stat(b.path("mnt/nand1/ppt/%d" % n)).st_mode)

        b.sign_in()
        b.serial.write(b"mexit\r")
        b.serial.expect(b"\r\r\nexit main app...\r\r\n")
        assert b.wait() == 0, b.stderr()
        err = b.stderr()
        assert sanitizer_report(err) is None, err
        # Traces written before the console ports existed were dropped, never shown.
        assert STARS not in b.serial.seen
        # "mexit" hands the watchdog to the driver before the loop ends.
        assert b.state().get("watchdog") == "driver"
        assert b.restarts() == []


PENDING = {"UPGRADE": "YES", "UPGR_METHOD": "FTP", "UPGR_MODE": "PASV", "UPGR_SERV": "10.1.2.3",
           "UPGR_FILENAME": "47K"}


@pytest.mark.parametrize("before, keys", [
    # "/etc/autoload" names another image than when the download began: it was installed.
    ("/home/_main_app1.rom", {"UPGRADE": "NO"}),
    # The same image: the download was cut before it switched, and stays pending.
    ("/home/http/_main_app2.rom", PENDING),
])
def test_start_after_a_power_cut_settles_the_upgrade_and_removes_half_written_files(before, keys):
    with BoardNet() as net:
        b = Board(netns=net.board_ns)
        try:
            b.start()
            b.exit_cleanly()  # a first start stores the board's own settings, the console's too
            configstore.seed(b.root, {**configstore.load(b.root), **PENDING})
            b.write_file("etc/autoload", "/home/http/_main_app2.rom")
            b.write_file("etc/upgrade.pending", before)
            # Files half written when the power went; a whole greeting beside one of them.
            parts = ["mnt/nand1/msg/1_5.sys.part", "mnt/nand2/7.usr.part", "mnt/nand1/ppt/2/3.ppt.part",
                     "home/http/index.htm.part"]
            for p in parts:
                b.write_file(p, b"half")
            b.write_file("mnt/nand1/msg/1_5.sys", b"whole")
            b.start()
            b.exit_cleanly()
            assert b.read_file("etc/upgrade.pending") is None
            assert [p for p in parts if b.read_file(p) is not None] == []
            assert b.read_file("mnt/nand1/msg/1_5.sys") == b"whole"
            stored = configstore.load(b.root)
            assert {k: v for k, v in stored.items() if k.startswith("UPGR")} == keys
        finally:
            b.close()


def test_run_command_starts_again_after_each_reset():
    """The run command starts the firmware again while it ends with a reset (3)."""
    here = os.path.dirname(os.path.abspath(__file__))
    run = os.path.join(here, "..", "..", "board", "run.sh")
    with tempfile.TemporaryDirectory() as tmp:
        fake = os.path.join(tmp, "fw")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho start >> starts\n"
                    "[ $(wc -l < starts) -lt 3 ] && exit 3\nexit 0\n")
        os.chmod(fake, 0o755)
        root = os.path.join(tmp, "root")
        out = subprocess.run([run, fake, root], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=30)
        assert out.returncode == 0
        with open(os.path.join(root, "starts")) as f:
            assert f.read().count("start") == 3
        assert out.stdout.count(b"[board restarts]") == 2
