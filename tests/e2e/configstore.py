#!/usr/bin/python3
"""The board's configuration store as files: "/home/config1" and "/home/config2", two
8192-byte images (CRC-16 of bytes 2 on, generation, name/value records), written and
read here from the image's own rules so tests can seed and inspect settings.

From the shell, on a stopped board:

    tests/e2e/configstore.py board-root                        # lists the settings
    tests/e2e/configstore.py board-root TCP_PASS=secret SVC_PASS=super
    tests/e2e/configstore.py board-root TCP_PASS=              # an empty value deletes
"""
import os
import struct
import sys

IMAGE_SIZE = 8192


def crc16(data, crc=0):
    """Reflected CRC-16, polynomial 0x1021, from 0."""
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def image(settings, generation=4):
    body = bytearray()
    for name, value in settings.items():
        n, v = name.encode(), value.encode()
        body += bytes([len(n) + 1, len(v) + 1, 0, 0]) + n + b"\0" + v + b"\0"
    body += b"\0\0\0\0"
    img = bytearray(b"\xff" * IMAGE_SIZE)
    img[4:4 + len(body)] = body
    struct.pack_into("<H", img, 2, generation)
    struct.pack_into("<H", img, 0, crc16(img[2:]))
    return bytes(img)


def parse(img):
    """Settings of a valid image, or None when it is not valid."""
    if len(img) != IMAGE_SIZE or struct.unpack_from("<H", img, 0)[0] != crc16(img[2:]):
        return None
    out, pos = {}, 4
    while pos < IMAGE_SIZE and img[pos] != 0:
        nl, vl = img[pos], img[pos + 1]
        name = img[pos + 4:pos + 4 + nl - 1].decode()
        value = img[pos + 4 + nl:pos + 4 + nl + vl - 1].decode()
        out[name] = value
        pos += 4 + nl + vl
    return out


def seed(root, settings, generation=4):
    """Writes both store files of a board root with `settings`."""
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    for name in ("config1", "config2"):
        path = os.path.join(home, name)
        with open(path, "wb") as f:
            f.write(image(settings, generation))
        os.chmod(path, 0o600)


def newest(root):
    """(generation, settings) of the image the board would load: the newer valid one's;
    None when neither is valid."""
    best = None
    for name in ("config1", "config2"):
        try:
            with open(os.path.join(root, "home", name), "rb") as f:
                img = f.read()
        except FileNotFoundError:
            continue
        settings = parse(img)
        if settings is None:
            continue
        gen = struct.unpack_from("<H", img, 2)[0]
        if best is None or newer(gen, best[0]):
            best = (gen, settings)
    return best


def load(root):
    """The settings the board would load: the newer valid image's."""
    best = newest(root)
    return best[1] if best else None


def newer(a, b):
    """Generation order with the wrap from 65278 to 4."""
    if a == 4 and b == 65278:
        return True
    if a == 65278 and b == 4:
        return False
    return a > b


VALUE_MAX = 99  # the longest name or value the store keeps


def update(root, changes):
    """Writes the board root's settings with `changes` applied (an empty value deletes),
    as the next generation; returns the settings written."""
    gen, settings = newest(root) or (None, {})
    for name, value in changes.items():
        if not name or len(name) > VALUE_MAX or len(value) > VALUE_MAX:
            raise ValueError("%r: names and values hold 1 to %d characters" % (name, VALUE_MAX))
        if value:
            settings[name] = value
        else:
            settings.pop(name, None)
    gen = 4 if gen is None or gen >= 65278 else gen + 1
    if 4 + sum(6 + len(n) + len(v) for n, v in settings.items()) + 4 > IMAGE_SIZE:
        raise ValueError("the settings do not fit the store's %d bytes" % IMAGE_SIZE)
    seed(root, settings, gen)
    return settings


def main(argv):
    if len(argv) < 2 or argv[1].startswith("-"):
        sys.stderr.write("usage: %s BOARD_ROOT [NAME=VALUE ...]\n" % argv[0])
        return 2
    root, pairs = argv[1], argv[2:]
    try:
        changes = dict(p.split("=", 1) for p in pairs)
    except ValueError:
        sys.stderr.write("settings are given as NAME=VALUE\n")
        return 2
    try:
        settings = update(root, changes) if changes else (load(root) or {})
    except ValueError as e:
        sys.stderr.write("%s\n" % e)
        return 1
    for name, value in settings.items():
        print("%s=%s" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
