"""The platform's stores and devices through the real firmware: the configuration store's
two image files, the boot environment and the GPIO state on the board root, and the fault
log trimmed at start-up."""
import os
import stat
import struct
import time

import configstore
from board import Board


def crc16(data):
    """Reflected CRC-16 with polynomial 0x1021 from 0, as the store's images carry it."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def image(generation, records):
    """An image file laid out by hand."""
    body = bytearray(struct.pack("<H", generation))
    for name, value in records:
        body += bytes([len(name) + 1, len(value) + 1, 0, 0]) + name.encode() + b"\0" + value.encode() + b"\0"
    body += b"\0" * 4
    body += b"\xff" * (8190 - len(body))
    return struct.pack("<H", crc16(body)) + bytes(body)


def valid(img):
    return img is not None and len(img) == 8192 and struct.unpack("<H", img[:2])[0] == crc16(img[2:])


def wait_for(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return False


def board_with(files):
    """A board whose root holds `files` ({path: bytes or text}) before it starts."""
    b = Board()
    for rel, data in files.items():
        b.write_file(rel, data, mode=0o600)
    return b




def test_fresh_board_makes_its_store_and_boot_environment():
    with Board() as b:
        assert wait_for(lambda: b.read_file("home/config2") and b.state().get("kicks", "0") != "0")
        for name in ("home/config1", "home/config2"):
            st = os.stat(b.path(name))
            assert stat.S_IMODE(st.st_mode) == 0o600, name  # the store holds credentials
            img = b.read_file(name)
            assert valid(img), name
            # Both recreated empty (4); the link's start-up then commits its keys once.
            assert struct.unpack("<H", img[2:4])[0] in (4, 5), name
        assert b.read_file("dev/bootenv").decode().splitlines()[:5] == [
            "ipaddr=10.10.10.246", "netmask=255.255.255.0", "gatewayip=10.10.10.1",
            "ethaddr=02:4b:56:00:00:01", "serverip=10.10.10.2"]
        assert os.path.exists(b.path("dev/bootenv.flash"))
        state = b.state()
        assert state["watchdog"] == "driver"  # handed to the driver while the board starts
        # All off at start; then the unregistered board's chase lights one at a time.
        assert sum(state[led] == "1" for led in ("led_record", "led_play", "led_full", "led_link")) <= 1
        b.exit_cleanly()
        assert b.state()["watchdog"] == "driver"


def test_unregistered_board_chases_its_four_leds():
    """Without a call server the main loop runs the chase: each LED lights in turn,
    never two at once, while the kick count moves."""
    leds = ("led_link", "led_full", "led_play", "led_record")
    with Board() as b:
        assert wait_for(lambda: b.state().get("kicks", "0") != "0")
        kicks = int(b.state()["kicks"])
        lit = set()
        deadline = time.monotonic() + 15
        while len(lit) < 4 and time.monotonic() < deadline:
            state = b.state()
            on = [led for led in leds if state.get(led) == "1"]
            assert len(on) <= 1, state
            lit.update(on)
            time.sleep(0.03)
        assert lit == set(leds), lit
        assert int(b.state()["kicks"]) > kicks + 10
        b.exit_cleanly()


def test_network_failure_stores_fallbacks_and_resets():
    """A DHCP board without a usable interface falls back to fixed mode: it commits
    "FIXED", writes the fallback addresses for zero or unparsable keys into the boot
    environment, and the watchdog resets it; the next start comes up on them."""
    b = Board()
    configstore.seed(b.root, {"IF0DHCP": "DHCP", "IF0IPADDRESS": "0.0.0.0", "IF0IPGATEWAY": "0.0.0.0",
                              "IF0IPNETMASK": "255.255.x.0"})
    b.write_file("dev/bootenv", "ipaddr=1.2.3.4\nnetmask=255.0.0.0\ngatewayip=1.1.1.1\n"
                 "ethaddr=02:4b:56:00:00:01\nserverip=9.9.9.9\n")
    with b:
        assert b.wait() == 3, b.stderr()  # a board reset
        restarts = b.restarts()
        assert len(restarts) == 1 and "watchdog" in restarts[0], restarts
        env = dict(line.split("=", 1) for line in b.read_file("dev/bootenv").decode().splitlines())
        assert (env["ipaddr"], env["netmask"], env["gatewayip"], env["serverip"]) == (
            "10.10.10.246", "255.255.255.0", "10.10.10.1", "10.10.10.2"), env
        assert configstore.load(b.root)["IF0DHCP"] == "FIXED"
        # Started again, the board is in fixed mode on those addresses and keeps running.
        b.start()
        assert wait_for(lambda: (configstore.load(b.root) or {}).get("IF0IPADDRESS") == "10.10.10.246")
        assert wait_for(lambda: int(b.state().get("kicks", "0")) > 20)
        b.exit_cleanly()
        assert len(b.restarts()) == 1


def settled_store():
    """The settings a fresh board holds once its start-up has committed them; a store
    that already holds them is loaded and left unwritten at the next start."""
    with Board() as b:
        assert wait_for(lambda: "IF0MAC" in (configstore.load(b.root) or {}))
        b.exit_cleanly()
        return configstore.load(b.root)


def test_damaged_image_is_repaired_from_the_good_one():
    good = image(20, list(dict(settled_store(), TCP_PASS="kept").items()))
    damaged = bytearray(image(21, [("IF0DHCP", "DHCP")]))
    damaged[40] ^= 0x10
    with board_with({"home/config1": good, "home/config2": bytes(damaged)}) as b:
        # The start-up finds nothing to commit, so file 2 can only become the good
        # image, byte for byte, by the repair.
        assert wait_for(lambda: b.read_file("home/config2") == good), \
            "file 2 not repaired: generation %r" % struct.unpack("<H", b.read_file("home/config2")[2:4])
        b.exit_cleanly()
        assert b.read_file("home/config1") == good and b.read_file("home/config2") == good


def fault_entry(n):
    text = "=== Fault Time : 2024-03-01 10:%02d:00\r\nPC is at c0%06d\r\n" % (n, n)
    if n % 4 == 0:
        text += "SP-dump Start:\r\n0000: 00000000 deadbeef\r\n\rSP-dump End:\r\n"
    return text


def test_fault_log_keeps_its_newest_20_entries():
    with board_with({"fault_log.txt": "".join(fault_entry(n) for n in range(25))}) as b:
        want = "".join(fault_entry(n) for n in range(5, 25)).encode()
        assert wait_for(lambda: b.read_file("fault_log.txt") == want), b.read_file("fault_log.txt")[:200]
        assert not os.path.exists(b.path("_fault_log.txt"))
        b.exit_cleanly()
