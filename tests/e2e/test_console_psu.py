"""The power-supply monitor end to end, the test playing the power-supply unit on the
serial line's pty (no packaged program speaks its frames) and the call server on the
link: the system parameters (element 127, cabinet 7) bring SUB, "setcn 007", CR, NAK;
a missing or wrong confirmation brings the command again; after the confirmation each
new report is acknowledged and reaches the call server once; bad frames are neither
acknowledged nor forwarded; {0} gives the line back to the console. The monitor's
traces are read on the remote console, the serial line being the unit's meanwhile."""
import time

import callserver as cs
import configstore
from board import Board
from netns import BoardNet
from test_console_line_remote_login import log_in

BOARD_MAC = "02:4b:56:00:00:01"
SUB, CR, ACK, NAK, CAN = b"\x1a", b"\r", b"\x06", b"\x15", b"\x18"
COMMAND = SUB + b"setcn 007" + CR + NAK


def frame(text):
    return b"\n\n" + text + b"\n\n" + CAN


def reports(server, duration=1.0):
    """Element 127's value of every power-supply report that came within `duration`."""
    values = [cs.find_ie(p.message()[4], 127) for p in server.messages(1, duration)]
    return [v for v in values if v is not None]


def unit_sees(b, want, timeout=5.0):
    b.serial.expect(want, timeout=timeout)


def unit_quiet(b, duration=0.6):
    return b.serial.drain(duration)


def test_power_supply_unit_monitored_for_the_call_server():
    with BoardNet() as net:
        b = Board(netns=net.board_ns)
        configstore.seed(b.root, {"TCP_PASS": "remote7", "SVC_PASS": "super", "BTENABLE": "NO"})
        sock = net.peer_socket()
        sock.bind(("10.10.10.2", cs.LINK_PORT))
        server = cs.CallServer(sock, auto_ack=True)
        try:
            with b:
                cs.register(server, BOARD_MAC)
                remote = log_in(net, b)
                b.serial.drain(0.3)

                # The number: sent, unanswered (sent again), confirmed wrongly, confirmed.
                server.send_message(cs.system_parameters(1, cabinet=7))
                unit_sees(b, COMMAND)
                assert b" psu_mon> command: setcn 007\n\r" in remote.recv_until(b"setcn 007\n\r")
                unit_sees(b, COMMAND, timeout=10.0)  # about a second without an answer
                assert b"no response!, set again" in remote.recv_until(b"set again...\n\r")
                b.serial.write(frame(b"PSU MC7 OK"))  # its only MC lies in the second field
                unit_sees(b, ACK + COMMAND)
                b.serial.write(frame(b"MC007 PSU OK"))
                unit_sees(b, ACK + NAK)
                seen = remote.recv_until(b"start monitoring...\n\r psu_mon> start monitoring...\n\r")
                assert b" psu_mon> set of mc(7) is ok!, start monitoring...\n\r" in seen

                # Each new report once: acknowledged and forwarded as {7, length, text}.
                one, other = b"MC007 PSU1 OK", b"MC007 PSU2 FAIL"
                b.serial.write(frame(one))
                unit_sees(b, ACK)
                assert reports(server) == [bytes([7, len(one)]) + one]
                b.serial.write(frame(one))  # the same again: neither acknowledged nor sent
                assert ACK not in unit_quiet(b)
                assert reports(server, 0.5) == []
                b.serial.write(frame(other))
                unit_sees(b, ACK)
                assert reports(server) == [bytes([7, len(other)]) + other]
                assert b" psu_mon> rcv_msg:MC007 PSU2 FAIL[eol]\n\r" in remote.recv_until(b"FAIL[eol]\n\r")

                # Bad frames: nothing acknowledged or forwarded; the next frame is read.
                bad = [
                    b"\n\nMC007 BYTE\n\nX",                   # a byte out of place
                    b"\n\n\nMC007 THREE LF\n\n" + CAN,        # three LF
                    b"\n\nMC007 EAR" + CAN + b"LY\n\n" + CAN,  # an early CAN
                    frame(b"MC007 N\x00UL"),                  # NUL in the text
                    frame(b"MC007 C\rR"),                     # CR in the text (the line makes it LF)
                    frame(b"PSU MC7 OK"),                     # fails the checks (-4)
                    frame(b"MC00712"),                        # 7 bytes (-6)
                    frame(b"MC1234 TOO BIG"),                 # above 999 (-5)
                    b"\x01\x02" * 1000,                       # a flood
                ]
                for n, junk in enumerate(bad):
                    b.serial.write(junk)
                    time.sleep(len(junk) / 900.0)
                    good = b"MC007 AFTER %d" % n
                    b.serial.write(frame(good))
                    unit_sees(b, ACK, timeout=8.0)
                    assert reports(server) == [bytes([7, len(good)]) + good], junk
                # Silence in the middle of a frame: the frame is dropped.
                b.serial.write(b"\n\nMC007 CUT")
                time.sleep(1.0)
                b.serial.write(frame(b"MC007 AFTER SILENCE"))
                unit_sees(b, ACK)
                assert reports(server) == [bytes([7, 19]) + b"MC007 AFTER SILENCE"]
                # 120 text bytes: the first 100 stand.
                long_text = b"MC007 L " + b"x" * 112
                b.serial.write(frame(long_text))
                unit_sees(b, ACK)
                assert reports(server) == [bytes([7, 100]) + long_text[:100]]
                assert remote.recv_until(b"rcv_msg:MC007 L").count(b" psu_mon> msg overflow!\n\r") == 20

                # A new number while monitoring changes nothing; {0} gives the line back.
                server.send_message(cs.system_parameters(1, cabinet=9))
                assert SUB not in unit_quiet(b, 1.0)
                server.send_message(cs.system_parameters(0))
                assert b" psu_mon> stop monitoring...\n\r" in remote.recv_until(b"stop monitoring...\n\r")
                b.serial.write(b"SUPER\r")  # the serial watcher reads the line again
                unit_sees(b, b"OK! TCP maintenance has been halted!")
                b.exit_cleanly()
        finally:
            sock.close()

