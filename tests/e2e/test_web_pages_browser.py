"""The board's own pages in a real browser (headless chromium in the peers' namespace):
set the web credential, sign in through the sign-in page, change the board's address,
delete a greeting from the list and view the last fault-log entry; a second client at
10.10.10.3 stays out all along. Screenshots of every step are kept with the test's
output."""
import json
import os
import subprocess

from netns import BoardNet, PEER_IP, SECOND_PEER_IP
from webpages import board_url, board_with_pages, crc16, get, settings
from webpeer import output_dir, wait_for_web

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "wombat7"
NEW_ADDRESS = "10.10.10.247"
FAULT_LOG = ("=== Fault Time : 2026-01-02 03:04:05\r\nPC is at c0100001\r\n"
             "=== Fault Time : 2026-02-03 04:05:06\r\nPC is at c0100002 <handler>\r\n")


def walk(net, name, out, *args):
    """browse_pages.py's walk `name`; its steps by name."""
    p = net.peer_run(["/usr/bin/python3", os.path.join(HERE, "browse_pages.py"), name, board_url("/"), out]
                     + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        stdout, err = p.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        p.kill()
        raise
    steps = json.loads(stdout.decode().strip().splitlines()[-1])
    assert p.returncode == 0, "%s\n%s" % (steps and steps[-1]["step"], err.decode(errors="replace")[-3000:])
    return {s["step"]: s for s in steps}


def test_a_person_walks_the_pages():
    out = output_dir("test_web_pages_browser")
    with BoardNet(more_peer_ips=[SECOND_PEER_IP]) as net:
        b = board_with_pages(net)
        b.write_file("fault_log.txt", FAULT_LOG)
        for path in ("mnt/nand1/msg/1_3.sys", "mnt/nand2/2_5.sys", "mnt/nand1/msg/2_9.sys"):
            b.write_file(path, b"\x7f" * 1600)
        with b:
            wait_for_web(net)
            steps = walk(net, "pages", out, PASSWORD, NEW_ADDRESS, "2_5")
            assert "Credential set:" in steps["credential_before"]["text"]
            assert settings(b)["$PWVAL"] == crc16(PASSWORD)
            assert steps["sign_in_page"]["title"] == "Sign in"
            assert steps["sign_in_refused"]["title"] == "Sign in"
            status = steps["status"]["text"]
            assert "4.0Ha - 13:31:22, Sep 28 2009" in status and "NO PROMPT" in status
            assert steps["status"]["styled"] == "rgb(244, 245, 247)"  # the style sheet applied
            assert steps["network_before"]["address"] == "10.10.10.246"
            assert steps["network_before"]["mode"] == "FIXED"
            assert steps["network_after"]["address"] == NEW_ADDRESS
            assert settings(b)["IF0IPADDRESS"] == NEW_ADDRESS
            assert b.state("dev/bootenv")["ipaddr"] == NEW_ADDRESS
            assert steps["greetings_before"]["listed"] == ["3.wav", "5.wav", "9.wav"]
            assert steps["greetings_after"]["question"] == "Delete Files?"
            assert steps["greetings_after"]["listed"] == ["1_3.wav", "2_9.wav"]
            assert b.read_file("mnt/nand2/2_5.sys") is None
            assert steps["log_last"]["last_checked"]
            log = steps["log_last"]["log"]
            assert log.startswith("index(2)\n" + "*" * 60) and "c0100002 <handler>" in log
            assert "c0100001" not in log
            for s in steps.values():
                assert os.path.getsize(s["shot"]) > 0
            # The browser's client is signed in; the second client is not.
            assert b"<title>QORB voice mail</title>" in get(net, "/index.htm", PEER_IP)
            assert b"<title>Sign in</title>" in get(net, "/index.htm", SECOND_PEER_IP)
            assert b"<title>Sign in</title>" in get(net, "/sg_ind_down.htm", SECOND_PEER_IP)
            b.exit_cleanly()
