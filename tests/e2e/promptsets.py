"""Prompt sets in a board root, made for tests: "mnt/nand1/ppt/<set>/prompt.ver" with
the nation code of the language wanted and "<n>.ppt" files of generated mu-law audio.

Each prompt file is a whole number of 20 ms frames (160 bytes). The first frame of
prompt n opens with START, the others with CONTINUED; the rest of every frame encodes
n in byte pairs (0xA0 | high nibble, 0xB0 | low nibble), so no byte is 0xFF (the
playback's silence) and the RTP a playback sends reads back as the prompts played,
repeats included:

    make_set(board.root, 2, "KR")                 # every prompt 1..255, Korean
    make_set(board.root, 3, "SP", prompts=[5])    # only prompt 5: the rest are missing
    played(b"".join(rtp payloads))                # -> [5, ...]

The board reads the versions at start and before each status or version report, so a
test writes its sets before it starts the board (or before the report it looks at).
Run as a program: promptsets.py ROOT SET NATION [PROMPT ...].
"""
import os
import sys

FRAME = 160
START, CONTINUED = 0xC1, 0xC0

# Nation codes of the languages the announcements tell apart, with the language index
# the board gives them.
LANGUAGE = {"QX": 1, "DM": 19, "IT": 43, "KR": 47, "NW": 60, "SP": 76, "SW": 79,
            "TK": 83, "CS": 89, "PN": 48}


def prompt_audio(n, frames=2):
    """The mu-law bytes of prompt `n` (1..255): `frames` frames of 160 bytes."""
    assert 1 <= n <= 255 and frames >= 1
    pair = bytes([0xA0 | (n >> 4), 0xB0 | (n & 15)])
    body = pair * ((FRAME - 2) // 2)
    out = b""
    for k in range(frames):
        out += bytes([START if k == 0 else CONTINUED]) + body + bytes([CONTINUED])
    return out


def played(audio):
    """The prompt numbers whose first frames `audio` (the payloads a playback sent,
    joined) holds, in order; silence and other frames are stepped over."""
    out = []
    for i in range(0, len(audio) - FRAME + 1, FRAME):
        f = audio[i:i + FRAME]
        if f[0] == START and f[1] >> 4 == 0xA and f[2] >> 4 == 0xB:
            out.append(((f[1] & 15) << 4) | (f[2] & 15))
    return out


def version_text(nation):
    """A 10-character version file text for `nation`."""
    return (nation + "PPT1.2.34")[:10]


def version_code(text):
    """The version code the board makes of a version file's text: its first ten
    characters (blanks past a shorter file's end) with the sixth one "-"."""
    code = list((text + " " * 10)[:10])
    code[5] = "-"
    return "".join(code)


def set_dir(root, set_):
    return os.path.join(root, "mnt", "nand1", "ppt", str(set_))


def make_set(root, set_, nation=None, prompts=range(1, 256), frames=2, version=None):
    """Prompt set `set_` (1..3) under board root `root`: its version file (the text
    `version`, or one for `nation`; none when both are None) and the prompts listed.
    Returns the set's directory."""
    d = set_dir(root, set_)
    os.makedirs(d, exist_ok=True)
    text = version if version is not None else (version_text(nation) if nation else None)
    if text is not None:
        with open(os.path.join(d, "prompt.ver"), "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
    for n in prompts:
        with open(os.path.join(d, "%d.ppt" % n), "wb") as f:
            f.write(prompt_audio(n, frames))
    return d


def remove_prompts(root, set_, prompts):
    for n in prompts:
        try:
            os.remove(os.path.join(set_dir(root, set_), "%d.ppt" % n))
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: promptsets.py ROOT SET NATION [PROMPT ...]")
    numbers = [int(a) for a in sys.argv[4:]] or range(1, 256)
    print(make_set(sys.argv[1], int(sys.argv[2]), sys.argv[3], prompts=numbers))
