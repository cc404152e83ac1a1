"""The board with its own web pages (web/pages/ of the tree) in home/http, and the
requests the pages' tests make: sign-in, form posts and pages from either peer address
of the peers' namespace."""
import os
import shutil
import struct

import configstore
from board import Board
from netns import BOARD_IP, PEER_IP
from webpeer import curl, url

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "pages")


def crc16(text):
    """The web credential's check value as the board stores it under "$PWVAL"."""
    return str(configstore.crc16(text.encode()))


def install_pages(b):
    """The board's own pages into home/http of a board root."""
    os.makedirs(b.path("home/http"), exist_ok=True)
    for name in os.listdir(PAGES):
        shutil.copy(os.path.join(PAGES, name), b.path("home/http/" + name))


def board_with_pages(net, settings=None, **kw):
    b = Board(netns=net.board_ns, **kw)
    configstore.seed(b.root, settings or {})
    install_pages(b)
    return b


def get(net, path, source=PEER_IP):
    rc, out = curl(net, "--interface", source, url(path))
    assert rc == 0, "GET %s from %s: curl %d" % (path, source, rc)
    return out


def post(net, path, fields, source=PEER_IP):
    """A url-encoded form post of (name, value) pairs in their order; the answer."""
    args = ["--interface", source]
    for name, value in fields:
        args += ["--data-urlencode", "%s=%s" % (name, value)]
    rc, out = curl(net, *args, url(path))
    assert rc == 0, "POST %s from %s: curl %d" % (path, source, rc)
    return out


def redirect_target(answer):
    """The page a post's answer sends the client to."""
    marker = b'content="0; URL='
    i = answer.find(marker)
    assert i >= 0, answer[:300]
    return answer[i + len(marker):answer.index(b'"', i + len(marker))].decode()


def sign_in(net, password, source=PEER_IP):
    assert redirect_target(post(net, "/password.htm", [(".PASSWORD", password)], source)) == "index.htm"


def settings(board):
    return configstore.load(board.root) or {}


def board_url(path):
    return "http://%s/%s" % (BOARD_IP, path.lstrip("/"))


def mulaw_wav(samples):
    """A G.711 mu-law WAV file (format 7, one channel, 8000 Hz) of `samples`."""
    def chunk(id_, body):
        return id_ + struct.pack("<I", len(body)) + body
    fmt = struct.pack("<HHIIHHH", 7, 1, 8000, 8000, 1, 8, 0)
    chunks = chunk(b"fmt ", fmt) + chunk(b"fact", struct.pack("<I", len(samples))) + chunk(b"data", samples)
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks
