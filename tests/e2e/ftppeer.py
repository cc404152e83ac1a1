"""The FTP servers of the firmware download's end-to-end tests, in the peers' namespace.

A real server (Debian's python3-pyftpdlib), as a program:

    python3 ftppeer.py ADDRESS HOMEDIR USER PASS LOG [--mac-first] [--cut N] [--banner-lines N]

It serves HOMEDIR and appends to LOG one line per event: "CMD <client port> <command>"
for each command, "DATA <board address>:<port> <first bytes>" for each data
connection. --mac-first reads the twelve MAC digits the board sends on a passive data
connection before the transfer (the server never reads a channel it sends on, and a
close with the digits unread resets the connection and cuts the image's tail); --cut
closes each data connection after N bytes; --banner-lines sends a multi-line "220-"
greeting. It writes LOG.ready once it listens and runs until killed.

A scripted server (Python's standard library), as a class the test drives, for what no
Debian server sends: `ScriptedFtp(sock, script)` runs `script(conn)` on a thread for
each control connection accepted on `sock` (a listening socket of the peers'
namespace)."""
import os
import socket
import sys
import threading
import time


def pyftpd(argv):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import DTPHandler, FTPHandler
    from pyftpdlib.servers import FTPServer

    address, home, user, password, log = argv[:5]
    opts = argv[5:]
    mac_first = "--mac-first" in opts
    cut = int(opts[opts.index("--cut") + 1]) if "--cut" in opts else None
    banner_lines = int(opts[opts.index("--banner-lines") + 1]) if "--banner-lines" in opts else 0

    def note(text):
        with open(log, "a") as f:
            f.write(text + "\n")

    class Dtp(DTPHandler):
        def __init__(self, sock, cmd_channel):
            first = b""
            if mac_first:
                sock.settimeout(5)
                while len(first) < 12:
                    chunk = sock.recv(12 - len(first))
                    if not chunk:
                        break
                    first += chunk
                sock.setblocking(False)
            peer = sock.getpeername()
            note("DATA %s:%d %s" % (peer[0], peer[1], first.decode(errors="replace")))
            self.sent_bytes = 0
            super().__init__(sock, cmd_channel)

        def use_sendfile(self):
            return False

        def send(self, data):
            if cut is not None:
                if self.sent_bytes >= cut:
                    self.close()
                    return 0
                data = data[:cut - self.sent_bytes]
            n = super().send(data)
            self.sent_bytes += n
            return n

    class Handler(FTPHandler):
        dtp_handler = Dtp

        def pre_process_command(self, line, cmd, arg):
            note("CMD %d %s" % (self.remote_port, line))
            return super().pre_process_command(line, cmd, arg)

    a = DummyAuthorizer()
    a.add_user(user, password, home, perm="elr")
    Handler.authorizer = a
    Handler.passive_ports = range(30000, 30010)
    Handler.permit_foreign_addresses = False
    Handler.banner = "\r\n".join("Welcome to the firmware server, line %d of the greeting" % i
                                 for i in range(banner_lines)) if banner_lines else "ready"
    server = FTPServer((address, 21), Handler)
    open(log + ".ready", "w").close()
    server.serve_forever()


class Conn:
    """One control connection of the scripted server."""

    def __init__(self, sock, owner):
        self.sock = sock
        self.owner = owner
        self.pending = b""
        sock.settimeout(40)

    def say(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def line(self):
        """The board's next command, without CR LF; "" when it closed."""
        while b"\r\n" not in self.pending:
            try:
                chunk = self.sock.recv(1024)
            except OSError:
                chunk = b""
            if not chunk:
                return ""
            self.pending += chunk
        l, self.pending = self.pending.split(b"\r\n", 1)
        text = l.decode(errors="replace")
        self.owner.note(text)
        return text

    def login(self, banner="220 scripted\r\n"):
        """Greeting, USER, PASS, TYPE I."""
        self.say(banner)
        for reply in ("331 need password\r\n", "230 in\r\n", "200 binary\r\n"):
            self.line()
            self.say(reply)

    def passive(self):
        """Answers PASV with a data port of its own; returns the listening socket."""
        listener = self.owner.data_socket()
        listener.listen(1)
        host, port = listener.getsockname()
        assert self.line() == "PASV"
        self.say("227 Entering Passive Mode (%s,%d,%d).\r\n" % (host.replace(".", ","), port >> 8, port & 255))
        return listener


class ScriptedFtp:
    def __init__(self, sock, script, data_socket):
        self.sock = sock
        self.script = script
        self.data_socket = data_socket
        self.log = []          # (monotonic time, command or event)
        self.errors = []
        self.sock.listen(2)
        self.sock.settimeout(0.2)
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def note(self, text):
        self.log.append((time.monotonic(), text))

    def lines(self):
        return [t for _, t in self.log]

    def _run(self):
        n = 0
        while not self.stopped:
            try:
                s, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            n += 1
            self.note("connect %s:%d" % peer)
            try:
                self.script(Conn(s, self), n)
            except Exception as e:  # the test reads what went wrong
                self.errors.append(repr(e))
            finally:
                s.close()

    def close(self):
        self.stopped = True
        self.thread.join(5)
        self.sock.close()


if __name__ == "__main__":
    pyftpd(sys.argv[1:])
