"""The FTP firmware download's failures, end to end against a scripted server: a 331
where 230 is due, fewer bytes than announced, and silence during the transfer (30 s,
then QUIT FALSE) fail three attempts 60 s apart; meanwhile the link answers only
keep-alive; then the board restarts by reboot with its running firmware as it was,
and registers again."""
from fwrig import Rig, make_rom, pattern, upgrade_order
from ftppeer import ScriptedFtp
from netns import BoardNet
from test_fw_download_ftp_replies import data_conn


def test_three_failed_attempts_then_the_restart():
    with BoardNet() as net:
        r = Rig(net)
        try:
            rom, _ = make_rom(pattern(40000, 7))

            def script(conn, n):
                if n == 1:
                    conn.say("220 scripted\r\n")
                    conn.line()
                    conn.say("331 need password\r\n")
                    conn.line()
                    conn.say("331 again\r\n")      # 230 is due
                    conn.line()                     # QUIT FALSE
                    conn.say("221 bye\r\n")
                    return
                conn.login()
                listener = conn.passive()
                conn.line()
                if n == 2:
                    conn.say("150 %d\r\n" % (len(rom) + 100))  # fewer bytes come
                    d = data_conn(conn, listener)
                    d.sendall(rom)
                    d.close()
                    conn.say("226 done\r\n")
                else:
                    conn.say("150 Opening data connection\r\n")
                    d = data_conn(conn, listener)
                    d.sendall(rom[:20000])           # then silence
                    conn.owner.note("silent")
                conn.line()
                conn.say("221 bye\r\n")
                listener.close()

            ftp = ScriptedFtp(r.peer_socket("10.10.10.2", 21), script, lambda: r.peer_socket("10.10.10.2", 0))
            r.closers.append(ftp.close)
            r.start()
            r.order(8, upgrade_order(method=2, mode=1))
            r.board.serial.expect(b"FTP Control Return Value Mismatch 2[230:331]", timeout=15)
            r.answers_only_keepalive()  # between attempts the download still holds the link
            r.board.serial.expect(b"FTP Receive Fail [Err 3]", timeout=90)
            r.board.serial.expect(b"FTP Total Receive [20000]", timeout=90)
            r.answers_only_keepalive()
            r.restarted(timeout=60)
            log = ftp.log
            connects = [t for t, l in log if l.startswith("connect")]
            assert len(connects) == 3, ftp.lines()
            assert all(59 <= b - a <= 75 for a, b in zip(connects, connects[1:])), connects
            assert [l for l in ftp.lines() if l.startswith("QUIT")] == ["QUIT FALSE"] * 3, ftp.lines()
            silent = [t for t, l in log if l == "silent"][0]
            quit3 = [t for t, l in log if l == "QUIT FALSE"][2]
            assert 29 <= quit3 - silent <= 33, quit3 - silent
            r.unchanged()
            assert len(r.board.restarts()) == 1
            assert not ftp.errors, ftp.errors
        finally:
            r.close()
