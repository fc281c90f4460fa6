#!/usr/bin/env python3
"""Checks an audit trail on its own, with nothing but the trail's line form.

Every line must name its predecessor's entryHash as prevEntryHash (none on
the first line), and its entryHash must be the SHA-256 of the predecessor's
entryHash text followed by the line's own JSON without the entryHash member,
re-encoded in the trail's byte form. The key file must be 32 bytes. Given the
raw argument bytes of the calls (--args, lines of "<entry id> <hex>"), every
argsDigest is recomputed as HMAC-SHA256 under the key.

Usage: audit_verify.py TRAIL [--key KEYFILE] [--args ARGSFILE]
Exit status 0 when the whole trail verifies, 1 otherwise (each fault is
printed with its line number), 2 for bad usage.
"""

import argparse
import decimal
import hashlib
import hmac
import json
import sys

# The members of a line, in the order the trail writes them.
ORDER = [
    "id", "tsEpochMs", "recordedEpochMs", "actor", "action", "target", "result",
    "before", "after", "prevEntryHash", "entryHash", "signatureKey",
    "retentionUntil", "legalHold", "why", "where",
]
REQUIRED = {"id", "tsEpochMs", "recordedEpochMs", "actor", "action", "target", "result", "legalHold"}

SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\b": "\\b", "\f": "\\f"}
HTML_ESCAPES = {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}


class Pairs(list):
    """A JSON object as the list of its members, in the order they came."""


def enc_string(s):
    out = ['"']
    for ch in s:
        if ch in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[ch])
        elif ch in HTML_ESCAPES:
            out.append(HTML_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def enc_float(f):
    """A 64-bit float the way the trail writes it: the shortest digits that
    read back to the same value, plain between 1e-6 and 1e21, else with an
    exponent of at least one digit after its sign (1e+21, 1e-7)."""
    if f != f or f in (float("inf"), float("-inf")):
        raise ValueError("not a finite number")
    d = decimal.Decimal(repr(f)).normalize()
    a = abs(f)
    if a != 0 and (a < 1e-6 or a >= 1e21):
        sign, digits, _ = d.as_tuple()
        exp = d.adjusted()
        mant = str(digits[0]) + ("." + "".join(map(str, digits[1:])) if len(digits) > 1 else "")
        e = ("-" if exp < 0 else "+") + ("%02d" % abs(exp))
        if e.startswith("-0"):
            e = "-" + e[2:]
        return ("-" if sign else "") + mant + "e" + e
    return format(d, "f")


def enc(v):
    if isinstance(v, Pairs):
        return "{" + ",".join(enc_string(k) + ":" + enc(x) for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + ",".join(enc(x) for x in v) + "]"
    if isinstance(v, str):
        return enc_string(v)
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "null"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return enc_float(v)
    raise ValueError("unexpected value %r" % (v,))


def parse_int(s):
    # Negative zero is a float the trail writes as -0.
    return -0.0 if s.startswith("-") and int(s) == 0 else int(s)


def decode(line):
    return json.loads(line, object_pairs_hook=Pairs, parse_int=parse_int, parse_float=float)


def member(pairs, name):
    for k, v in pairs:
        if k == name:
            return v
    return None


def load_args(path):
    args = {}
    with open(path, "r", encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            parts = line.split(" ")
            if len(parts) == 1:
                parts.append("")
            if len(parts) != 2:
                raise ValueError("%s:%d: want '<entry id> <hex>'" % (path, n))
            args[parts[0]] = bytes.fromhex(parts[1])
    return args


def verify(trail, key, args):
    faults = []
    prev = ""
    count = 0
    seen_args = set()
    with open(trail, "rb") as f:
        raw_lines = f.read().split(b"\n")
    for n, raw in enumerate(raw_lines, 1):
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        if not raw:
            continue
        count += 1
        try:
            entry = decode(raw.decode("utf-8"))
        except (ValueError, UnicodeDecodeError) as e:
            faults.append("line %d: not a JSON line: %s" % (n, e))
            prev = ""
            continue
        if not isinstance(entry, Pairs):
            faults.append("line %d: not a JSON object" % n)
            continue
        names = [k for k, _ in entry]
        if len(set(names)) != len(names):
            faults.append("line %d: a member is given twice" % n)
        unknown = [k for k in names if k not in ORDER]
        if unknown:
            faults.append("line %d: unknown members %s" % (n, unknown))
        elif names != sorted(names, key=ORDER.index):
            faults.append("line %d: members out of order: %s" % (n, names))
        missing = REQUIRED - set(names)
        if missing:
            faults.append("line %d: missing members %s" % (n, sorted(missing)))

        stored = member(entry, "entryHash")
        if not isinstance(stored, str) or len(stored) != 64:
            faults.append("line %d: no entryHash of 64 hex digits" % n)
            stored = ""
        if (member(entry, "prevEntryHash") or "") != prev:
            faults.append("line %d: prevEntryHash does not name the line before" % n)
        body = Pairs((k, v) for k, v in entry if k != "entryHash")
        try:
            text = enc(body)
        except ValueError as e:
            faults.append("line %d: cannot be encoded: %s" % (n, e))
            text = ""
        # entryHash is never the first member, so the line less that member
        # is the line less ',"entryHash":"<hash>"'.
        if text.encode("utf-8") != raw.replace((',"entryHash":"%s"' % stored).encode(), b""):
            faults.append("line %d: not in the trail's byte form" % n)
        got = hashlib.sha256((prev + text).encode("utf-8")).hexdigest()
        if got != stored:
            faults.append("line %d: entryHash %s does not match its content (%s)" % (n, stored, got))

        after = member(entry, "after")
        entry_id = member(entry, "id")
        digest = member(after, "argsDigest") if isinstance(after, Pairs) else None
        if args is not None:
            if entry_id in args:
                seen_args.add(entry_id)
                want = hmac.new(key, args[entry_id], hashlib.sha256).hexdigest()
                if digest != want:
                    faults.append("line %d: argsDigest %s is not the HMAC of the call's arguments" % (n, digest))
            elif digest is not None:
                faults.append("line %d: argsDigest without the call's arguments to check it" % n)
        prev = stored
    if args is not None:
        for entry_id in sorted(set(args) - seen_args):
            faults.append("entry %s: arguments given but no such line" % entry_id)
    return count, faults


def main(argv):
    p = argparse.ArgumentParser(description="Verify an audit trail's hash chain and argument digests.")
    p.add_argument("trail")
    p.add_argument("--key", help="the key file (default: TRAIL.key)")
    p.add_argument("--args", help="lines of '<entry id> <hex of the raw arguments>'")
    opts = p.parse_args(argv)

    key_path = opts.key or opts.trail + ".key"
    with open(key_path, "rb") as f:
        key = f.read()
    faults = []
    if len(key) != 32:
        faults.append("key file %s is %d bytes, not 32" % (key_path, len(key)))
    args = load_args(opts.args) if opts.args else None
    count, more = verify(opts.trail, key, args)
    faults += more
    for fault in faults:
        print("audit_verify: " + fault)
    if faults:
        return 1
    print("audit_verify: %d entries verified" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
