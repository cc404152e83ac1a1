"""The board's web server over its network: curl and raw sockets from the peers'
namespace against the real firmware. Answers and refusals, greetings, sign-in, the
slots' limits, and uploads that remove nothing of the board's."""
import os
import threading
import time

import configstore
from board import Board
from netns import BoardNet
from webpeer import connect, curl, header, read_all, url, wait_for_web

INDEX = b"<html><body>index $$NOSUCH$$</body></html>"
SHOWN = b"<html><body>index </body></html>"  # a variable without a setting is empty
PASSWORD = b"<html><body>sign in</body></html>"
STYLE = b"p { color: red; }"


def board(net, settings=None):
    b = Board(netns=net.board_ns)
    configstore.seed(b.root, settings or {})
    b.write_file("home/http/index.htm", INDEX)
    b.write_file("home/http/password.htm", PASSWORD)
    b.write_file("home/http/style.css", STYLE)
    b.write_file("home/http/PAGE.HTML", b"<p>upper</p>")
    b.write_file("home/http/file.txt", b"text")
    b.write_file("home/x.htm", b"outside")
    b.write_file("mnt/nand2/1_3.sys", b"\x7f" * 4000)
    return b


def raw(net, *pieces, pause=0.0):
    s = connect(net)
    for p in pieces:
        s.sendall(p)
        time.sleep(pause)
    return read_all(s)


def test_answers_and_refusals():
    with BoardNet() as net, board(net) as b:
        wait_for_web(net)
        rc, out = curl(net, "-i", url("/"))
        assert rc == 0 and out == header(len(INDEX) + 512, "text/html") + SHOWN + b"\r" * (len(INDEX) + 512 - len(SHOWN))
        rc, out = curl(net, "-i", url("/index.htm?a=b"))
        assert out.startswith(header(len(INDEX) + 512, "text/html") + SHOWN)
        rc, out = curl(net, url("/PAGE.HTML"))
        assert rc == 0 and out.startswith(b"<p>upper</p>")
        rc, out = curl(net, "-i", url("/style.css"))
        assert out == header(len(STYLE), "text/css") + STYLE
        # The greeting of the second store, as a WAV file.
        rc, out = curl(net, "-i", url("/1_3.wav"))
        assert out.startswith(header(4000 + 58, "audio/wave") + b"RIFF")
        assert out.endswith(b"data" + (4000).to_bytes(4, "little") + b"\x7f" * 4000)
        # Closed without an answer: curl's "empty reply" (52).
        for path in ("/file.txt", "/noext", "/../x.htm", "/a/b.htm", "/2_2.wav",
                     "/" + "n" * 113 + ".htm", "/" + "w" * 56 + ".wav"):
            rc, out = curl(net, "--path-as-is", url(path))
            assert (rc, out) == (52, b""), path
        rc, _ = curl(net, "-I", url("/index.htm"))
        assert rc == 52
        # A request line read in pieces: the path must be whole in the first read.
        assert raw(net, b"GET /inde", b"x.htm HTTP/1.0\r\n\r\n", pause=0.3) == b""
        assert raw(net, b"GET /index.htm ", b"HTTP/1.0\r\n\r\n", pause=0.3).startswith(b"HTTP/1.0 200 OK")
        b.exit_cleanly()


def test_sign_in_guards_pages_but_not_style_sheets():
    with BoardNet() as net, board(net, {"$PWVAL": "4660"}) as b:
        wait_for_web(net)
        for path in ("/", "/index.htm", "/1_3.wav", "/pack.rom"):
            rc, out = curl(net, url(path))
            assert out.startswith(PASSWORD), path
        rc, out = curl(net, url("/style.css"))
        assert out == STYLE
        b.exit_cleanly()


def test_slots_backlog_idle_and_size():
    with BoardNet() as net, board(net) as b:
        wait_for_web(net)
        silent = [connect(net) for _ in range(3)]
        time.sleep(0.5)
        result = {}
        fourth = threading.Thread(target=lambda: result.update(out=curl(net, url("/style.css"))))
        started = time.monotonic()
        fourth.start()
        # The fourth waits in the backlog while the three hold every slot; the silent
        # ones are closed once their 5 s have passed and the waiting client is activity.
        fourth.join(timeout=30)
        assert result["out"] == (0, STYLE)
        assert time.monotonic() - started > 3.0, "served while every slot was taken"
        for s in silent:
            assert read_all(s, timeout=5) == b""
        # Over 1800 bytes: closed.
        big = b"POST /f.htm HTTP/1.0\r\nContent-Length: 4\r\nX-Pad: " + b"p" * 1900
        assert raw(net, big) == b""
        b.exit_cleanly()


def test_uploads_reach_the_board_and_remove_nothing():
    with BoardNet() as net, board(net) as b:
        wait_for_web(net)
        b.write_file("upload/index.htm", b"<p>not the board's page</p>" * 200)
        b.write_file("upload/_main_app2.rom", b"\0" * 5000)
        b.write_file("home/http/_main_app2.rom", b"image")
        for name in ("index.htm", "_main_app2.rom"):
            rc, out = net_curl_form(net, b, "uploadfile=@%s" % b.path("upload/" + name))
            # Refused (by its name, once the upload engine has one) with a result page.
            assert rc == 0 and (b"File Upload Fail !!" in out or b"Wrong File Name!!" in out), out
        assert b.read_file("home/http/index.htm") == INDEX
        assert b.read_file("home/http/_main_app2.rom") == b"image"
        # A form post is redirected, to the home page unless it names another.
        rc, out = curl(net, "-d", "a=1&b=2", url("/form.htm"))
        assert b'content="0; URL=index.htm"' in out
        b.exit_cleanly()


def net_curl_form(net, b, field):
    return curl(net, "-i", "-H", "Expect:", "-F", field, url("/upload.htm"))
