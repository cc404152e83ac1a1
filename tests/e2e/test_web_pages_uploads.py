"""A fresh board gets its own pages from a merged ROM file with a web-page pack (type
4) uploaded by curl, then takes greeting WAV files from the upload page in headless
chromium: the result page of each upload, and the greeting list after. Screenshots
are kept with the test's output."""
import os
import subprocess

import pytest

from board import Board, QORB_BIN
from netns import BoardNet
from test_web_pages_browser import walk
from webpages import PAGES, get, mulaw_wav, redirect_target
from webpeer import curl, output_dir, url, wait_for_web

ROMTOOL = os.path.join(os.path.dirname(os.path.abspath(QORB_BIN)), "tools", "qorb-romtool")
# The upload engine's source: without it every upload fails, and this walk has nothing to show.
UPLOAD_ENGINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "web_download.cpp")


def romtool(*args):
    subprocess.run([ROMTOOL] + [str(a) for a in args], check=True, capture_output=True, timeout=60)


@pytest.mark.skipif(not os.path.exists(UPLOAD_ENGINE), reason="the board has no upload engine")
def test_a_fresh_board_gets_its_pages_from_a_rom_then_takes_greetings(tmp_path):
    out = output_dir("test_web_pages_uploads")
    pack, rom = tmp_path / "pages.pack", tmp_path / "QX47Kpages.rom"
    romtool("pack", "html", PAGES, pack)
    romtool("rom", rom, 1, "type=4,path=%s,version=P100" % pack)
    samples = bytes((i * 37) & 0x7F for i in range(6000))
    files = {"5.wav": mulaw_wav(samples), "80.wav": mulaw_wav(samples), "7.wav": b"not a wave file" * 40}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    with BoardNet() as net:
        b = Board(netns=net.board_ns)
        b.write_file("dev/nand1.kb", "200000")
        b.write_file("dev/nand2.kb", "100000")
        with b:
            wait_for_web(net)
            assert curl(net, url("/index.htm")) == (52, b"")  # a fresh board has no pages
            rc, answer = curl(net, "-H", "Expect:", "-F", "uploadfile=@%s" % rom, url("/upload.htm"))
            assert rc == 0 and redirect_target(answer) == "upsuccess.htm", answer
            assert b"Firmware installed" in get(net, "/upsuccess.htm")
            for name in os.listdir(PAGES):
                with open(os.path.join(PAGES, name), "rb") as f:
                    assert b.read_file("home/http/" + name) == f.read(), name
            steps = walk(net, "uploads", out, *(str(tmp_path / n) for n in files))
            assert steps["upload_5_wav"]["title"] == "Upload done"
            assert "The file was installed." in steps["upload_5_wav"]["text"]
            assert "Wrong File Name!! (Valid Range : 1-72)" in steps["upload_80_wav"]["text"]
            assert "Invalid File Format!! (Valid File Format : G.711 u-law wave file)" in steps["upload_7_wav"]["text"]
            assert steps["greetings"]["listed"] == ["2_5.wav"]
            assert b.read_file("mnt/nand1/msg/2_5.sys") == samples
            b.exit_cleanly()
