"""The network configuration dialog ("nr set") end to end at the serial console: a fixed
and a DHCP configuration saved, each checked in the store and the boot environment once
the board has restarted; Enter at every question writing the stored configuration back;
refused answers, the summary's keys, and Ctrl-C at every question writing nothing."""
import configstore
from board import Board

Q = [None,
     b"\r\r\n     Mode(1:Local/2:LocalRemote/3:Remote) : ",
     b"\r\r\n     DHCP (Y/N)             : ",
     b"\r\r\n     IP Address             : ",
     b"\r\r\n     GATEWAY                : ",
     b"\r\r\n     SUBNET MASK            : ",
     b"\r\r\n     DURK IP Address        : ",
     b"\r\r\n     VLAN TAG (0~4094|del)  : ",
     b"\r\r\n     PRIORITY TAG (0~7|del) : ",
     b"\r\r\n     SAVE&RESET(S) or IGNORE&EXIT(I)? "]
PROMPT = b"\r\n\rmain> "
NET_KEYS = ("IPMODE", "SETDIRECTSENDING", "IF0DHCP", "IF0IPADDRESS", "IF0IPGATEWAY", "IF0IPNETMASK",
            "DURPIPADDRESS", "IF0VLANTAG", "IF0PRIORITYTAG")


def say(b, keys, want, timeout=5.0):
    """Types `keys`; returns what the line showed before `want`, which must follow."""
    b.serial.write(keys)
    start = b.serial.pos
    b.serial.expect(want, timeout=timeout)
    return b.serial.seen[start:b.serial.pos - len(want)]


def net_settings(b):
    stored = configstore.load(b.root)
    return {k: stored.get(k) for k in NET_KEYS}


def bootenv(b):
    text = b.read_file("dev/bootenv").decode()
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def quiet_board():
    b = Board()
    configstore.seed(b.root, {"BTENABLE": "NO"})
    return b


def test_fixed_configuration_saved_with_refused_answers_on_the_way():
    with quiet_board() as b:
        b.sign_in()
        env = b.read_file("dev/bootenv").decode().replace("serverip=10.10.10.2", "serverip=10.10.10.77")
        b.write_file("dev/bootenv", env)
        say(b, b"nr set\r", Q[1])
        assert say(b, b"2", Q[2]) == b" 2"
        assert say(b, b"n", Q[3]) == b" N"
        assert say(b, b"ab10.1.2\r", Q[4]) == b"10.1.2"  # letters are not echoed
        assert say(b, b"999.1.1.1\r", b"  Invalid Gateway Address" + Q[4]) == b"999.1.1.1"
        say(b, b"10.1.0.254\r", Q[5])
        say(b, b"255.255.0.0\r", Q[6])
        say(b, b"10.1.0.2\r", Q[7])
        say(b, b"4095\r", b"  Invalid VLAN Tag" + Q[7])
        say(b, b"de\r", b"  Invalid VLAN Tag" + Q[7])
        say(b, b"4094\r", Q[8])
        say(b, b"8\r", b"  Invalid PTag" + Q[8])
        summary = say(b, b"7\r", Q[9])
        for line in (b"REGISTRATION MODE  : LOCAL REMOTE", b"IP MODE            : FIXED",
                     b"IP Address         : 10.1.2\r", b"GATEWAY            : 10.1.0.254\r",
                     b"SUBNET MASK        : 255.255.0.0\r", b"DURK IP Address    : 10.1.0.2\r",
                     b"VLAN TAG (0~4094)  : 4094\r", b"PRIORITY TAG (0~7) : 7\r"):
            assert line in summary, line
        b.serial.write(b"\rx")  # Enter and other keys do nothing at the summary
        assert b.serial.drain(0.5) == b""
        b.serial.write(b"s")
        b.serial.expect(b" S\r\r\n     Save IP Configuration and Reset.\r\r\n")
        assert b.wait(15) == 3
        assert b.restarts()
        assert net_settings(b) == {
            "IPMODE": "LOCAL", "SETDIRECTSENDING": "NO", "IF0DHCP": "FIXED", "IF0IPADDRESS": "10.1.2",
            "IF0IPGATEWAY": "10.1.0.254", "IF0IPNETMASK": "255.255.0.0", "DURPIPADDRESS": "10.1.0.2",
            "IF0VLANTAG": "4094", "IF0PRIORITYTAG": "7"}
        env = bootenv(b)
        assert (env["ipaddr"], env["netmask"], env["gatewayip"], env["serverip"]) == (
            "10.1.0.2", "255.255.0.0", "10.1.0.254", "10.10.10.2")
        b.start()
        b.sign_in()
        b.serial.write(b"nr view\r")
        b.serial.expect(b" Registration Mode    : Local Remote Mode\r\r\n")
        b.serial.expect(b" VLAN Tag             : 4094\r\r\n PRIORITY Tag         : 7\r\r\n")
        b.exit_cleanly()


def test_enter_keeps_the_stored_configuration_and_dhcp_zeroes_the_boot_addresses():
    with quiet_board() as b:
        b.sign_in()
        # Local mode and DHCP: the dialog jumps to the call server; then ignored.
        say(b, b"nr set\r", Q[1])
        assert say(b, b"\r", Q[2]) == b" (Local Mode)"
        assert say(b, b"y", Q[6]) == b" Y"
        say(b, b"\r", Q[7])
        say(b, b"del\r", Q[8])
        summary = say(b, b"DEL\r", Q[9])
        assert b"IP MODE            : DHCP\r" in summary and b"     IP Address " not in summary
        b.serial.write(b"i")
        b.serial.expect(b" I\r\r\n     Operation Cancelled...\r\r\n\r\r\n")
        say(b, b"\r", PROMPT)

        # Enter at every question shows and saves what is stored.
        before, env_before = net_settings(b), bootenv(b)
        say(b, b"nr set\r", Q[1])
        shown = [say(b, b"\r", Q[step]) for step in range(2, 10)]
        assert shown[:7] == [b" (Local Mode)", b"N", b"10.10.10.246", b"10.10.10.1", b"255.255.255.0",
                             b"10.10.10.2", b"N/A"]
        assert shown[7].startswith(b"N/A\r\r\n")  # and the summary
        b.serial.write(b"S")
        b.restart_after_reset()
        assert net_settings(b) == before
        assert bootenv(b) == env_before

        # "nr set", 1, Y: saved as DHCP with the boot loader's addresses zeroed.
        b.sign_in()
        say(b, b"nr set\r1y", Q[6])
        say(b, b"\r\r\r", Q[9])
        b.serial.write(b"s")
        assert b.wait(15) == 3
        settings = net_settings(b)
        assert (settings["IF0DHCP"], settings["IPMODE"], settings["SETDIRECTSENDING"]) == ("DHCP", "LOCAL", "YES")
        env = bootenv(b)
        assert [env[k] for k in ("ipaddr", "netmask", "gatewayip", "serverip")] == ["0.0.0.0"] * 4


def test_ctrl_c_at_every_question_ends_the_dialog_and_writes_nothing():
    with quiet_board() as b:
        b.sign_in()
        before, env_before = net_settings(b), bootenv(b)
        to_step = [b"", b"", b"1", b"1n", b"1n\r", b"1n\r\r", b"1n\r\r\r", b"1n\r\r\r\r", b"1n\r\r\r\r\r",
                   b"1n\r\r\r\r\r\r"]
        for step in range(1, 10):
            say(b, b"nr set\r" + to_step[step], Q[step])
            say(b, b"\x03", b"^C\r\r\n\r\r\n")
            say(b, b"\r", PROMPT)  # the next Enter brings the prompt back
        assert net_settings(b) == before and bootenv(b) == env_before
        assert b.restarts() == []
        b.exit_cleanly()
