"""The web peers of a test: curl and raw sockets in the peers' namespace, and a helper
to wait for the board's web server."""
import os
import socket
import subprocess
import time

from netns import BOARD_IP


def curl(net, *args, timeout=30):
    """curl in the peers' namespace; returns (exit status, standard output bytes)."""
    p = net.peer_run(["curl", "-s", "-m", str(timeout)] + list(args),
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out, _ = p.communicate(timeout=timeout + 10)
    return p.returncode, out


def url(path):
    return "http://%s%s" % (BOARD_IP, path)


def connect(net, timeout=10.0):
    """A TCP connection from the peers' side to the board's port 80."""
    deadline = time.monotonic() + timeout
    while True:
        s = net.peer_socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect((BOARD_IP, 80))
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def read_all(s, timeout=15.0):
    """Everything until the board closes the connection (b"" when closed unanswered)."""
    s.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def wait_for_web(net, timeout=30.0):
    """Waits until the board's web server accepts connections."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rc, _ = curl(net, "-o", "/dev/null", url("/index.htm"), timeout=3)
        if rc in (0, 52):
            return
        time.sleep(0.3)
    raise AssertionError("the board's web server did not answer within %.0fs" % timeout)


def header(length, ctype):
    return ("HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\n"
            "Expires: \"Mon, 06 Jan 1990 00:00:01 GMT\"\r\nContent-length: %d\r\n"
            "Content-type: %s\r\n\r\n" % (length, ctype)).encode()


def output_dir(test):
    """Where a test keeps what it shows (screenshots): beside the test run's output."""
    base = os.environ.get("QORB_E2E_OUT") or os.path.join(os.path.dirname(__file__), "..", "..",
                                                          "build-asan", "e2e-output")
    path = os.path.join(base, test)
    os.makedirs(path, exist_ok=True)
    return path
