"""Firmware download by TFTP on the call server's upgrade order (type 8), end to end:
the board against the TFTP data peer of the tests (the CRC data packet) and Debian's
tftpd-hpa (a refusal). A good image is installed into the slot that is not running,
announced five times and followed by a restart; damaged, duplicate, lost and foreign
packets do not disturb the transfer; during it the link answers only keep-alive; a
refusal or a revision mismatch leaves the running firmware as it was."""
import os
import struct
import subprocess
import tempfile
import time

import fwrig
from fwrig import Rig, make_rom, pattern, upgrade_order, wait_for
from netns import BoardNet
from tftppeer import TftpPeer


def acks(peer):
    return [struct.unpack(">H", p[2:4])[0] for _, _, p in peer.packets(4) if len(p) == 4]


def test_a_damaged_transfer_installs_and_the_board_restarts():
    with BoardNet() as net:
        r = Rig(net)
        try:
            # 512 x 40 bytes: the last data packet is an empty block of 8 bytes.
            rom, image = make_rom(pattern(20000, 3), size=512 * 40)
            peer = TftpPeer(net, "10.10.10.2", rom, lose={12}, dup={3}, bad_crc={7}, foreign={2, 9})
            r.closers.append(peer.close)
            r.start()
            r.order(8, upgrade_order(method=1))
            wait_for(lambda: peer.packets(1), 10, "no read request")
            r.answers_only_keepalive()  # the lost block holds the transfer for 7.5 s
            r.restarted(timeout=60)
            r.installed(image)

            # The read request to port 69, for the default name.
            (t0, port, rrq), = peer.packets(1)
            assert port == 69 and rrq == b"\x00\x01" + b"47K\x00octet\x00"
            got = acks(peer)
            # Every block acknowledged in order; the bad-CRC block only once it came
            # intact; the duplicate of block 3 re-acknowledged; block 11 again when 12
            # was lost; the 8-byte last block 41.
            assert got.count(7) == 1 and got.count(3) == 2 and got.count(11) == 2, got
            assert sorted(set(got)) == list(range(1, 42)), got
            assert peer.sent[41] == 1 and len(peer.block(41)) == 0
            # The lost block came back with the resend 7.5 s after block 11's ack.
            times = [t for t, _, p in peer.packets(4) if p == b"\x00\x04\x00\x0b"]
            assert 7.2 <= times[1] - times[0] <= 8.5, times
            # Accepted: five 00 04 00 00 FF FF about 10 ms apart, to the data port.
            done = [(t, port) for t, port, p in peer.packets(4) if p == b"\x00\x04\x00\x00\xff\xff"]
            assert len(done) == 5 and all(port == peer.data.getsockname()[1] for _, port in done)
            gaps = [b[0] - a[0] for a, b in zip(done, done[1:])]
            assert all(0.005 <= g <= 0.2 for g in gaps), gaps
            assert b"Tftp - packet from 10.10.10.2:" in r.board.serial.seen
            assert b"Tftp - bad CRC data received #7" in r.board.serial.seen
        finally:
            r.close()


def test_a_fixed_server_and_name_and_a_revision_mismatch():
    with BoardNet() as net:
        r = Rig(net, issue=3)
        try:
            rom, _ = make_rom(pattern(3000, 1), revision=0)
            peer = TftpPeer(net, fwrig.UPGR_SERV, rom)
            r.closers.append(peer.close)
            r.start()
            r.order(8, upgrade_order(method=1, mode=1, server=fwrig.UPGR_SERV, name="47K_test"))
            wait_for(lambda: peer.packets(1), 10, "no read request")
            (_, port, rrq), = peer.packets(1)
            assert port == 69 and rrq == b"\x00\x01" + b"47K_test\x00octet\x00"
            # Revision 0 on issue 3: the thread ends after one attempt, the board runs on.
            r.board.serial.expect(b"DeMerge:: mismatch g_oBoardIssue(3) with Revision(0)", timeout=15)
            r.serves_orders()
            time.sleep(1)
            assert len(peer.packets(1)) == 1
            assert not [p for _, _, p in peer.packets(4) if len(p) == 6]
            r.unchanged()
            assert r.board.restarts() == []
            # The image was stored under its local name during the transfer.
            assert b"QX47K_test____,rom" in r.board.serial.seen
        finally:
            r.close()


def test_a_refusing_server_leaves_the_firmware_as_it_was():
    with BoardNet() as net:
        r = Rig(net)
        root = tempfile.mkdtemp(prefix="qorb-tftp-")
        os.chmod(root, 0o755)  # the server drops to its own user
        try:
            server = net.peer_run(["/usr/sbin/in.tftpd", "--foreground", "--listen", "--address", "10.10.10.2:69",
                                   "--secure", root])
            r.closers.append(lambda: (server.kill(), server.wait()))
            r.start()
            r.order(8, upgrade_order(method=1))
            r.board.serial.expect(b"Tftp - file not found", timeout=15)
            r.serves_orders()  # between attempts no download runs
            r.unchanged()
            assert r.board.restarts() == []
        finally:
            r.close()
