"""The call server's orders end to end, the board in a network namespace of its own and
registered with the test call server: orders for another board or from another call
server ignored, the call server's restart answered by a new registration, a restart
order starting the link over in the running process, a restart order that changes the
router stored with its cause and reported after the board's restart; system parameters
setting the time of day and DSCP, the link status reported on change, and the upgrade
order storing its keys (a file name that is no file name refused)."""
import time

import callserver as cs
import configstore
from board import Board
from netns import BoardNet

BOARD_MAC = "02:4b:56:00:00:01"


def elements(packet):
    return dict(cs.elements(packet.msg[4]))




class Setup:
    def __init__(self, net):
        self.net = net
        self.sock = net.peer_socket()
        self.sock.bind(("10.10.10.2", cs.LINK_PORT))
        self.server = cs.CallServer(self.sock, auto_ack=True)
        self.board = Board(netns=net.board_ns)

    def close(self):
        self.board.close()
        self.sock.close()

    def order(self, type, payload):
        self.server.send_message(cs.link_message(type, payload, slot=cs.slot_id(0)))


def test_restart_orders_and_the_call_servers_restart():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.board.start()
            cs.register(s.server, BOARD_MAC)
            by_address = cs.ie(45, b"\x02") + cs.ie(36, cs.ip_bytes("10.10.10.2"))
            # Not for this board, or from another call server: nothing happens.
            s.order(1, cs.ie(1, cs.mac_bytes("02:00:00:00:00:99")) + by_address)
            s.order(1, cs.ie(45, b"\x02") + cs.ie(36, cs.ip_bytes("10.10.10.9")))
            s.order(30, cs.ie(45, b"\x02") + cs.ie(36, cs.ip_bytes("10.10.10.9")))
            s.order(30, cs.ie(73, b"\x10\x20") + by_address)
            assert s.server.messages(31, 3.0) == []
            s.order(29, b"")
            s.server.expect_message(29)  # still registered and answering

            # The call server restarted: the board registers again, saying so.
            s.order(30, by_address)
            request = s.server.expect_message(31, timeout=5)
            assert elements(request)[50] == b"\x02"
            s.server.send_message(cs.registration_ack(BOARD_MAC))
            s.server.expect_message(0, timeout=5)
            s.server.send_message(cs.link_message(33, b"", slot=cs.slot_id(0)))

            # A restart order by address while no channel or job is busy: the link starts
            # over inside the same process and registers at once, the order as its cause.
            pid = s.board.proc.pid
            s.order(1, by_address)
            request = cs.register(s.server, BOARD_MAC, timeout=5)
            assert elements(request)[50] == b"\x01"
            assert s.board.proc.poll() is None and s.board.proc.pid == pid
            assert s.board.restarts() == []
            s.board.serial.expect(b"cmd_restart SR - RESET IP 3")

            # A restart order with a new router: stored with its cause, then the reset.
            s.order(1, by_address + cs.ie(56, cs.ip_bytes("10.10.10.254")))
            s.board.restart_after_reset()
            stored = configstore.load(s.board.root)
            assert stored["IF0IPGATEWAY"] == "10.10.10.254" and stored["DIRECTSEND"] == "YES"
            assert "gatewayip=10.10.10.254" in s.board.read_file("dev/bootenv").decode()
            assert any("watchdog" in line for line in s.board.restarts())
            # Started again, the board reports the restart order as its reset cause.
            request = s.server.expect_message(31, timeout=15)
            assert elements(request)[50] == b"\x01"
            assert elements(request)[56] == cs.ip_bytes("10.10.10.254")
            assert configstore.load(s.board.root)["RESETCAUSE"] == "NO"
            s.board.exit_cleanly()
        finally:
            s.close()


def set_link(board, up):
    """The Ethernet link status as the board's GPIO device reports it."""
    text = board.read_file("dev/devgpio.state").decode()
    lines = [l for l in text.splitlines() if not l.startswith("link=")] + ["link=%d" % up]
    board.write_file("dev/devgpio.state", "\n".join(lines) + "\n")


def test_system_parameters_link_status_and_upgrade():
    with BoardNet() as net:
        s = Setup(net)
        try:
            s.board.start()
            cs.register(s.server, BOARD_MAC)
            s.order(7, cs.ie(29, bytes([5, 13, 9, 2, 14, 30, 0])))  # month 13
            s.board.serial.expect(b"date 5.13.9 (2) 14:30:0 refused")
            s.order(7, cs.ie(29, bytes([5, 3, 9, 2, 14, 30, 0])) + cs.ie(89, bytes([46])))
            s.board.serial.expect(b"current time is Thu Mar  5 14:30:00 2009")
            deadline = time.monotonic() + 5
            while "ip_tos=184" not in (s.board.read_file("dev/eth0.state") or b"").decode():
                assert time.monotonic() < deadline, s.board.read_file("dev/eth0.state")
                time.sleep(0.05)
            assert configstore.load(s.board.root)["PHBCLASS_RTP"] == "PHB_EF"

            # The link status goes to the call server when it changes.
            for up in (0, 1):
                report = None
                deadline = time.monotonic() + 5
                while report is None:
                    assert time.monotonic() < deadline, "no link status report"
                    set_link(s.board, up)
                    got = s.server.messages(7, 0.3)
                    report = got[0] if got else None
                msg = report.message()
                assert msg[0] == cs.slot_id(0) and msg[4] == bytes([up])

            # An upgrade order whose file name could name another place is refused; a
            # good one stores its keys and hands the watchdog to the driver for the
            # download.
            s.order(8, cs.ie(2, b"../QX47Kdown.rom\x00") + cs.ie(4, b"\x01"))
            s.board.serial.expect(b"link_on_upgrade : file name refused, no download")
            assert "UPGRADE" not in configstore.load(s.board.root)
            s.order(8, cs.ie(1, cs.ip_bytes("10.10.10.2")) + cs.ie(2, b"QX47Kdown.rom\x00")
                    + cs.ie(4, b"\x01") + cs.ie(3, b"\x01"))
            s.board.serial.expect(b"config_upgrade_disable2")
            stored = configstore.load(s.board.root)
            assert (stored["UPGRADE"], stored["UPGR_SERV"], stored["UPGR_FILENAME"], stored["UPGR_METHOD"],
                    stored["UPGR_MODE"], stored["RESETCOUNT"]) == (
                "YES", "10.10.10.2", "QX47Kdown.rom", "TFTP", "FIXED", "0000")
            # The GPIO device mirrors its state every few steps of its monitor.
            deadline = time.monotonic() + 5
            while s.board.state().get("watchdog") != "driver":
                assert time.monotonic() < deadline, s.board.state()
                time.sleep(0.05)
            s.board.exit_cleanly()
        finally:
            s.close()
