"""The console's information, trace and restart commands end to end, signed in at the
serial console: "ver" with and without the boot loader's version, the fault-log tool
over a fixture, the trace switches with "bt" kept across a restart, the restarts of
"reset", "treset" and "factory" (exit status 3 and a line in var/restarts.log), and
after "factory" a store holding only what start-up writes back."""
import configstore
from board import Board

FAULTS = "".join(
    "=== Fault Time : 2009-10-2%d 10:00:0%d\nPC is at 0x0000%d000\nentry %d text\n" % (n, n, n, n)
    for n in (1, 2, 3))


def run(b, line, until=b"\r\n\rmain> ", timeout=10.0):
    """Types a line at "main>" and returns what came up to the next prompt."""
    b.serial.write(line + b"\r")
    start = b.serial.pos
    b.serial.expect(until, timeout=timeout)
    return b.serial.seen[start:b.serial.pos]


def answer(b, key):
    """Answers a question with one key; what came up to the next prompt."""
    b.serial.write(key)
    start = b.serial.pos
    b.serial.expect(b"\r\n\rmain> ")
    return b.serial.seen[start:b.serial.pos]


def quiet_board(**seed):
    b = Board()
    configstore.seed(b.root, dict({"BTENABLE": "NO"}, **seed))
    return b


def test_versions_fault_log_traces_and_reset():
    b = quiet_board()
    b.write_file("fault_log.txt", FAULTS)
    with b:
        b.sign_in()
        out = run(b, b"ver")
        assert b"\r\r\n\r\r\n ArmBoot version : 1.00\r\r\n MSP version : KVDSP_4_12_7\r\r\n" in out
        assert b" Current Application version : 4.0Ha, last updated time & date - 20:29:04, Oct 27 2009" in out
        assert b"** board issue : " in out and b"--- Revision History ---" in out
        env = b.read_file("dev/bootenv").decode()
        b.write_file("dev/bootenv", "".join(l + "\n" for l in env.splitlines() if not l.startswith("board_version=")))
        assert b" ArmBoot version : N/A\r\r\n" in run(b, b"VER")

        # The fault log: all entries, the newest alone, the usage texts, then cleared.
        out = run(b, b"log view")
        assert out.count(b"index(") == 3 and b"Total Fault Count = 3\r\n\r" in out
        last = run(b, b"log view last")
        assert b"index(3)\r\n\r" + b"*" * 60 in last and b"entry 3 text" in last
        assert b"entry 1 text" not in last and b"index(1)" not in last
        assert b"usage : log view|clear [dump last]\r\n\r" in run(b, b"log")
        assert b"usage : log view|clear [dump last]\r\r\n" in run(b, b"log help")
        run(b, b"log clear")
        assert b.read_file("fault_log.txt") is None
        out = run(b, b"log view")
        assert b"Total Fault Count = 0" in out and b"index(" not in out

        # Questions answered with another key change nothing.
        run(b, b"factory", b"Proceed? (Y/N) : ")
        assert answer(b, b"n") == b"n\r\n\r cancelled...\r\r\n\r\r\n\r\n\rmain> "
        run(b, b"treset", b"(y/n) : ")
        assert answer(b, b"x") == b"x\r\r\nOperation is cancelled\r\r\n\r\n\rmain> "

        # "bt" twice restores the switch; the store follows each toggle.
        assert b"\r\r\n cmd/evt trace enabled\r\r\n" in run(b, b"bt")
        assert configstore.load(b.root)["BTENABLE"] == "YES"
        assert b"cmd/evt trace disabled" in run(b, b"bt")
        assert configstore.load(b.root)["BTENABLE"] == "NO"
        run(b, b"bt")

        b.serial.write(b"reset\r")
        b.serial.expect(b"\r\r\n reset ...\r\r\n")
        b.restart_after_reset()
        assert len(b.restarts()) == 1
        b.sign_in()
        assert b"   bt                  - board trace  : Y\r\r\n" in run(b, b"help")
        b.exit_cleanly()


def test_treset_and_factory_restart_the_board_and_factory_leaves_start_up_keys():
    with Board() as b:
        b.sign_in()
        fresh = configstore.load(b.root)
        b.serial.write(b"treset\r")
        b.serial.expect(b"(y/n) : ")
        b.serial.write(b"y")
        b.serial.expect(b"After a few time, system will be restarted...")
        assert b.wait(20) == 3
        assert len(b.restarts()) == 1

        # Settings of the operator, another password and another boot server.
        configstore.seed(b.root, dict(fresh, MNT_PASS="tulip", IF0VLANTAG="12", BTENABLE="NO", EXTRAKEY="1"))
        env = b.read_file("dev/bootenv").decode().replace("serverip=10.10.10.2", "serverip=10.10.10.77")
        b.write_file("dev/bootenv", env)
        b.start()
        b.sign_in(password=b"tulip")
        b.serial.write(b"factory\r")
        b.serial.expect(b"Proceed? (Y/N) : ")
        b.serial.write(b"Y")
        b.serial.expect(b"   DURK IP  : 10.10.10.2\r\r\n")
        b.serial.expect(b" rebooting...")
        b.restart_after_reset(20)
        assert len(b.restarts()) == 2
        b.sign_in()  # the factory password again
        after = configstore.load(b.root)
        assert after == fresh, (after, fresh)
        assert after["IF0IPGATEWAY"] == "10.10.10.1"  # from the boot environment, not the box's
        assert "serverip=10.10.10.2\n" in b.read_file("dev/bootenv").decode()
        b.exit_cleanly()
