#!/bin/sh
# Regenerates the interoperability inputs of the codec tests with encoders
# that are independent of this library: the gzip tool and Python's zlib
# module. Run from this directory; the outputs are checked in.
set -e
python3 - <<'PY'
import random, zlib
rnd = random.Random(20261214)
parts = []
for i in range(600):
    parts.append(b"row%06d\tuser-%d\t%s\n" % (i, rnd.randrange(1000),
                 b"abcdefgh" * rnd.randrange(1, 6)))
    if i % 50 == 0:
        parts.append(bytes(rnd.randrange(256) for _ in range(200)))
plain = b"".join(parts)
open("interop_plain.bin", "wb").write(plain)
open("interop_plain.zlib9", "wb").write(zlib.compress(plain, 9))
open("interop_plain.zlib1", "wb").write(zlib.compress(plain, 1))
# One MiB of zeros: expands far more than four-fold.
open("interop_zeros.zlib", "wb").write(zlib.compress(b"\0" * (1 << 20), 6))
gz = zlib.compressobj(6, zlib.DEFLATED, 31)
open("interop_plain.py.gz", "wb").write(gz.compress(plain) + gz.flush())
PY
gzip -9 -n -c < interop_plain.bin > interop_plain.gzip9.gz
cp interop_plain.bin interop_named.bin
gzip -1 -f interop_named.bin   # keeps the file name in the member header
printf 'second member\n' | gzip -c > second.gz
cat interop_plain.gzip9.gz second.gz > interop_two_members.gz
rm second.gz
