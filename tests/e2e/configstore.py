"""The board's configuration store as files: "/home/config1" and "/home/config2", two
8192-byte images (CRC-16 of bytes 2 on, generation, name/value records), written and
read here from the image's own rules so tests can seed and inspect settings."""
import os
import struct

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


def load(root):
    """The settings the board would load: the newer valid image's."""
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
    return best[1] if best else None


def newer(a, b):
    """Generation order with the wrap from 65278 to 4."""
    if a == 4 and b == 65278:
        return True
    if a == 65278 and b == 4:
        return False
    return a > b
