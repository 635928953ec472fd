#!/usr/bin/env python3
"""make_xref_bomb.py OUT [ENTRIES]: a one-page PDF whose Flate-compressed
cross-reference stream declares ENTRIES entries (default 10^7), all but the
first few compressed into one object stream that holds one object: about
100 KiB on disk for 10^7 entries. The tests build the same file in C++
(tests/pdfsign/pdf_support.cpp, make_xref_bomb)."""
import struct
import sys
import zlib

out = sys.argv[1]
entries = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000_000
parts = [b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"]
offsets = {}


def obj(number, body):
    offsets[number] = sum(map(len, parts))
    parts.append(b"%d 0 obj\n" % number + body + b"\nendobj\n")


obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>")
obj(4, b"<< /Type /ObjStm /N 1 /First 4 /Length 8 >>\nstream\n5 0 null\nendstream")
xref_at = sum(map(len, parts))
offsets[6] = xref_at
packer = zlib.compressobj(9)
head = bytearray()
for i in range(min(entries, 7)):
    if i == 0:
        head += struct.pack(">BIH", 0, 0, 65535)
    elif i in offsets:
        head += struct.pack(">BIH", 1, offsets[i], 0)
    else:
        head += struct.pack(">BIH", 2, 4, 0)
packed = [packer.compress(bytes(head))]
rest = max(0, entries - 7)
block = struct.pack(">BIH", 2, 4, 0) * (1 << 17)
while rest > 0:
    n = min(rest, 1 << 17)
    packed.append(packer.compress(block[:7 * n]))
    rest -= n
packed.append(packer.flush())
data = b"".join(packed)
parts.append(b"6 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length %d >>\nstream\n"
             % (entries, len(data)) + data + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref_at)
with open(out, "wb") as f:
    f.write(b"".join(parts))
