"""Firmware download by FTP on the call server's upgrade order (type 8, method 2), end to
end against Debian's pyftpdlib: active mode (PORT with the board's address and data port
6789, control from port 6790) and passive mode to an "UPGR_SERV" with "UPGR_FILENAME"
(the MAC digits first on the data connection) each install the image into the slot
that is not running, reset the upgrade keys and restart the board, which registers
again."""
import os
import tempfile

import fwrig
from fwrig import MAC_DIGITS, SLOT1, SLOT2, Rig, make_rom, pattern, upgrade_order, wait_for
from netns import BoardNet

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ftppeer.py")


def pyftpd(r, address, files, *opts, password="quillmot"):
    """pyftpdlib serving `files` ({name: bytes}) at `address`; its event log's path."""
    d = tempfile.mkdtemp(prefix="qorb-ftp-")
    home = os.path.join(d, "home")
    os.mkdir(home)
    for name, data in files.items():
        with open(os.path.join(home, name), "wb") as f:
            f.write(data)
    os.chmod(d, 0o755)
    log = os.path.join(d, "log")
    p = r.net.peer_run(["/usr/bin/python3", PEER, address, home, "user " + MAC_DIGITS, password, log] + list(opts))
    r.closers.append(lambda: (p.kill(), p.wait()))
    wait_for(lambda: os.path.exists(log + ".ready"), 10, "FTP server not ready")
    return log


def events(log):
    return open(log).read().splitlines() if os.path.exists(log) else []


def commands(log):
    return [e.split(" ", 2) for e in events(log) if e.startswith("CMD ")]


def test_active_then_passive_downloads_install_and_restart():
    with BoardNet() as net:
        r = Rig(net)
        try:
            rom1, image1 = make_rom(pattern(300000, 1))   # several 64 KiB blocks
            log1 = pyftpd(r, "10.10.10.2", {"47K": rom1})
            r.start()
            r.order(8, upgrade_order(method=2))
            r.restarted(timeout=60)
            r.installed(image1, SLOT1)
            cmds = commands(log1)
            assert [c[2] for c in cmds] == ["USER user " + MAC_DIGITS, "PASS quillmot", "TYPE I",
                                            "PORT 10,10,10,246,26,133", "RETR 47K", "QUIT TRUE"], cmds
            assert {c[1] for c in cmds} == {"6790"}
            data = [e for e in events(log1) if e.startswith("DATA ")]
            assert data == ["DATA 10.10.10.246:6789 "], data

            # Passive, to the "UPGR_SERV" of the order, with its file name.
            rom2, image2 = make_rom(pattern(1000000, 2))
            log2 = pyftpd(r, fwrig.UPGR_SERV, {"fw2.rom": rom2}, "--mac-first", "--banner-lines", "40")
            r.order(8, upgrade_order(method=2, mode=1, server=fwrig.UPGR_SERV, name="fw2.rom"))
            r.restarted(timeout=60)
            r.installed(image2, SLOT2)
            assert [c[2] for c in commands(log2)] == ["USER user " + MAC_DIGITS, "PASS quillmot", "TYPE I",
                                                      "PASV", "RETR fw2.rom", "QUIT TRUE"]
            (data,) = [e for e in events(log2) if e.startswith("DATA ")]
            assert data.startswith("DATA 10.10.10.246:") and data.endswith(" " + MAC_DIGITS), data
            assert b"FTP >> " + MAC_DIGITS.encode() in r.board.serial.seen
            assert b"quillmot" not in r.board.serial.seen
        finally:
            r.close()
