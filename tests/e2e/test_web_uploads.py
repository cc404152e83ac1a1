"""Uploads to the real firmware with curl -F from the peers' namespace, the board
registered with the test call server: the name and type table, the free-space rules,
names that would reach the board's own files, a greeting written in blocks of 65536
bytes, a firmware image installed, a prompt-set pack and a greeting pack. Each upload's
result is read from the web server's trace ("t3"); the call server's messages are
collected up to a file query that fences each case."""
import os
import re
import shutil
import struct
import subprocess
import tempfile

import callserver as cs
import promptsets
from board import QORB_BIN
from netns import BoardNet
from voicerig import VoiceRig, set_free_kb, used_kb
from webpeer import connect, curl, read_all, url, wait_for_web

BOARD_MAC = "02:4b:56:00:00:01"
ROMTOOL = os.path.join(os.path.dirname(QORB_BIN), "tools", "qorb-romtool")
FENCE = (cs.TYPE_FILE_QUERY, 7, b"\xf0")
RUNNING = b"the running application image"
INDEX = b"<html><body>index</body></html>"

RESULTS = {
    b"Success": 1,
    b"Fail": 0,
    b"Fail (file name error)": -1,
    b"Fail (not enough space in NF1 and NF2 or /home/http)": 2,
    b"Fail (not enough space in /home/http)": 3,
    b"Fail (wrong file format)": 4,
}
RESULT_TRACE = re.compile(rb"File Upload (Success|Fail[^\r\n]*)\r")


def chunk(id_, body):
    return id_ + struct.pack("<I", len(body)) + body


def wav(samples, tag=7, rate=8000, byte_rate=8000, bits=8):
    """A WAV file of one channel as the board's layout reads it."""
    fmt = struct.pack("<HHIIHHH", tag, 1, rate, byte_rate, 1, bits, 0)
    chunks = chunk(b"fmt ", fmt) + chunk(b"fact", struct.pack("<I", len(samples))) + chunk(b"data", samples)
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def audio(n, seed=0):
    return bytes(((i * 31 + seed + i // 509) & 0xFF) for i in range(n))


class Rig(VoiceRig):
    def __init__(self, net):
        super().__init__(net)
        self.tmp = tempfile.mkdtemp(prefix="qorb-uploads-")

    def close(self):
        super().close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self):
        b = self.board
        b.write_file("dev/nand1.kb", "200000")
        b.write_file("dev/nand2.kb", "100000")
        b.start()
        cs.register(self.server, BOARD_MAC)
        self.answers()  # the ready order's
        b.sign_in()
        b.serial.write(b"t3\r")
        b.serial.expect(b"http trace enabled")
        wait_for_web(self.net)

    def answers(self):
        """(type, slot, payload) of every link message up to the fence's answer; a
        message sent again while the call server was not listening counts once."""
        self.order(7, cs.TYPE_FILE_QUERY, cs.file_ref(15, 0xFFFF, 0))
        got, seqs = [], set()
        while True:
            p = self.server.expect(lambda p: p.cls == 2 and len(p.payload) >= 9, timeout=10)
            if p.seq in seqs:
                continue
            seqs.add(p.seq)
            slot, _, _, type_, payload = p.message()
            got.append((type_, slot[3], payload))
            if got[-1] == FENCE:
                return got[:-1]

    def upload(self, name, data, type_=None):
        """curl -F of `data` named `name` (with the upload type field when given); the
        page and the upload result the trace shows."""
        path = os.path.join(self.tmp, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        fields = ["-F", "RKUPT_UPLOAD=%d" % type_] if type_ is not None else []
        fields += ["-F", "uploadfile=@%s;filename=%s" % (path, name)]
        _, page = curl(self.net, "-H", "Expect:", *fields, url("/upload.htm"))
        return page, self.result()

    def result(self):
        m = self.board.serial.expect(RESULT_TRACE, timeout=15)
        return RESULTS[m.group(1)]

    def raw_upload(self, name, size, content_length):
        """A firmware upload of `size` bytes whose request says `content_length`."""
        boundary = b"----qorb"
        head = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"" +
                name + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n")
        tail = b"\r\n--" + boundary + b"--\r\n"
        body = head + b"\x5a" * size + tail
        s = connect(self.net)
        s.sendall(b"POST /upload.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                  b"\r\nContent-Length: %d\r\n\r\n" % content_length + body)
        read_all(s)
        return self.result()

    def romtool(self, *args):
        assert os.path.exists(ROMTOOL), ROMTOOL
        subprocess.run([ROMTOOL] + [str(a) for a in args], check=True)


def inventory(numbers, list_=1):
    return (33, 0, cs.greeting_inventory(list_, numbers))


def test_uploads_by_name_type_and_space():
    with BoardNet() as net:
        rig = Rig(net)
        try:
            b = rig.board
            b.write_file("home/_main_app1.rom", RUNNING)
            b.write_file("home/http/index.htm", INDEX)
            b.write_file("home/http/_main_app2.rom", b"second slot")
            rig.start()

            # 131072 bytes go to the file as two blocks, the second with the last piece.
            samples = audio(131072 - 58)
            start = len(b.serial.seen)
            page, rc = rig.upload("12.wav", wav(samples), 41)
            assert rc == 1 and b"URL=upsuccess_no_reset.htm" in page
            writes = re.findall(rb"Download File \[\d+\] Write\[(\d+)\]", b.serial.seen[start:])
            assert writes == [b"65536", b"65536"]
            assert b.read_file("mnt/nand1/msg/1_12.sys") == samples
            assert rig.answers() == [inventory([12])]

            # The name and type table; refused names install nothing and write nothing.
            greeting = wav(audio(3000, 1))
            for name, type_, want, installed in [
                    ("80.wav", 41, -1, None), ("0.wav", 41, -1, None),
                    ("256.ppt", 12, -1, None), ("12a.wav", 12, -1, None),
                    ("5.wav", 7, -1, None), ("5.wav", 44, -1, None),
                    ("2_5.sys", 41, 1, "mnt/nand1/msg/1_5.sys"),
                    ("3_15.wav", 42, 1, "mnt/nand1/msg/2_15.sys"),
                    ("7.wav", 13, 1, "mnt/nand1/ppt/3/7.ppt")]:
                page, rc = rig.upload(name, greeting, type_)
                assert rc == want, (name, type_)
                if installed:
                    assert b.read_file(installed) == audio(3000, 1), name
                assert b.read_file("home/http/" + name) is None, name
            assert b.read_file("mnt/nand1/msg/1_80.sys") is None
            assert b.read_file("mnt/nand1/ppt/2/256.ppt") is None
            assert rig.answers() == [inventory([5, 12]), inventory([15], 2)]

            # Not G.711 mu-law: refused, and the list is reported all the same.
            _, rc = rig.upload("9.wav", wav(audio(400), tag=1, byte_rate=16000, bits=16), 41)
            assert rc == 4 and b.read_file("mnt/nand1/msg/1_9.sys") is None
            assert rig.answers() == [inventory([5, 12])]

            # Names of the board's own files: refused before anything is touched, and
            # the closing connection removes nothing either.
            for name, type_, kept, data in [
                    ("_main_app1.rom", None, "home/_main_app1.rom", RUNNING),
                    ("index.htm", 1, "home/http/index.htm", INDEX),
                    ("_main_app2.rom", 41, "home/http/_main_app2.rom", b"second slot")]:
                _, rc = rig.upload(name, b"not this" * 300, type_)
                assert rc == -1, name
                assert b.read_file(kept) == data, name

            # A greeting pack, or a greeting, needs its length and 2048 KB more on one store.
            set_free_kb(b, 2100, 2100)
            _, rc = rig.upload("SGTYPE1.rom", b"\x00" * 60000, 31)
            assert rc == 2
            _, rc = rig.upload("20.wav", wav(audio(60000)), 41)
            assert rc == 2 and b.read_file("mnt/nand1/msg/1_20.sys") is None
            assert b.read_file("mnt/nand1/msg/1_12.sys") == samples, "the old greetings stay"
            b.write_file("dev/nand1.kb", "200000")
            b.write_file("dev/nand2.kb", "100000")
            assert rig.answers() == []

            # A firmware length equal to the free space of "/home/http": received
            # without a file (3); a byte less is written (and is no merged file: 0).
            b.write_file("home/QX47Kold.rom", b"old")
            # 100 KB free once the start has removed the old image's kilobyte.
            b.write_file("dev/home.kb", str(used_kb(b.path("home")) - 1 + 100))
            assert rig.raw_upload(b"QX47Kfull.rom", 50000, 100 * 1024 + 15) == 3
            assert b.read_file("home/QX47Kfull.rom") is None
            assert b.read_file("home/QX47Kold.rom") is None, "an image start removes the old images"
            assert rig.raw_upload(b"QX47Kfull.rom", 50000, 100 * 1024 + 14) == 0
            assert b.read_file("home/QX47Kfull.rom") is None
            os.remove(b.path("dev/home.kb"))
            assert b.read_file("home/_main_app1.rom") == RUNNING
            b.exit_cleanly()
        finally:
            rig.close()


def test_firmware_and_packs_install():
    with BoardNet() as net:
        rig = Rig(net)
        try:
            b = rig.board
            b.write_file("home/_main_app1.rom", RUNNING)
            b.write_file("etc/autoload", b"/home/_main_app1.rom")
            b.write_file("home/QX47Kold1.rom", b"an old image")
            b.write_file("home/zz47k_cut", b"a cut image")
            b.write_file("home/QX46Kother.rom", b"not this board's")
            promptsets.make_set(b.root, 2, "PN", prompts=[5])
            b.write_file("mnt/nand1/msg/1_3.sys", audio(5000, 3))
            b.write_file("mnt/nand2/1_40.sys", audio(7000, 40))
            b.write_file("mnt/nand2/2_4.sys", audio(100, 4))
            rig.start()

            # A firmware image: its application image goes to the slot not running,
            # "/etc/autoload" names it, and the old images are gone.
            image = audio(300000, 9)
            with open(os.path.join(rig.tmp, "app.img"), "wb") as f:
                f.write(image)
            with open(os.path.join(rig.tmp, "qorb.cfg"), "wb") as f:
                f.write(b"setting=1\n")
            rom = os.path.join(rig.tmp, "fw.rom")
            rig.romtool("rom", rom, 1, "type=5,path=%s/app.img,gz" % rig.tmp, "type=6,path=%s/qorb.cfg" % rig.tmp)
            with open(rom, "rb") as f:
                page, rc = rig.upload("QX47Kv2.rom", f.read())
            assert rc == 1 and b"URL=upsuccess.htm\"" in page
            assert b.read_file("home/http/_main_app2.rom") == image
            assert b.read_file("etc/autoload") == b"/home/http/_main_app2.rom"
            assert b.read_file("etc/qorb.cfg") == b"setting=1\n"
            assert b.read_file("home/_main_app1.rom") == RUNNING
            for gone in ("home/QX47Kold1.rom", "home/zz47k_cut", "home/QX47Kv2.rom"):
                assert b.read_file(gone) is None, gone
            assert b.read_file("home/QX46Kother.rom") == b"not this board's"
            assert rig.answers() == []

            # A prompt-set pack for set 2: the old prompts go first, then the call
            # server gets the new versions.
            pack_dir = os.path.join(rig.tmp, "prompts")
            os.makedirs(pack_dir)
            for n in (1, 2):
                with open(os.path.join(pack_dir, "%d.ppt" % n), "wb") as f:
                    f.write(promptsets.prompt_audio(n))
            with open(os.path.join(pack_dir, "prompt.ver"), "w") as f:
                f.write(promptsets.version_text("KR"))
            rig.romtool("pack", "prompt", pack_dir, os.path.join(rig.tmp, "prompts.rom"))
            with open(os.path.join(rig.tmp, "prompts.rom"), "rb") as f:
                _, rc = rig.upload("AB47M0002.rom", f.read(), 2)
            assert rc == 1
            assert b.read_file("mnt/nand1/ppt/2/5.ppt") is None
            assert b.read_file("mnt/nand1/ppt/2/2.ppt") == promptsets.prompt_audio(2)
            got = rig.answers()
            assert [t for t, _, _ in got] == [1], got
            versions = cs.find_ie(got[0][2], 15)
            code = promptsets.version_code(promptsets.version_text("KR"))
            assert versions[8:14] == (code[0:2] + code[6:10]).encode()

            # A greeting pack downloaded and uploaded again gives the same files; the
            # list's other greetings go, the other lists stay.
            _, pack = curl(net, url("/SGTYPE1.rom"))
            assert len(pack) > 12000
            os.remove(b.path("mnt/nand1/msg/1_3.sys"))
            b.write_file("mnt/nand1/msg/1_7.sys", b"goes")
            _, rc = rig.upload("SGTYPE1.rom", pack, 31)
            assert rc == 1
            got = {}
            for store in ("mnt/nand1/msg", "mnt/nand2"):
                for name in os.listdir(b.path(store)):
                    if name.startswith("1_"):
                        got[name] = b.read_file(store + "/" + name)
            assert got == {"1_3.sys": audio(5000, 3), "1_40.sys": audio(7000, 40)}
            assert b.read_file("mnt/nand2/2_4.sys") == audio(100, 4)
            assert b.read_file("home/http/SGTYPE1.rom") is None
            assert rig.answers() == [inventory([3, 40])]
            b.exit_cleanly()
        finally:
            rig.close()
