"""The board's own pages over curl from the peers' namespace: every page variable in one
table, the form posts (sign-in bound to one client address, the web credential,
settings and the network settings' boot variables, restart), the log page and the
greeting list with its deletions and the inventory the call server gets."""
import os
import re
import subprocess

import callserver as cs
import promptsets
from netns import BoardNet, PEER_IP, SECOND_PEER_IP
from voicerig import VoiceRig
from webpages import PAGES, board_with_pages, crc16, install_pages, get, post, redirect_target, settings, sign_in
from webpeer import curl, url, wait_for_web

HOME_TITLE = b"<title>QORB voice mail</title>"
SIGN_IN_TITLE = b"<title>Sign in</title>"

# name, value shown
VARIABLES = [
    (".PASSWORD", "Y"),
    ("CFGPARAMNAME1", "WEBFIRST"),
    ("CFGPARAMNAME2", "FOO"),
    ("CFGPARAMNAME999", ""),
    ("CFGPARAMNAME0", ""),
    ("CFGPARAMNAMEx", ""),
    ("APPSWVERSION", ""), ("ROMAVERSION", ""), ("ROMBVERSION", ""), ("ROMATYPE", ""), ("ROMBTYPE", ""),
    ("MAC", ""),  # empty although a setting of that name exists
    ("SYSUPTIME", ""),  # no call server has sent its date
    ("IF0CONNSTATUS", "Up"),
    ("SWREVISION", "4.0Ha - 13:31:22, Sep 28 2009"),
    ("BOOTVER", "2.17"),
    ("BDISSUE", "10"),
    ("PPT_VER0", promptsets.version_code(promptsets.version_text("KR"))),
    ("PPT_VER1", "NO PROMPT"),
    ("PPT_VER2", promptsets.version_code(promptsets.version_text("IT"))),
    ("LANG_TYPE0", "Korean"), ("LANG_TYPE1", "N/A"), ("LANG_TYPE2", "Italian"),
    # Credentials and the web credential's check value are never shown.
    ("$PWVAL", ""), ("TCP_PASS", ""), ("TCP_PASS_LONG", ""), ("SVC_PASS", ""), ("SVC_PASS_LONG", ""),
    ("FTPPASSWD", ""), ("MNT_PASS", ""),
    # Any other name is its setting.
    ("FOO", "bar baz"),
    ("IF0IPADDRESS", "10.10.10.246"),
    ("NOSUCH", ""),
]

SEEDED = {"WEBFIRST": "first", "FOO": "bar baz", "MAC": "00:11:22:33:44:55", "APPSWVERSION": "9",
          "$PWVAL": crc16("pw"), "TCP_PASS": "tcp", "TCP_PASS_LONG": "tcplong", "SVC_PASS": "svc",
          "SVC_PASS_LONG": "svclong", "FTPPASSWD": "ftp", "MNT_PASS": "wombu"}


def test_page_variables():
    with BoardNet() as net:
        b = board_with_pages(net, SEEDED)
        b.write_file("home/http/vars.htm", "".join("%s=[$$%s$$]\n" % (n, n) for n, _ in VARIABLES))
        b.write_file("dev/bootenv", "ipaddr=10.10.10.246\nnetmask=255.255.255.0\ngatewayip=10.10.10.1\n"
                     "ethaddr=02:4b:56:00:00:01\nserverip=10.10.10.2\nbootcmd=bootmsp i\nboard_version=2.17\n")
        b.write_file("dev/devgpio.state", "link=1\nissue=0a\n")
        promptsets.make_set(b.root, 1, "KR", prompts=[])
        promptsets.make_set(b.root, 3, "IT", prompts=[])
        with b:
            wait_for_web(net)
            sign_in(net, "pw")
            page = get(net, "/vars.htm").decode()
            shown = dict(re.findall(r"^(\S+)=\[(.*)\]$", page, re.M))
            assert shown == dict(VARIABLES)
            b.exit_cleanly()


def signed_in(net, source):
    page = get(net, "/index.htm", source)
    assert HOME_TITLE in page or SIGN_IN_TITLE in page, page[:200]
    return HOME_TITLE in page


def bootenv(b):
    return b.state("dev/bootenv")


# what, client, fields, page the client goes to, settings after (None: absent), boot
# variables after, who is signed in after (PEER_IP, SECOND_PEER_IP)
POSTS = [
    (".FOO=1 while not signed in stores nothing", PEER_IP, [(".FOO", "1"), ("FOO", "1")], "index.htm",
     {".FOO": None, "FOO": None}, {}, (False, False)),
    ("a wrong password signs nobody in", PEER_IP, [(".PASSWORD", "nope")], "index.htm", {}, {}, (False, False)),
    ("the right one signs in its client alone", PEER_IP, [(".PASSWORD", "pw")], "index.htm", {}, {},
     (True, False)),
    ("the second client's fields are dropped", SECOND_PEER_IP, [("FOO", "1"), (".REDIRECT", "log.htm")],
     "log.htm", {"FOO": None}, {}, (True, False)),
    ("FOO=1 signed in stores FOO", PEER_IP, [("FOO", "1")], "index.htm", {"FOO": "1"}, {}, (True, False)),
    ("REDIRECT chooses the page; names beginning with '.' are never stored", PEER_IP,
     [("REDIRECT", "network.htm"), ("BAR", "2"), (".BAZ", "3")], "network.htm", {"BAR": "2", ".BAZ": None}, {},
     (True, False)),
    ("an empty value deletes", PEER_IP, [("BAR", "")], "index.htm", {"BAR": None}, {}, (True, False)),
    ("a value over 99 characters is not stored", PEER_IP, [("LONG", "x" * 100), ("OK", "y")], "index.htm",
     {"LONG": None, "OK": "y"}, {}, (True, False)),
    ("the address settings set their boot variables", PEER_IP,
     [("IF0IPADDRESS", "10.1.2.3"), ("IF0IPNETMASK", "255.255.0.0"), ("IF0IPGATEWAY", "10.1.0.1")], "index.htm",
     {"IF0IPADDRESS": "10.1.2.3", "IF0IPNETMASK": "255.255.0.0", "IF0IPGATEWAY": "10.1.0.1"},
     {"ipaddr": "10.1.2.3", "netmask": "255.255.0.0", "gatewayip": "10.1.0.1"}, (True, False)),
    ("an address setting takes only a dotted IPv4 address", PEER_IP,
     [("IF0IPADDRESS", "10.1.2"), ("IF0IPADDRESS", "10.1.2.3 reboot"), ("IF0IPNETMASK", ""),
      ("IF0IPGATEWAY", "256.1.1.1"), ("IF0IPGATEWAY", "::1"), ("IF0IPADDRESS", "0x0a.1.2.3")], "index.htm",
     {"IF0IPADDRESS": "10.1.2.3", "IF0IPNETMASK": "255.255.0.0", "IF0IPGATEWAY": "10.1.0.1"},
     {"ipaddr": "10.1.2.3", "netmask": "255.255.0.0", "gatewayip": "10.1.0.1"}, (True, False)),
    ("IF0DHCP=DHCP clears the boot environment's network", PEER_IP, [("IF0DHCP", "DHCP")], "index.htm",
     {"IF0DHCP": "DHCP"}, {"ipaddr": "0.0.0.0", "netmask": "0.0.0.0", "gatewayip": "0.0.0.0", "serverip": "0.0.0.0"},
     (True, False)),
    ("another mode sets the default boot server", PEER_IP, [("IF0DHCP", "FIXED")], "index.htm",
     {"IF0DHCP": "FIXED"}, {"ipaddr": "0.0.0.0", "serverip": "10.10.10.2"}, (True, False)),
    ("NEWPASSWORD stores the credential's check value; later fields are not looked at", PEER_IP,
     [("NEWPASSWORD", "123456789"), ("AFTER", "1")], "index.htm", {"$PWVAL": "8585", "AFTER": None}, {},
     (True, False)),
    ("the new credential signs in", SECOND_PEER_IP, [(".PASSWORD", "123456789")], "index.htm", {}, {},
     (False, True)),
    ("an empty NEWPASSWORD removes it: sign-in off", SECOND_PEER_IP, [("NEWPASSWORD", "")], "index.htm",
     {"$PWVAL": None}, {}, (True, True)),
]


def test_form_posts_and_restart():
    with BoardNet(more_peer_ips=[SECOND_PEER_IP]) as net:
        with board_with_pages(net, {"$PWVAL": crc16("pw")}) as b:
            wait_for_web(net)
            for what, source, fields, page, after, boot, who in POSTS:
                assert redirect_target(post(net, "/index.htm", fields, source)) == page, what
                now = settings(b)
                for key, value in after.items():
                    assert now.get(key) == value, "%s: %s=%r" % (what, key, now.get(key))
                env = bootenv(b)
                for key, value in boot.items():
                    assert env.get(key) == value, "%s: boot %s=%r" % (what, key, env.get(key))
                assert (signed_in(net, PEER_IP), signed_in(net, SECOND_PEER_IP)) == who, what
            # The address traces, printed whatever the web trace switch says.
            b.serial.expect(b"ipaddr : 10.1.2.3 \r\n")
            b.serial.expect(b"netmask : 255.255.0.0 \r\n")
            b.serial.expect(b"gatewayip : 10.1.0.1 \r\n")
            # RESET: no answer; the watchdog restarts the board with no upgrade pending.
            rc, out = curl(net, "-d", "UPGRADE=YES&RESET=1", url("/reset.htm"), timeout=20)
            assert out == b""
            assert b.wait(15) == 3
            assert settings(b)["UPGRADE"] == "NO"
            assert len(b.restarts()) == 1
            b.start()
            wait_for_web(net)
            assert signed_in(net, SECOND_PEER_IP)  # sign-in stays off
            b.exit_cleanly()


# As the platform writes it: CR LF line ends.
FAULT_LOG = ("=== Fault Time : first\r\nPC is at 00000001\r\n"
             "=== Fault Time : second\r\nPC is at 00000002\r\nSP-dump Start:\r\n0000: dead\r\nSP-dump End:\r\n"
             "=== Fault Time : third <x>\r\nPC is at 00000003\r\nSP-dump Start:\r\n0000: beef\r\nSP-dump End:\r\n")
STARS = "*" * 60 + "<BR>"


def log_post(net, *options):
    rc, out = curl(net, "-d", "&".join(("LOGVIEW=1",) + options), url("/log.htm"))
    assert rc == 0
    return out.decode()


def test_log_page():
    with BoardNet() as net:
        b = board_with_pages(net)
        b.write_file("fault_log.txt", FAULT_LOG)
        with b:
            wait_for_web(net)
            page = get(net, "/log.htm").decode()
            assert '<p id="count">Entries: 3</p>' in page
            assert 'name="LAST_OPT" id="last" >' in page  # no box ticked
            assert "</form></font></body></html>" in page and "index(" not in page
            # LAST_OPT: the last entry alone, numbered from 1, without its stack dump.
            page = log_post(net, "LAST_OPT=on")
            assert 'name="LAST_OPT" id="last" checked>' in page
            assert 'name="STACK_OPT" id="stack" >' in page
            body = page[page.index('<div id="log">'):]
            assert body == ('<div id="log">\nindex(3)<BR>' + STARS + "=== Fault Time : third &lt;x&gt;\r\n<BR>"
                            "PC is at 00000003\r\n<BR></form></font></body></html>")
            # Every entry with the stack dumps.
            page = log_post(net, "STACK_OPT=on")
            assert page.count("index(") == 3 and "0000: dead\r\n<BR>SP-dump End:\r\n<BR>" in page
            # The whole file, line by line.
            page = log_post(net, "FILEDUMP_OPT=on")
            assert 'id="filedump" checked>' in page
            assert "=== Fault Time : first\r\n<BR>PC is at 00000001\r\n<BR>" in page
            # A template with further conversions: only the first %d and three %s are filled.
            b.write_file("home/http/log.htm", "[%d|%s|%s|%s|%s|%n|%x|%%|%d]")
            page = log_post(net, "LAST_OPT=on")
            assert page.startswith("[3||checked||%s|%n|%x|%|%d]index(3)<BR>")
            # LOG_CLEAR removes the log.
            page = log_post(net, "LOG_CLEAR=on", "FILEDUMP_OPT=on")
            assert page.startswith("[0|checked|||%s|%n|%x|%|%d]No S/W fault log<BR>")
            assert b.read_file("fault_log.txt") is None
            # Without a template: a GET is closed, a post goes back to the log page.
            os.remove(b.path("home/http/log.htm"))
            assert curl(net, url("/log.htm")) == (52, b"")
            rc, out = curl(net, "-d", "LOGVIEW=1", url("/log.htm"))
            assert redirect_target(out) == "log.htm"
            b.exit_cleanly()


S0, S1 = "mnt/nand1/msg/", "mnt/nand2/"


def fence(rig):
    """The link messages the board sent up to its answer to a file query of kind 15:
    it serves orders in turn, so everything sent before the query has come by then."""
    rig.order(7, cs.TYPE_FILE_QUERY, cs.file_ref(15, 0xFFFF, 0))
    got = []
    while True:
        p = rig.server.expect(lambda p: p.cls == 2 and len(p.payload) >= 9, timeout=10)
        slot, _, _, type_, payload = p.message()
        if (type_, slot[3], payload) == (cs.TYPE_FILE_QUERY, 7, b"\xf0"):
            return got
        got.append((type_, slot[3], payload))


def test_greeting_list_and_deletion():
    with BoardNet() as net:
        rig = VoiceRig(net)
        b = rig.board
        try:
            install_pages(b)
            b.start()
            cs.register(rig.server, "02:4b:56:00:00:01")
            fence(rig)  # the ready order's inventories
            wait_for_web(net)
            # The start time: the call server's first date, as the link formats it.
            b.write_file("home/http/up.htm", b"[$$SYSUPTIME$$]")
            assert get(net, "/up.htm").startswith(b"[]")
            rig.server.send_message(cs.link_message(7, cs.ie(29, bytes([27, 12, 26, 6, 1, 2, 3])), slot=cs.slot_id(0)))
            fence(rig)
            assert get(net, "/up.htm").startswith(b"[01:02:03, Dec 27(Sun) 2026]")
            # No greeting at all.
            page = get(net, "/sg_ind_down.htm").decode()
            assert page.count("NO SYSTEM GREETINGS") == 3 and " Delete " not in page
            for path in (S0 + "1_1.sys", S1 + "2_5.sys", S0 + "2_7.sys", S1 + "2_100.sys", S0 + "3_72.sys"):
                b.write_file(path, b"\x7f" * 800)
            page = get(net, "/sg_ind_down.htm").decode()
            assert page.count("NO SYSTEM GREETINGS") == 0 and 'value=" Delete "' in page
            boxes = re.findall(r'name="SGLIST(\d)" value="(\d+)"><a href="(\d+_\d+\.wav)">(\d+)\.wav</a>', page)
            assert boxes == [("1", "1", "1_1.wav", "1"), ("2", "5", "2_5.wav", "5"), ("2", "7", "2_7.wav", "7"),
                             ("2", "100", "2_100.wav", "100"), ("3", "72", "3_72.wav", "72")]
            # SGLIST2=5 removes greeting 5 of list 2 and list 2's inventory goes to the
            # call server; a number outside 1..100 deletes nothing.
            out = post(net, "/sg_ind_down.htm", [("SGDELLIST", "0"), ("SGLIST2", "5"), ("SGLIST2", "../2_7"),
                                                 ("SGLIST3", "72")])
            assert redirect_target(out) == "sg_ind_down.htm"
            assert fence(rig) == [(33, 0, cs.greeting_inventory(2, [7, 100])), (33, 0, cs.greeting_inventory(3, []))]
            assert b.read_file(S1 + "2_5.sys") is None and b.read_file(S0 + "3_72.sys") is None
            assert b.read_file(S0 + "2_7.sys") is not None
            page = get(net, "/sg_ind_down.htm").decode()
            assert "2_5.wav" not in page and "2_7.wav" in page
            b.exit_cleanly()
        finally:
            rig.close()


def test_run_command_gives_a_board_root_without_pages_the_boards_own(tmp_path):
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "board", "run.sh")
    fake = tmp_path / "fw"
    fake.write_text("#!/bin/sh\nexit 0\n")
    fake.chmod(0o755)
    pages = sorted(os.listdir(PAGES))

    def start(root):
        assert subprocess.run([run, str(fake), str(root)], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30).returncode == 0
        return sorted(os.listdir(root / "home" / "http"))

    # A new board root: every page.
    assert start(tmp_path / "new") == pages
    with open(os.path.join(PAGES, "index.htm"), "rb") as f:
        assert (tmp_path / "new" / "home" / "http" / "index.htm").read_bytes() == f.read()
    # Pages of its own (an index.htm): nothing is added or changed.
    own = tmp_path / "own" / "home" / "http"
    own.mkdir(parents=True)
    (own / "index.htm").write_bytes(b"mine")
    assert start(tmp_path / "own") == ["index.htm"]
    assert (own / "index.htm").read_bytes() == b"mine"
    # Without an index.htm the missing pages come; a page already there stays.
    part = tmp_path / "part" / "home" / "http"
    part.mkdir(parents=True)
    (part / "style.css").write_bytes(b"p {}")
    assert start(tmp_path / "part") == pages
    assert (part / "style.css").read_bytes() == b"p {}"
