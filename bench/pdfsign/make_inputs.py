#!/usr/bin/env python3
"""make_inputs.py OUTDIR [MiB]: writes big-classic.pdf (classic xref table)
and big-xrefstream.pdf (object streams and an xref stream, by qpdf) of about
MiB mebibytes (default 50): pages each holding one large incompressible RGB
image, the way scanned documents are built. The files stay 64 KiB under the
mark, so that a /sign-pdf form carrying a 50 MiB one fits the helper's body
limit of exactly 50 MiB."""
import os
import subprocess
import sys

out_dir = sys.argv[1]
target = (int(sys.argv[2]) if len(sys.argv) > 2 else 50) * 1024 * 1024 - 64 * 1024
os.makedirs(out_dir, exist_ok=True)

width, height = 1240, 1754  # A4 at 150 dpi
image_bytes = width * height * 3
pages = max(1, target // image_bytes)
extra = target - pages * image_bytes  # the last page's image is taller

objects = []  # bodies, numbered from 1


def add(body):
    objects.append(body)
    return len(objects)


catalog = add(None)
pages_obj = add(None)
kids = []
for i in range(pages):
    h = height + (extra // (width * 3) if i == pages - 1 else 0)
    data = os.urandom(width * h * 3)
    img = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
              b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (width, h, len(data)) + data + b"\nendstream")
    content = b"q 595 0 0 842 0 0 cm /Im0 Do Q BT /F1 18 Tf 40 800 Td (Page %d) Tj ET" % (i + 1)
    cont = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                    b"/Resources << /XObject << /Im0 %d 0 R >> /Font << /F1 << /Type /Font /Subtype /Type1 "
                    b"/BaseFont /Helvetica >> >> >> >>" % (pages_obj, cont, img)))
objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % pages_obj
objects[pages_obj - 1] = (b"<< /Type /Pages /Count %d /Kids [" % pages +
                          b" ".join(b"%d 0 R" % k for k in kids) + b"] >>")

classic = os.path.join(out_dir, "big-classic.pdf")
with open(classic, "wb") as f:
    f.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(f.tell())
        f.write(b"%d 0 obj\n" % n + body + b"\nendobj\n")
    xref = f.tell()
    f.write(b"xref\n0 %d\n0000000000 65535 f\r\n" % (len(objects) + 1))
    for o in offsets:
        f.write(b"%010d 00000 n\r\n" % o)
    f.write(b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, xref))

stream = os.path.join(out_dir, "big-xrefstream.pdf")
subprocess.run(["qpdf", "--object-streams=generate", "--stream-data=preserve", classic, stream], check=True)
for p in (classic, stream):
    print("%s %.1f MiB" % (p, os.path.getsize(p) / 1048576))

# many-objects.pdf: about 45 MiB made of 10^6 small objects besides one
# page (each with its own cross-reference entry), for the row of concurrent
# uploads: what costs memory here is the number of objects, not their bytes.
many = os.path.join(out_dir, "many-objects.pdf")
count = 1000000
with open(many, "wb") as f:
    f.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    first_small = 5
    bodies = [b"<< /Type /Catalog /Pages 2 0 R >>",
              b"<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
              b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
              b"null"]
    for n, body in enumerate(bodies, 1):
        offsets.append(f.tell())
        f.write(b"%d 0 obj\n" % n + body + b"\nendobj\n")
    chunk = []
    pos = f.tell()
    for n in range(first_small, first_small + count):
        obj = b"%d 0 obj\n<</V %d>>\nendobj\n" % (n, n % 10)
        offsets.append(pos)
        pos += len(obj)
        chunk.append(obj)
        if len(chunk) == 10000:
            f.write(b"".join(chunk))
            chunk = []
    f.write(b"".join(chunk))
    xref = f.tell()
    f.write(b"xref\n0 %d\n0000000000 65535 f\r\n" % (len(offsets) + 1))
    f.write(b"".join(b"%010d 00000 n\r\n" % o for o in offsets))
    f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(offsets) + 1, xref))
