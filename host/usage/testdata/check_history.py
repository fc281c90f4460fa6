#!/usr/bin/env python3
"""Reads a usage-history file and checks its layout, written apart from the
agent's own code: the magic line, the format and the counts, the three tier
headers and bodies, the tracked interfaces and devices, the exact length and
the CRC-32 at the end. Prints a JSON summary on success; exits 1 with the
first fault otherwise."""
import json
import math
import struct
import sys
import zlib

MAGIC = b"Quorvane usage history\n"
TIERS = [(10_000, 360, 0), (60_000, 1440, 1), (900_000, 2880, 1)]
HOST, IFW, DEVW = 18, 8, 4


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def main(path):
    data = open(path, "rb").read()
    if len(data) < 31 or not data.startswith(MAGIC):
        fail("no magic line")
    (stored,) = struct.unpack_from("<I", data, len(data) - 4)
    if zlib.crc32(data[:-4]) & 0xFFFFFFFF != stored:
        fail("checksum does not match")
    off = len(MAGIC)
    version, host, ifw, devw, ntiers = struct.unpack_from("<IHHHH", data, off)
    off += 12
    if (version, host, ifw, devw, ntiers) != (1, HOST, IFW, DEVW, 3):
        fail("unexpected format or counts")
    rows = []
    for step, points, keeps in TIERS:
        s, p, k, r = struct.unpack_from("<qIBI", data, off)
        off += 17
        if (s, p, k) != (step, points, keeps) or r > points:
            fail("unexpected tier header")
        rows.append(r)
    summary = {"size": len(data), "rows": rows, "missing_host": 0, "instances": []}
    for (step, points, keeps), r in zip(TIERS, rows):
        times = struct.unpack_from("<%dq" % r, data, off)
        off += 8 * r
        if any(b <= a for a, b in zip(times, times[1:])) or any(t < 0 for t in times):
            fail("times out of order")
        values = struct.unpack_from("<%dQ" % (r * HOST * (2 if keeps else 1)), data, off)
        off += 8 * len(values)
        # The missing-value marker is a quiet NaN with payload 1.
        summary["missing_host"] += sum(1 for v in values if v == 0x7FF8000000000001)
    (count,) = struct.unpack_from("<I", data, off)
    off += 4
    if count > 66:
        fail("too many instances")
    seen = set()
    for _ in range(count):
        kind, n = struct.unpack_from("<BB", data, off)
        off += 2
        name = data[off : off + n].decode("utf-8", "replace")
        off += n
        (last,) = struct.unpack_from("<q", data, off)
        off += 8
        if kind not in (1, 2) or n > 64 or (kind, name) in seen:
            fail("bad instance")
        seen.add((kind, name))
        width = IFW if kind == 1 else DEVW
        vals = struct.unpack_from("<%df" % (sum(rows) * width), data, off)
        off += 4 * len(vals)
        summary["instances"].append(
            {"kind": kind, "name": name, "last_seen": last, "missing": sum(1 for v in vals if math.isnan(v))}
        )
    if off != len(data) - 4:
        fail("length does not match the header: %d bytes read of %d" % (off, len(data) - 4))
    print(json.dumps(summary))


if __name__ == "__main__":
    main(sys.argv[1])
