"""The TFTP download's block number wraps from 65535 to 0, end to end: an image of more
than 65536 blocks from a peer that keeps 32 blocks ahead of the acknowledgements (one
block per 10 ms poll would take over ten minutes) is installed whole."""
import os
import struct

from fwrig import SLOT1, Rig, make_rom, upgrade_order, wait_for
from netns import BoardNet
from tftppeer import BLOCK, TftpPeer


def test_the_block_number_wraps():
    with BoardNet() as net:
        r = Rig(net)
        try:
            chunk = os.urandom(4099)
            rom, image = make_rom(chunk * (65600 * BLOCK // len(chunk)))
            assert len(rom) // BLOCK + 1 > 65536
            peer = TftpPeer(net, "10.10.10.2", rom, window=32)
            r.closers.append(peer.close)
            r.start()
            r.order(8, upgrade_order(method=1))
            wait_for(lambda: peer.packets(1), 10, "no read request")
            r.restarted(timeout=240)
            assert r.board.read_file(SLOT1) == image
            got = [struct.unpack(">H", p[2:4])[0] for _, _, p in peer.packets(4) if len(p) == 4]
            wrap = got.index(65535)
            assert got[wrap + 1] == 0 and got[wrap + 2] == 1, got[wrap - 2:wrap + 4]
            assert len(got) == len(rom) // BLOCK + 1
        finally:
            r.close()
