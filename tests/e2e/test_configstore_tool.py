"""Settings seeded from the shell before a start: the store tool run as a newcomer runs
it, on the board root of a board that has run and stopped, sets the remote
credential; the next start accepts it and keeps what the board had stored itself."""
import os
import subprocess

import configstore
from board import Board
from netns import BoardNet
from test_console_line_remote_login import log_in

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "configstore.py")


def tool(*args):
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=30)


def test_credential_set_from_the_shell_is_taken_by_the_next_start():
    with BoardNet() as net:
        b = Board(netns=net.board_ns)
        try:
            b.start()
            b.exit_cleanly()  # a first start stores the board's own settings
            own = configstore.load(b.root)
            assert own and "IF0IPADDRESS" in own and "TCP_PASS" not in own

            out = tool(b.root, "TCP_PASS=Remote7", "SVC_PASS=super", "BTENABLE=NO")
            assert out.returncode == 0, out.stderr
            assert "TCP_PASS=Remote7" in out.stdout.splitlines()
            assert tool(b.root).stdout == out.stdout  # listing alone changes nothing

            b.start()
            remote = log_in(net, b)
            remote.close()
            b.exit_cleanly()
            stored = configstore.load(b.root)
            assert stored["TCP_PASS"] == "Remote7" and stored["IF0IPADDRESS"] == own["IF0IPADDRESS"]
        finally:
            b.close()


def test_tool_refuses_what_the_store_cannot_keep(tmp_path):
    root = str(tmp_path)
    assert tool(root, "A=" + "x" * 100).returncode == 1
    assert tool(root, "NOEQUALS").returncode == 2
    assert tool().returncode == 2
    assert configstore.load(root) is None  # nothing was written
    assert tool(root, "A=1", "B=2").returncode == 0
    assert tool(root, "A=").stdout == "B=2\n"  # an empty value deletes
