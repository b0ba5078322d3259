#!/usr/bin/env python3
"""Checks the generated icon files: formats, sizes, and that they are current.

Usage: tests/icons/check_icons.py [NATIVE_DIR]   (defaults to the repo's native/)

Prints one line per check and a final "N passed, M failed"; exits 1 on any
failure. The last checks re-run scripts/make-icons into a temporary directory
and compare the output byte for byte, so stale committed icons are caught.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PNG_SIG = b"\x89PNG\r\n\x1a\n"
FILES = ["icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
         "icons/icon.icns", "icons/icon.ico", "app_icon_png.inc", "window_icon_rgba.inc"]

# Pixel size implied by each PNG-carrying icns type we expect to see.
ICNS_TYPES = {b"icp4": 16, b"icp5": 32, b"icp6": 64, b"ic07": 128, b"ic08": 256,
              b"ic09": 512, b"ic10": 1024, b"ic11": 32, b"ic12": 64, b"ic13": 256,
              b"ic14": 512}
ICO_SIZES = [16, 32, 48, 256]


class Bad(Exception):
    pass


def expect(cond, msg):
    if not cond:
        raise Bad(msg)


def unfilter(raw, width, height, bpp=4):
    """Undoes PNG row filters; returns a list of rows of raw pixel bytes."""
    stride = width * bpp
    expect(len(raw) == height * (stride + 1),
           "image data is %d bytes, want %d" % (len(raw), height * (stride + 1)))
    rows, prev = [], bytearray(stride)
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        expect(ftype <= 4, "row %d has filter type %d" % (y, ftype))
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return rows


def parse_png(data, size, decode=True):
    """Validates an 8-bit RGBA PNG of size x size; returns its pixel rows."""
    expect(data[:8] == PNG_SIG, "missing PNG signature")
    pos, chunks = 8, []
    while pos < len(data):
        expect(pos + 12 <= len(data), "truncated chunk header at %d" % pos)
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        expect(len(body) == n and pos + 12 + n <= len(data), "chunk %r overruns file" % kind)
        (crc,) = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
        expect(crc == zlib.crc32(kind + body), "bad CRC on chunk %r" % kind)
        chunks.append((kind, body))
        pos += 12 + n
    expect(chunks and chunks[0][0] == b"IHDR" and len(chunks[0][1]) == 13, "IHDR is not first")
    expect(chunks[-1] == (b"IEND", b""), "IEND is not last")
    w, h, depth, ctype, comp, filt, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    expect((w, h) == (size, size), "IHDR says %dx%d, want %dx%d" % (w, h, size, size))
    expect((depth, ctype) == (8, 6), "bit depth %d colour type %d, want 8-bit RGBA" % (depth, ctype))
    expect((comp, filt, interlace) == (0, 0, 0), "unexpected compression/filter/interlace")
    idat = b"".join(body for kind, body in chunks if kind == b"IDAT")
    expect(idat, "no IDAT chunk")
    try:
        raw = zlib.decompress(idat)
    except zlib.error as e:
        raise Bad("IDAT does not inflate: %s" % e)
    return unfilter(raw, w, h) if decode else raw


def check_artwork(rows, size):
    """The mark is a shape on a transparent canvas with antialiased edges."""
    alpha = [row[x * 4 + 3] for row in rows for x in range(size)]
    expect(rows[0][3] == 0 and rows[-1][-1] == 0, "corners are not transparent")
    mid = rows[size // 2][(size // 2) * 4 + 3]
    expect(mid == 255, "centre pixel alpha is %d, want 255" % mid)
    edge = sum(1 for a in alpha if 0 < a < 255)
    expect(edge >= size, "only %d partially covered pixels; edges are not antialiased" % edge)
    opaque = sum(1 for a in alpha if a == 255) / (size * size)
    expect(0.3 < opaque < 0.8, "shape covers %.0f%% of the canvas" % (100 * opaque))


def check_png_file(path, size):
    with open(path, "rb") as f:
        rows = parse_png(f.read(), size)
    check_artwork(rows, size)


def check_icns(path):
    with open(path, "rb") as f:
        data = f.read()
    expect(data[:4] == b"icns", "magic is %r, want b'icns'" % data[:4])
    (total,) = struct.unpack(">I", data[4:8])
    expect(total == len(data), "declared length %d, file is %d bytes" % (total, len(data)))
    pos, seen = 8, []
    while pos < len(data):
        expect(pos + 8 <= len(data), "truncated entry header at %d" % pos)
        kind = data[pos:pos + 4]
        (n,) = struct.unpack(">I", data[pos + 4:pos + 8])
        expect(n >= 8 and pos + n <= len(data), "entry %r length %d runs past the end" % (kind, n))
        expect(kind in ICNS_TYPES, "unexpected entry type %r" % kind)
        try:
            parse_png(data[pos + 8:pos + n], ICNS_TYPES[kind], decode=False)
        except Bad as e:
            raise Bad("%s: %s" % (kind.decode(), e))
        seen.append(kind)
        pos += n
    expect(pos == len(data), "entries end at %d, file is %d bytes" % (pos, len(data)))
    for need in (b"ic07", b"ic08", b"ic09"):
        expect(need in seen, "no %r entry" % need)
    expect(b"icp5" in seen or b"ic11" in seen, "no 32x32 entry")


def check_ico(path):
    with open(path, "rb") as f:
        data = f.read()
    expect(len(data) >= 6, "file too short")
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    expect((reserved, kind) == (0, 1), "ICONDIR reserved=%d type=%d" % (reserved, kind))
    expect(count == len(ICO_SIZES), "%d images, want %d" % (count, len(ICO_SIZES)))
    expect(len(data) >= 6 + 16 * count, "directory runs past the end")
    sizes, spans = [], []
    for i in range(count):
        w, h, colors, res, planes, bpp, n, off = struct.unpack(
            "<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        w, h = w or 256, h or 256
        expect(w == h, "image %d is %dx%d" % (i, w, h))
        expect(off >= 6 + 16 * count and off + n <= len(data),
               "image %d bytes %d..%d outside file" % (i, off, off + n))
        try:
            parse_png(data[off:off + n], w, decode=False)
        except Bad as e:
            raise Bad("image %d (%dpx): %s" % (i, w, e))
        sizes.append(w)
        spans.append((off, off + n))
    spans.sort()
    for (_, end), (start, _) in zip(spans, spans[1:]):
        expect(end <= start, "image data overlaps")
    expect(sorted(sizes) == ICO_SIZES, "sizes %s, want %s" % (sorted(sizes), ICO_SIZES))


def inc_bytes(path):
    with open(path) as f:
        lines = f.read().splitlines()
    expect(lines and lines[0].startswith("//"), "first line is not a comment")
    body = "\n".join(lines[1:])
    expect(re.fullmatch(r"(\s*0x[0-9a-f]{2}\s*,)*\s*0x[0-9a-f]{2}\s*", body),
           "body is not a comma-separated list of hex bytes")
    for n, line in enumerate(lines[1:-1], 2):
        expect(len(re.findall(r"0x", line)) == 16, "line %d does not hold 16 bytes" % n)
    return bytes(int(t, 16) for t in re.findall(r"0x([0-9a-f]{2})", body))


def check_inc(path):
    data = inc_bytes(path)
    expect(len(data) == 129, "embedded PNG is %d bytes, want 129" % len(data))
    raw = parse_png(data, 32, decode=False)
    expect(len(raw) == 32 * (1 + 32 * 4), "inflates to %d bytes, want %d" % (len(raw), 32 * 129))
    unfilter(raw, 32, 32)


def check_window_icon(path, png_path):
    pixels = inc_bytes(path)
    expect(len(pixels) == 32 * 32 * 4, "holds %d bytes, want 4096" % len(pixels))
    expect(any(pixels[3::4]), "every pixel is transparent")
    with open(png_path, "rb") as f:
        rows = unfilter(parse_png(f.read(), 32, decode=False), 32, 32)
    expect(b"".join(rows) == pixels, "differs from icons/32x32.png")


def check_reproducible(native, fresh, name):
    with open(os.path.join(fresh, name), "rb") as f:
        want = f.read()
    with open(os.path.join(native, name), "rb") as f:
        have = f.read()
    expect(have == want, "differs from a fresh scripts/make-icons run (%d vs %d bytes)"
           % (len(have), len(want)))


def main(argv):
    native = argv[1] if len(argv) > 1 else os.path.join(ROOT, "native")
    checks = [
        ("32x32.png is a 32x32 RGBA PNG of the mark",
         lambda: check_png_file(os.path.join(native, "icons/32x32.png"), 32)),
        ("128x128.png is a 128x128 RGBA PNG of the mark",
         lambda: check_png_file(os.path.join(native, "icons/128x128.png"), 128)),
        ("128x128@2x.png is a 256x256 RGBA PNG of the mark",
         lambda: check_png_file(os.path.join(native, "icons/128x128@2x.png"), 256)),
        ("icon.icns is well formed with PNG entries of the right sizes",
         lambda: check_icns(os.path.join(native, "icons/icon.icns"))),
        ("icon.ico is well formed with 16/32/48/256 PNG images",
         lambda: check_ico(os.path.join(native, "icons/icon.ico"))),
        ("app_icon_png.inc holds a 129-byte 32x32 RGBA PNG",
         lambda: check_inc(os.path.join(native, "app_icon_png.inc"))),
        ("window_icon_rgba.inc holds the mark's 32x32 RGBA pixels, as in 32x32.png",
         lambda: check_window_icon(os.path.join(native, "window_icon_rgba.inc"),
                                   os.path.join(native, "icons/32x32.png"))),
    ]
    passed = failed = 0

    def run(name, fn):
        nonlocal passed, failed
        try:
            fn()
        except (Bad, OSError) as e:
            failed += 1
            print("FAIL %s: %s" % (name, e))
        else:
            passed += 1
            print("ok   %s" % name)

    for name, fn in checks:
        run(name, fn)

    with tempfile.TemporaryDirectory() as fresh:
        script = os.path.join(ROOT, "scripts", "make-icons")
        proc = subprocess.run([sys.executable, script, fresh], capture_output=True, text=True)
        run("scripts/make-icons runs cleanly",
            lambda: expect(proc.returncode == 0, "exit %d: %s" % (proc.returncode, proc.stderr.strip())))
        for name in FILES:
            run("%s matches a fresh build" % name,
                lambda name=name: check_reproducible(native, fresh, name))

    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
