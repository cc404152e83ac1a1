"""The FTP firmware download against refusing pyftpdlib servers, one per attempt: a wrong
credential (530), a missing file (550), a data connection closed mid-file. Each ends
with QUIT FALSE; after the third the board restarts with its running firmware as it
was and registers again."""
from fwrig import Rig, make_rom, pattern, upgrade_order, wait_for
from netns import BoardNet
from test_fw_download_ftp import commands, pyftpd


def quits(log):
    return [c[2] for c in commands(log) if c[2].startswith("QUIT")]


def test_refusing_servers():
    with BoardNet() as net:
        r = Rig(net)
        try:
            rom, _ = make_rom(pattern(200000, 8))
            r.start()
            closers = len(r.closers)
            log = pyftpd(r, "10.10.10.2", {"47K": rom}, password="not-this")
            r.order(8, upgrade_order(method=2, mode=1))
            wait_for(lambda: quits(log), 20, "no QUIT after 530")
            r.board.serial.expect(b"FTP Control Return Value Mismatch 2[230:530]", timeout=5)
            for step, (files, opts) in enumerate((({}, ()), ({"47K": rom}, ("--cut", "50000")))):
                r.closers.pop()()  # the server before
                log = pyftpd(r, "10.10.10.2", files, *opts)
                wait_for(lambda: quits(log), 90, "no QUIT in attempt %d" % (step + 2))
                assert quits(log) == ["QUIT FALSE"], commands(log)
            r.board.serial.expect(b"FTP Control Return Value Mismatch 7[150:550]", timeout=5)
            r.restarted(timeout=60)
            r.unchanged()
            assert len(r.board.restarts()) == 1
            assert len(r.closers) == closers + 1
        finally:
            r.close()
