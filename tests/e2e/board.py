"""The real firmware as a test sees it: a fresh board root, the serial line on a pty
the test holds, the process in IPC (and optionally network) namespaces of its own.

    with Board() as b:
        b.serial.expect(b"exit main app")
"""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

# The console password's factory value (console/console_opt.h), which serves while the
# setting is absent.
CONSOLE_PASSWORD = b"wombu"
PASSWORD_PROMPT = b"Enter Password: "
MAIN_PROMPT = b"\n\rmain> "

QORB_BIN = os.environ.get(
    "QORB_BIN",
    os.path.join(os.path.dirname(__file__), "..", "..", "build-asan", "qorb"))
# The DSP emulator as a program of its own, built beside the firmware.
DSP_EMU_BIN = os.path.join(os.path.dirname(QORB_BIN), "board", "qorb-dsp-emu")


class Serial:
    """The master side of the board's serial line: what a terminal would send and see."""

    def __init__(self, master_fd):
        self.fd = master_fd
        self.seen = b""   # everything received so far
        self.pos = 0      # where the next expect starts looking

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        os.write(self.fd, data)

    def _pump(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            return False
        self.seen += chunk
        return bool(chunk)

    def expect(self, pattern, timeout=10.0):
        """Waits for `pattern` (bytes or compiled regex) after the last match; returns
        the match. Fails with what was seen when it does not come in time."""
        if isinstance(pattern, str):
            pattern = pattern.encode()
        deadline = time.monotonic() + timeout
        while True:
            if isinstance(pattern, bytes):
                i = self.seen.find(pattern, self.pos)
                if i >= 0:
                    self.pos = i + len(pattern)
                    return pattern
            else:
                m = pattern.search(self.seen, self.pos)
                if m:
                    self.pos = m.end()
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(
                    "serial line: %r not seen within %.1fs; got %r"
                    % (pattern, timeout, self.seen[self.pos:][-2000:]))
            self._pump(min(left, 0.2))

    def type_until(self, data, pattern, timeout=10.0, each=0.5):
        """Types `data` again and again until `pattern` follows one of the tries (keys a
        board takes only once some part of it is up); True when it came within `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.write(data)
            try:
                self.expect(pattern, timeout=each)
                return True
            except AssertionError:
                continue
        return False

    def drain(self, quiet=0.3):
        """Reads until the line has been quiet for `quiet` seconds; returns what came."""
        start = len(self.seen)
        while self._pump(quiet):
            pass
        return self.seen[start:]


class Board:
    def __init__(self, root=None, netns=None, env=None, keep_root=False, dsp_emu=None):
        self.root = root or tempfile.mkdtemp(prefix="qorb-e2e-")
        self.netns = netns
        self.keep_root = keep_root or root is not None
        self.proc = None
        self.serial = None
        self._slave = None
        self._out = None
        self._err = None
        self.env = env
        self.dsp_emu = dsp_emu  # the emulator program's knobs; None: the built-in emulator
        self._emu = None

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def write_file(self, rel, data, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        os.chmod(p, mode)

    def read_file(self, rel, default=None):
        try:
            with open(self.path(rel), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def state(self, rel="dev/devgpio.state"):
        """A key=value state file of the emulated board as a dict."""
        text = (self.read_file(rel) or b"").decode(errors="replace")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def command(self):
        cmd = [os.path.abspath(QORB_BIN)]
        if self.netns:
            return ["ip", "netns", "exec", self.netns, "unshare", "--ipc"] + cmd
        # Without a network of the test's, the board gets an empty one of its own, so it
        # never binds the host's ports.
        return ["unshare", "--net", "--ipc"] + cmd

    def start(self):
        if self.serial is None:
            master, slave = pty.openpty()
            self._slave = slave
            self.serial = Serial(master)
            os.makedirs(self.path("dev"), exist_ok=True)
            link = self.path("dev/ttyS0")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(os.ttyname(slave), link)
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=0")
        if self.env:
            env.update(self.env)
        # Its output goes to files, never to pipes nobody reads while it runs: a full
        # pipe would hold the firmware up. One pair serves every start of the board.
        if self._out is None:
            self._out = tempfile.TemporaryFile()
            self._err = tempfile.TemporaryFile()
        self.start_dsp_emu()
        self.proc = subprocess.Popen(
            self.command(), cwd=self.root, stdin=subprocess.DEVNULL,
            stdout=self._out, stderr=self._err, env=env,
            start_new_session=True)
        return self

    def start_dsp_emu(self, timeout=5.0):
        """With `dsp_emu` set (its command-line words): the DSP emulator program serving
        dev/csme of the board root, started once in the board's namespace, before the
        firmware; waits until its socket is there."""
        if self.dsp_emu is None or (self._emu is not None and self._emu.poll() is None):
            return
        sock = self.path("dev/csme")
        if os.path.lexists(sock):
            os.remove(sock)
        cmd = [os.path.abspath(DSP_EMU_BIN), self.root] + list(self.dsp_emu)
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        self._emu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._err, stderr=self._err,
                                     start_new_session=True)
        deadline = time.monotonic() + timeout
        while not os.path.exists(sock):
            assert self._emu.poll() is None and time.monotonic() < deadline, \
                "the DSP emulator did not start: %s" % self.stderr()
            time.sleep(0.02)

    def wait(self, timeout=15.0):
        """Waits for the process to end; returns its exit status."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("board did not end within %.1fs" % timeout)
        return self.proc.returncode

    def restart_after_reset(self, timeout=15.0):
        """Waits for a board reset (exit status 3) and starts the firmware again, as the
        run command would."""
        rc = self.wait(timeout)
        assert rc == 3, "expected a board reset (3), got %r; stderr: %s" % (rc, self.stderr())
        return self.start()

    def stderr(self):
        """The end of what every start of the firmware wrote to its standard error, once
        the process has ended."""
        if self.proc and self.proc.poll() is not None and self._err:
            self._err.seek(0)
            return self._err.read().decode(errors="replace")[-4000:]
        return ""

    def sign_in(self, password=CONSOLE_PASSWORD, timeout=20.0):
        """Signs in at the serial console and returns at its "main>" prompt. Enter until
        the sign-in banner or the prompt of a session signed in already follows (Enter
        also ends a line of a session that lost the line, and the console drops keys
        that came before it opened the line), then the password once the line is quiet."""
        pattern = re.compile(re.escape(PASSWORD_PROMPT) + b"|" + re.escape(MAIN_PROMPT))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.serial.drain(0.1)
            self.serial.pos = len(self.serial.seen)
            self.serial.write(b"\r")
            try:
                m = self.serial.expect(pattern, timeout=1.0)
            except AssertionError:
                continue
            if m.group(0) == PASSWORD_PROMPT:
                self.serial.drain(0.3)
                if not self.serial.seen.endswith(PASSWORD_PROMPT):
                    continue
                self.serial.write(password + b"\r")
                try:
                    self.serial.expect(MAIN_PROMPT, timeout=3.0)
                except AssertionError:
                    continue
            self.serial.drain(0.1)
            self.serial.pos = len(self.serial.seen)
            return
        raise AssertionError("no sign-in at the serial console; got %r" % self.serial.seen[-2000:])

    def exit_cleanly(self):
        """Signs in, then the exit order; the process must end with 0 and no sanitizer
        report."""
        self.sign_in()
        self.serial.type_until(b"mexit\r", b"exit main app")
        assert self.wait() == 0, self.stderr()
        err = self.stderr()
        assert sanitizer_report(err) is None, err

    def restarts(self):
        return (self.read_file("var/restarts.log") or b"").decode().splitlines()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(5)

    def close(self):
        self.stop()
        if self._emu is not None and self._emu.poll() is None:
            os.killpg(self._emu.pid, signal.SIGKILL)
            self._emu.wait(5)
        for f in (self._out, self._err):
            if f is not None:
                f.close()
        for fd in (self._slave, self.serial.fd if self.serial else None):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        if not self.keep_root and not os.environ.get("QORB_KEEP_ROOT"):
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False


def sanitizer_report(text):
    """The first sanitizer report in a process's standard error, or None."""
    m = re.search(r"(==\d+==ERROR: \w+Sanitizer.*|runtime error: .*)", text)
    return m.group(0) if m else None
