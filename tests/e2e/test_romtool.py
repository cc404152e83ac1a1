"""qorb-romtool builds packs and merged ROM files; qorb-rominstall installs one on a
board root through the emulated board. The files are read here with a reader written
from the layout tables, and the installed board root is checked file by file."""
import os
import struct
import subprocess
import zlib

import pytest

from board import QORB_BIN

TOOLS = os.path.join(os.path.dirname(os.path.abspath(QORB_BIN)), "tools")
ROMTOOL = os.path.join(TOOLS, "qorb-romtool")
INSTALL = os.path.join(TOOLS, "qorb-rominstall")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def romtool(*args, ok=True):
    run = subprocess.run([ROMTOOL, *args], capture_output=True, timeout=60)
    if ok:
        assert run.returncode == 0, run.stderr
    return run


def parse_rom(data):
    """The header and entries of a merged file, field by field."""
    magic, revision, count, length, crc = data[0:8], data[10], *struct.unpack(">H", data[16:18]), \
        *struct.unpack(">II", data[24:32])
    entries, at = [], 32
    for _ in range(count):
        tag, etype, comp = data[at:at + 4], *struct.unpack(">HH", data[at + 4:at + 8])
        version, name, size = data[at + 8:at + 12], data[at + 12:at + 32], struct.unpack(">I", data[at + 32:at + 36])[0]
        entries.append(dict(tag=tag, type=etype, comp=comp, version=version, name=name,
                            data=data[at + 36:at + 36 + size]))
        at += 36 + size
    return dict(magic=magic, revision=revision, length=length, crc=crc, entries=entries, end=at)


def pattern(n, seed):
    return bytes((i * 7 + seed * 13 + i // 251) & 0xFF for i in range(n))


def test_pack_layout_from_a_directory(tmp_path):
    pages = tmp_path / "pages"
    write(str(pages / "index.htm"), b"<html>")
    write(str(pages / "logo.gif"), b"GIF")
    write(str(pages / "zHtmlEnd.dat"), b"end")
    romtool("pack", "html", str(pages), str(tmp_path / "p.pack"))
    want = struct.pack(">H", 3)
    for name, body in [(b"index.htm", b"<html>"), (b"logo.gif", b"GIF"), (b"zHtmlEnd.dat", b"end".ljust(200, b"\0"))]:
        want += struct.pack(">HI", len(name) + 4, len(body)) + name + body
    assert read(str(tmp_path / "p.pack")) == want

    prompts = tmp_path / "prompts"
    write(str(prompts / "1.ppt"), b"p")
    assert romtool("pack", "prompt", str(prompts), str(tmp_path / "pr.pack"), ok=False).returncode == 1
    assert not os.path.exists(str(tmp_path / "pr.pack"))
    assert romtool("rom", str(tmp_path / "x.rom"), "1", "type=6", ok=False).returncode == 2
    assert romtool("rom", str(tmp_path / "x.rom"), "1", "type=6,path=/nonexistent", ok=False).returncode == 1
    assert not os.path.exists(str(tmp_path / "x.rom"))


@pytest.fixture
def firmware(tmp_path):
    """A merged file of every installable kind, built by the tool."""
    src = tmp_path / "src"
    pages = src / "pages"
    write(str(pages / "index.htm"), b"<html>new</html>")
    write(str(pages / "zHtmlEnd.dat"), b"v0102")
    romtool("pack", "html", str(pages), str(src / "pages.pack"))
    files = {
        "app.rom": pattern(300000, 1), "kernel.bin": pattern(70000, 2), "boot.bin": pattern(9000, 3),
        "rc.conf": b"conf=1\n", "drv.ko": b"\x7fELF module", "big.conf": pattern(40000, 4),
        "setup.sh": b"echo ran >> ran.txt\n",
    }
    for name, body in files.items():
        write(str(src / name), body)
    rom = str(tmp_path / "firmware.rom")
    romtool("rom", rom, "1",
            f"type=6,path={src}/rc.conf", f"type=6,path={src}/big.conf,gz",
            f"type=7,path={src}/drv.ko,nodes=0.0.200.1", f"type=5,path={src}/app.rom,gz",
            f"type=4,path={src}/pages.pack,version=0102", f"type=8,path={src}/kernel.bin",
            f"type=0,path={src}/boot.bin", f"type=9,path={src}/setup.sh")
    return rom, files


def board_root(tmp_path):
    root = tmp_path / "root"
    write(str(root / "etc" / "autoload"), b"/home/_main_app1.rom")
    write(str(root / "home" / "_main_app1.rom"), b"running image")
    # An older boot loader's layout: the environment at 0x3D0000 in 64 KiB sectors.
    flash = bytearray(b"\xff" * 0x400000)
    env, mac, backup = 0x3D0000, 0x3C0000, 0x3E0000
    flash[mac:mac + 8192] = pattern(8192, 5)
    flash[env:env + 8192] = pattern(8192, 6)
    flash[backup:backup + 16384] = pattern(16384, 7)
    write(str(root / "dev" / "bootenv.flash"), bytes(flash))
    write(str(root / "dev" / "bootenv.envaddr"), b"0x3D0000")
    return root


def install(root, path):
    return subprocess.run([INSTALL, str(root), path], capture_output=True, timeout=120)


def test_merged_file_layout(firmware):
    rom, files = firmware
    data = read(rom)
    r = parse_rom(data)
    assert r["magic"] == b"KavroROM" and r["revision"] == 1
    assert r["length"] == len(data) - 32 and r["end"] == len(data)
    assert r["crc"] == zlib.crc32(data[32:])
    e = r["entries"]
    assert [x["type"] for x in e] == [6, 6, 7, 5, 4, 8, 0, 9]
    assert all(x["tag"] == b"ZEPT" for x in e)
    assert e[0]["name"] == b"rc.conf".ljust(20, b"\0") and e[0]["comp"] == 0 and e[0]["data"] == files["rc.conf"]
    assert e[1]["comp"] == 1 and struct.unpack(">I", e[1]["name"][16:])[0] == 40000
    assert zlib.decompress(e[1]["data"], 31) == files["big.conf"]
    assert e[2]["name"] == b"drv.ko".ljust(16, b"\0") + bytes([0, 0, 200, 1])
    assert zlib.decompress(e[3]["data"], 31) == files["app.rom"]
    assert e[4]["version"] == b"0102"


def test_installed_rom_gives_files_slot_autoload_and_environment(firmware, tmp_path):
    rom, files = firmware
    root = board_root(tmp_path)
    write(str(root / "home" / "http" / "up.rom"), read(rom))
    run = install(root, "/home/http/up.rom")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == b"1"
    assert not os.path.exists(str(root / "home" / "http" / "up.rom"))
    assert read(str(root / "etc" / "rc.conf")) == files["rc.conf"]
    assert read(str(root / "etc" / "big.conf")) == files["big.conf"]
    assert read(str(root / "home" / "drv.ko")) == files["drv.ko"]
    assert read(str(root / "dev" / "drvc")) == b"c 200 1"
    assert not os.path.exists(str(root / "dev" / "drvb"))
    # Slot 1 runs: the image goes to slot 2, and /etc/autoload names it in 25 bytes.
    assert read(str(root / "home" / "http" / "_main_app2.rom")) == files["app.rom"]
    assert read(str(root / "home" / "_main_app1.rom")) == b"running image"
    assert read(str(root / "etc" / "autoload")) == b"/home/http/_main_app2.rom"
    assert read(str(root / "home" / "http" / "index.htm")) == b"<html>new</html>"
    assert not os.path.exists(str(root / "home" / "http" / "QX47D0102.rom"))
    assert read(str(root / "ran.txt")) == b"ran\n"
    assert not os.path.exists(str(root / "home" / "http" / "execute.sh"))
    flash = read(str(root / "dev" / "bootenv.flash"))
    assert flash[0x80000:0x80000 + 70000] == files["kernel.bin"]
    assert flash[0:9000] == files["boot.bin"]
    assert flash[0x3F0000:0x3F2000] == pattern(8192, 5)
    assert flash[0x3F2000:0x3F4000] == pattern(8192, 6)
    assert flash[0x3F4000:0x3F8000] == pattern(16384, 7)
    assert flash[0x3E0000:0x3E0010] == b"\xff" * 16
    env = read(str(root / "dev" / "bootenv")).decode()
    assert "bootcmd=bootmsp i\n" in env


@pytest.mark.parametrize("damage", ["truncated", "flipped", "bad name"])
def test_damaged_rom_leaves_the_firmware_as_it_was(firmware, tmp_path, damage):
    rom, _ = firmware
    data = bytearray(read(rom))
    if damage == "truncated":
        data = data[:-1]
    elif damage == "flipped":
        data[len(data) // 2] ^= 0x40
    else:
        # The first entry's name becomes "../rc.conf", the header made to match again.
        data[32 + 12:32 + 32] = b"../rc.conf".ljust(20, b"\0")
        data[28:32] = struct.pack(">I", zlib.crc32(bytes(data[32:])))
    root = board_root(tmp_path)
    write(str(root / "home" / "http" / "up.rom"), bytes(data))
    run = install(root, "/home/http/up.rom")
    assert run.stdout.strip() == b"0" and run.returncode == 1
    assert read(str(root / "etc" / "autoload")) == b"/home/_main_app1.rom"
    assert not os.path.exists(str(root / "home" / "http" / "_main_app2.rom"))
    assert not os.path.exists(str(root / "etc" / "rc.conf"))
    assert not os.path.exists(str(root / "rc.conf"))
    assert not os.path.exists(str(root / "ran.txt"))
    assert read(str(root / "dev" / "bootenv.flash"))[0:9000] == b"\xff" * 9000
