"""Firmware downloads beside web uploads, end to end: an upgrade order that comes during
a web firmware upload is dropped and the upload goes on to its installation; a web
upload during a TFTP download is refused and the download goes on to its own."""
import os
import subprocess
import tempfile
import threading
import time

from fwrig import SLOT1, Rig, make_rom, pattern, upgrade_order, wait_for
from netns import BoardNet
from tftppeer import TftpPeer
from webpeer import url, wait_for_web


def upload(r, rom, name, rate=None):
    """curl posting `rom` as a firmware file named `name`; returns the Popen."""
    d = tempfile.mkdtemp(prefix="qorb-up-")
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(rom)
    args = ["curl", "-s", "-m", "60", "-o", "/dev/null", "-H", "Expect:"]
    if rate:
        args += ["--limit-rate", rate]
    args += ["-F", "file=@%s;filename=%s" % (path, name), url("/up.htm")]
    return r.net.peer_run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_an_order_during_an_upload_is_dropped():
    with BoardNet() as net:
        r = Rig(net)
        try:
            rom, image = make_rom(pattern(150000, 9))
            r.start()
            wait_for_web(net)
            curl = upload(r, rom, "QX47Kweb.rom", rate="30k")   # about 5 s
            r.board.serial.expect(b"Romfile Download Start", timeout=10)
            # While a transfer runs the link serves only keep-alive: both orders drop.
            r.order(8, upgrade_order(method=2))
            r.order(8, upgrade_order(method=1))
            assert curl.wait(60) == 0
            assert b"config_upgrade_disable1" not in r.board.serial.seen
            assert "UPGRADE" not in r.settings()
            wait_for(lambda: r.board.read_file(SLOT1) == image, 15, "the upload was not installed")
            assert r.board.read_file("etc/autoload") == SLOT1.encode()
            time.sleep(2)
            assert r.board.restarts() == []
        finally:
            r.close()


def test_an_upload_during_a_download_is_refused():
    with BoardNet() as net:
        r = Rig(net)
        try:
            rom, image = make_rom(pattern(30000, 10))
            web_rom, _ = make_rom(pattern(30000, 11))
            peer = TftpPeer(net, "10.10.10.2", rom, lose={20})  # holds the transfer 7.5 s
            r.closers.append(peer.close)
            r.start()
            wait_for_web(net)
            r.order(8, upgrade_order(method=1))
            wait_for(lambda: peer.sent.get(20), 15, "the transfer did not reach block 20")
            curl = upload(r, web_rom, "QX47Kweb.rom")
            assert curl.wait(60) == 0
            r.restarted(timeout=60)
            r.installed(image, SLOT1)
            assert r.board.read_file("home/QX47Kweb.rom") is None
        finally:
            r.close()
