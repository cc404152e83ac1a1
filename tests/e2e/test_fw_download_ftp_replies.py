"""The FTP firmware download's replies, end to end against a scripted server of the
test (passive mode at the call server's address): an announced size installs after
exactly that many bytes, before the 226; without a size the image is what came by the
226, also when the 150 and the 226 come in one segment; the 221 to QUIT keeps the
outcome; a revision-0 image on a board of issue 3 ends the attempts after the first,
then the board restarts."""
import socket
import time

from fwrig import MAC_DIGITS, SLOT1, SLOT2, Rig, make_rom, pattern, upgrade_order, wait_for
from ftppeer import ScriptedFtp
from netns import BoardNet


def serve(r, script):
    ftp = ScriptedFtp(r.peer_socket("10.10.10.2", 21), script,
                      lambda: r.peer_socket("10.10.10.2", 0))
    r.closers.append(ftp.close)
    return ftp


def data_conn(conn, listener):
    listener.settimeout(40)
    d, _ = listener.accept()
    d.settimeout(40)
    first = b""
    while len(first) < 12:
        chunk = d.recv(12 - len(first))
        if not chunk:
            break
        first += chunk
    conn.owner.note("data first " + first.decode(errors="replace"))
    return d


def test_sizes_and_replies():
    with BoardNet() as net:
        r = Rig(net)
        try:
            rom1, image1 = make_rom(pattern(700000, 4), size=1048576)
            rom2, image2 = make_rom(pattern(90000, 5))
            state = {}

            def script(conn, n):
                conn.login()
                listener = conn.passive()
                conn.line()  # RETR
                if n == 1:
                    # The size as the 150's second word; the 226 only after the QUIT.
                    conn.say("150 1048576\r\n")
                    d = data_conn(conn, listener)
                    d.sendall(rom1)
                    quit = conn.line()
                    state["quit_before_226"] = quit
                    conn.say("226 done\r\n221 bye\r\n")
                    d.close()
                else:
                    # 150 and 226 in one segment, no size: the image is what the data
                    # connection brings until it ends.
                    conn.say("150 Opening data connection\r\n226 Transfer complete\r\n")
                    d = data_conn(conn, listener)
                    d.sendall(rom2)
                    d.close()
                    conn.line()  # QUIT
                    conn.say("221 bye\r\n")
                listener.close()

            ftp = serve(r, script)
            r.start()
            r.order(8, upgrade_order(method=2, mode=1))
            r.restarted(timeout=60)
            assert state["quit_before_226"] == "QUIT TRUE", ftp.lines()
            r.installed(image1, SLOT1)
            r.order(8, upgrade_order(method=2, mode=1))
            r.restarted(timeout=60)
            r.installed(image2, SLOT2)
            assert "data first " + MAC_DIGITS in ftp.lines()
            assert ftp.lines().count("QUIT TRUE") == 2 and not ftp.errors, (ftp.lines(), ftp.errors)
        finally:
            r.close()


def test_a_revision_mismatch_makes_one_attempt_then_reboots():
    with BoardNet() as net:
        r = Rig(net, issue=3)
        try:
            rom, _ = make_rom(pattern(5000, 6), revision=0)

            def script(conn, n):
                conn.login()
                listener = conn.passive()
                conn.line()
                conn.say("150 %d\r\n" % len(rom))
                d = data_conn(conn, listener)
                d.sendall(rom)
                conn.line()
                conn.say("226 done\r\n221 bye\r\n")
                d.close()
                listener.close()

            ftp = serve(r, script)
            r.start()
            r.order(8, upgrade_order(method=2, mode=1))
            r.restarted(timeout=30)
            assert len([l for l in ftp.lines() if l.startswith("connect")]) == 1
            assert "QUIT FALSE" in ftp.lines()
            r.unchanged()
            assert len(r.board.restarts()) == 1
        finally:
            r.close()
