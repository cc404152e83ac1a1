"""Seconds to mail and to back up a one-minute voice message (480000 bytes of G.711)
with the real firmware against the test peers in the peers' namespace, beside the
rates the mailer and the backup are built for: about 10 KB/s per mail job at gap 1
(a 6144-byte chunk a 200 ms pass, each 1024 Base64 characters followed by 50 ms) and
16 KB/s per backup job (one 16384-byte chunk a second).

    python3 bench/bench_mail.py build-bench/qorb     (as root)
"""
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["QORB_BIN"] = os.path.abspath(sys.argv[1])

import test_voice_mail_backup as t  # noqa: E402
from netns import BoardNet  # noqa: E402

AUDIO = 60 * 8000


def main():
    body = t.pattern(AUDIO, 1)
    with BoardNet() as net:
        s = t.Setup(net)
        try:
            s.start()
            mail = s.peer("smtp", 2525)
            ftp = s.peer("ftp", 2121, "user " + t.BOARD_MAC.replace(":", ""), "quillmot", 30000, 30009)
            s.board.write_file("mnt/nand1/msg/5.usr", t.header(b"300") + body)

            start = time.monotonic()
            s.order(173, t.mail_order(5, 2525))
            t.wait_for(lambda: os.path.exists(os.path.join(mail, "mail-1.eml")), 600, "no mail")
            mailed = time.monotonic() - start

            start = time.monotonic()
            s.order(170, t.backup_order(300, 2121))
            t.wait_for(lambda: os.path.exists(os.path.join(ftp, "quit.txt")), 600, "no backup")
            backed = time.monotonic() - start
            size = os.path.getsize(os.path.join(ftp, "home", "5_%d.pcm" % t.IE72))
            assert size == AUDIO + 132, size
        finally:
            s.close()
    kb = AUDIO / 1000.0
    print("mail of a one-minute message (%d bytes): %.1f s, %.1f KB/s (built for about 10 KB/s)"
          % (AUDIO, mailed, kb / mailed))
    print("backup of the same message: %.1f s, %.1f KB/s (built for 16 KB/s)" % (backed, kb / backed))


if __name__ == "__main__":
    main()
