#!/usr/bin/env python3
"""Small file checks for the VNC demo, with nothing beyond the standard library.

  vnc_check.py png FILE RRGGBB[,RRGGBB...]   size and share of pixels in the given colours
  vnc_check.py fbs FILE                      summary of an FBS recording
  vnc_check.py capture HOST:DISPLAY FILE     gvnccapture, answering its password
                                             prompt with $VIEWER_PASSWORD

Prints one line; exits 1 when the file is not what it should be.
"""
import os
import pty
import signal
import struct
import sys
import zlib


def fail(text):
    print(text)
    sys.exit(1)


def png_pixels(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path}: not a PNG file")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace:
                fail(f"{path}: unexpected PNG layout (depth {depth}, colour type {ctype})")
            bpp = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def check_png(path, colours):
    want = [tuple(int(c[i:i + 2], 16) for i in (0, 2, 4)) for c in colours.split(",")]
    width, height, bpp, rows = png_pixels(path)
    hits = 0
    for line in rows:
        for x in range(0, width * bpp, bpp):
            px = line[x:x + 3]
            if any(sum(abs(px[k] - w[k]) for k in range(3)) < 60 for w in want):
                hits += 1
    share = 100 * hits // (width * height)
    print(f"{width}x{height} picture, {share}% of its pixels in the desktop's colours")
    sys.exit(0 if share >= 25 else 1)


def check_fbs(path):
    data = open(path, "rb").read()
    if not data:
        fail("empty: the proxy ended before it wrote anything")
    if data[:12] != b"FBS 001.000\n":
        fail(f"{path}: no FBS version text")
    pos, stream, blocks, last_ms = 12, b"", 0, 0
    while pos + 4 <= len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        stream += data[pos + 4:pos + 4 + n]
        pos += 4 + ((n + 3) & ~3)
        (last_ms,) = struct.unpack(">I", data[pos:pos + 4])
        pos += 4
        blocks += 1
    if stream[:12] != b"RFB 003.003\n" or len(stream) < 40:
        fail(f"{path}: {blocks} blocks, no RFB stream start")
    width, height = struct.unpack(">HH", stream[16:20])
    (name_len,) = struct.unpack(">I", stream[36:40])
    name = stream[40:40 + name_len].decode(errors="replace")
    print(f"{len(data)} bytes, {blocks} blocks over {last_ms} ms, "
          f"desktop {width}x{height} \"{name}\"")


def capture(address, path):
    # The capture tool reads its password only from a terminal, after its
    # prompt: give it one and answer once the prompt shows.
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("gvnccapture", ["gvnccapture", address, path])
    seen, answered = b"", False
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        if not answered and b"Password:" in seen:
            os.write(fd, os.environ.get("VIEWER_PASSWORD", "").encode() + b"\n")
            answered = True
    _, status = os.waitpid(pid, 0)
    text = seen.decode(errors="replace").replace("Password:", "").strip()
    if text:
        print(text)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    # Die of Ctrl-C like any other tool, so the calling script stops too.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    if len(sys.argv) >= 3 and sys.argv[1] == "png" and len(sys.argv) == 4:
        check_png(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "capture":
        capture(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "fbs":
        check_fbs(sys.argv[2])
    else:
        fail(__doc__)
