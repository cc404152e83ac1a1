"""A remote maintenance port another program holds: the board says so on its console,
with the port and the error, and runs on without the remote line."""
import socket

from board import Board
from netns import BoardNet


def test_taken_port_is_traced_and_the_board_runs_on():
    with BoardNet() as net:
        holder = net.in_board(socket.socket, socket.AF_INET, socket.SOCK_STREAM)
        try:
            holder.bind(("0.0.0.0", 5003))
            holder.listen(1)
            with Board(netns=net.board_ns) as b:
                b.serial.expect(b"LMON_Task : TCP port 5003 not opened (Address already in use):"
                                b" no remote maintenance line\r\r\n")
                # The console still serves the serial line.
                b.sign_in()
                b.exit_cleanly()
        finally:
            holder.close()
