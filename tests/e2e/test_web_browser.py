"""A real browser (headless chromium in the peers' namespace) at the board's address:
with sign-in on it gets the sign-in page; with it off, the board's page with its style
sheet and image, whole. Screenshots are kept with the test's output."""
import json
import os
import struct
import subprocess
import zlib

import configstore
from board import Board
from netns import BOARD_IP, BoardNet
from webpeer import output_dir, wait_for_web

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE = (b'<html><head><title>QORB board</title><link rel="stylesheet" href="style.css"></head>'
        b'<body><p>Board page</p><img src="logo.png" alt="logo"></body></html>')
PASSWORD = (b'<html><head><title>Sign in</title></head><body><form method="post" action="password.htm">'
            b'<input type="password" name=".PASSWORD"></form></body></html>')
STYLE = b"body { color: rgb(1, 2, 3); }"


def png(width, height):
    """A small opaque PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes([(x * 40) & 0xFF, 90, 200]) * width for x in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def browse(net, shot):
    p = net.peer_run(["/usr/bin/python3", os.path.join(HERE, "browse.py"), "http://%s/" % BOARD_IP, shot],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        raise
    assert p.returncode == 0, err.decode(errors="replace")[-3000:]
    return json.loads(out.decode().strip().splitlines()[-1])


def board_with_pages(net, settings):
    b = Board(netns=net.board_ns)
    configstore.seed(b.root, settings)
    b.write_file("home/http/index.htm", PAGE)
    b.write_file("home/http/password.htm", PASSWORD)
    b.write_file("home/http/style.css", STYLE)
    b.write_file("home/http/logo.png", png(40, 30))
    return b


def test_browser_sees_sign_in_page_then_the_whole_page():
    out = output_dir("test_web_browser")
    with BoardNet() as net:
        with board_with_pages(net, {"$PWVAL": "4660"}) as b:
            wait_for_web(net)
            shot = os.path.join(out, "sign_in_on.png")
            shown = browse(net, shot)
            assert shown["title"] == "Sign in", shown
            assert os.path.getsize(shot) > 0
            b.exit_cleanly()
        with board_with_pages(net, {"$PWVAL": ""}) as b:
            wait_for_web(net)
            shot = os.path.join(out, "sign_in_off.png")
            shown = browse(net, shot)
            assert shown["title"] == "QORB board", shown
            assert "Board page" in shown["text"]
            assert shown["bodyColor"] == "rgb(1, 2, 3)", shown  # the style sheet applied
            assert shown["images"] and shown["images"][0]["complete"], shown
            assert (shown["images"][0]["width"], shown["images"][0]["height"]) == (40, 30), shown
            assert os.path.getsize(shot) > 0
            b.exit_cleanly()
