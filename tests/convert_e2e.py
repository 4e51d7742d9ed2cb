#!/usr/bin/env python3
"""End-to-end conversion of one Jet 3 corpus file into the 2000 format (Jet 4).

Usage: convert_e2e.py --compact JET_COMPACT --mdbcare MDBCARE --shared SHARED_DIR FILE.mdb

1. Converts FILE with `jet_compact --to-format 2000` into a new file.
2. The source is byte-for-byte unchanged (SHA-256 before and after).
3. Both independent readers (mdbtools 1.0 and mdb-reader 3.2, through
   ../oracle/mdb-canon) read the same tables, columns and rows in the
   source and the result, once the differences the conversion makes by
   design are mapped (below); every other difference fails.
4. `mdbcare check RESULT` is clean (exit 0): the verifier, which proves
   every index entry against the key its row encodes to.
5. A second, plain compaction of the result gives a byte-identical file.

What the comparison maps, and why:
- the database line: the format ("jet3" -> "jet4"); mdb-reader's creation
  date (Jet 3 keeps none; the result has the moment of the conversion) and
  its sort-order figure (mdb-reader reads it from bytes that are not the
  sort order in Jet 4 files: its value changes from file to file in
  Access-written ones too).
- mdb-reader's column sizes: Jet 4 gives text lengths in bytes (two a
  character), and the Jet 4 catalog's Binary columns are 510 bytes long.
- MSysQueries: the Jet 4 catalog adds LvExtra (Long) as its last column; it
  is NULL in every converted row.
- MSysObjects.LvProp: property blobs are rewritten from the Jet 3 form
  ("KKD", code-page text) to the Jet 4 one ("MR2", UTF-16). Both are parsed
  here (a parser of its own, not the engine's) and compared by content.
"""
import argparse
import json
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compact_e2e import check_and_recompact, report, run, sha256  # noqa: E402

READERS = ["mdbtools", "mdb-reader"]


def props_content(data):
    """The content of a property blob of either version, as comparable text."""
    sig = data[:4]
    if sig == b"KKD\0":
        text = lambda b: b.decode("cp1252", errors="replace")
    elif sig == b"MR2\0":
        text = lambda b: b.decode("utf-16-le", errors="replace")
    else:
        return ["unknown signature " + sig.hex()]
    out = []
    at = 4
    while at < len(data):
        length, kind = struct.unpack_from("<IH", data, at)
        body = data[at + 6:at + length]
        if kind == 0x80:
            p = 0
            while p < len(body):
                (n,) = struct.unpack_from("<H", body, p)
                out.append("name " + text(body[p + 2:p + 2 + n]))
                p += 2 + n
        else:
            block, n = struct.unpack_from("<IH", body, 0)
            out.append("chunk %d %s" % (kind, text(body[6:6 + n])))
            p = block
            while p < len(body):
                elen, ddl, vtype, index, vlen = struct.unpack_from("<HBBHH", body, p)
                value = body[p + 8:p + 8 + vlen]
                shown = text(value) if vtype in (10, 12) else value.hex()
                out.append("entry %d %d %d %s" % (ddl, vtype, index, shown))
                p += elen
        at += length
    return out


def canon(script, path, reader):
    rc, text = run(["bash", script, path, "--reader", reader, "--sorted", "--full-binary"])
    if rc != 0:
        raise RuntimeError("%s cannot read %s: %s" % (reader, path, text[-500:]))
    d = {"database": None, "tables": {}}
    cur = None
    for line in text.splitlines()[1:]:
        obj = json.loads(line)
        if "t" in obj:
            cur["rows"].append(obj["r"])
        elif "table" in obj:
            cur = {"head": obj, "rows": []}
            d["tables"][obj["table"]] = cur
        elif "database" in obj:
            d["database"] = obj["database"]
        else:
            d.setdefault("other", []).append(obj)
    return d


def normalise(d, reader, jet4, source_tables):
    db = dict(d["database"])
    db.pop("format", None)
    if reader == "mdb-reader":
        db.pop("creation_date", None)
        db.pop("sort_order", None)
    tables = {}
    for name, t in d["tables"].items():
        head = dict(t["head"])
        cols = [dict(c) for c in head["columns"]] if isinstance(head.get("columns"), list) else head.get("columns")
        rows = [list(r) for r in t["rows"]]
        if jet4 and name == "MSysQueries" and isinstance(cols, list) and cols and cols[-1]["name"] == "LvExtra" \
                and "LvExtra" not in source_tables.get(name, []):
            cols.pop()
            for r in rows:
                if r.pop() is not None:
                    raise RuntimeError("MSysQueries.LvExtra holds a value")
        if jet4 and reader == "mdb-reader" and isinstance(cols, list):
            for c in cols:
                if c.get("type") == "text" and isinstance(c.get("size"), int):
                    c["size"] //= 2
                if c.get("type") == "binary" and head.get("system") and c.get("size") == 510:
                    c["size"] = 255
        if name == "MSysObjects" and isinstance(cols, list):
            names = [c["name"] for c in cols]
            if "LvProp" in names:
                k = names.index("LvProp")
                for r in rows:
                    v = r[k]
                    if isinstance(v, dict) and "hex" in v:
                        r[k] = props_content(bytes.fromhex(v["hex"]))
        head["columns"] = cols
        head.pop("table", None)
        tables[name] = {"head": head, "rows": sorted(json.dumps(r, sort_keys=True) for r in rows)}
    return {"database": db, "other": d.get("other"), "tables": tables}


def compare(a, b):
    diffs = []
    if a["database"] != b["database"]:
        diffs.append("database: %s -> %s" % (a["database"], b["database"]))
    if a["other"] != b["other"]:
        diffs.append("notes: %s -> %s" % (a["other"], b["other"]))
    for name in sorted(set(a["tables"]) | set(b["tables"])):
        ta, tb = a["tables"].get(name), b["tables"].get(name)
        if ta is None or tb is None:
            diffs.append("table %s only in %s" % (name, "B" if ta is None else "A"))
            continue
        if ta["head"] != tb["head"]:
            diffs.append("table %s: %s -> %s" % (name, json.dumps(ta["head"])[:600], json.dumps(tb["head"])[:600]))
        if ta["rows"] != tb["rows"]:
            only_a = sorted(set(ta["rows"]) - set(tb["rows"]))
            only_b = sorted(set(tb["rows"]) - set(ta["rows"]))
            diffs.append("table %s: rows differ (%d -> %d); first only in A: %s; first only in B: %s" % (
                name, len(ta["rows"]), len(tb["rows"]), (only_a or ["-"])[0][:400], (only_b or ["-"])[0][:400]))
    return diffs


def converted_differences(script, src, out, verbose=False):
    """What either reader reads differently in SRC (Jet 3) and OUT (its
    conversion), the conversion's own differences mapped; empty when the
    two hold the same."""
    failures = []
    for reader in READERS:
        try:
            ca = canon(script, src, reader)
            source_cols = {n: [c["name"] for c in t["head"]["columns"]]
                           for n, t in ca["tables"].items() if isinstance(t["head"].get("columns"), list)}
            na = normalise(ca, reader, False, source_cols)
            nb = normalise(canon(script, out, reader), reader, True, source_cols)
        except RuntimeError as e:
            failures.append(str(e))
            continue
        diffs = compare(na, nb)
        if verbose:
            rows = sum(len(t["rows"]) for t in na["tables"].values())
            print("%s: %s (%d tables, %d rows)" % (reader, "same" if not diffs else "DIFFERENT", len(na["tables"]), rows))
        failures += ["%s: %s" % (reader, d) for d in diffs]
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--compact", required=True)
    ap.add_argument("--mdbcare", required=True)
    ap.add_argument("--shared", required=True)
    ap.add_argument("file")
    a = ap.parse_args()
    src = a.file
    script = os.path.join(a.shared, "oracle", "mdb-canon")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        before = sha256(src)
        out = os.path.join(tmp, "converted.mdb")
        again = os.path.join(tmp, "again.mdb")
        rc, text = run([a.compact, "--to-format", "2000", src, out])
        print(text.strip())
        if rc != 0:
            failures.append("conversion failed: " + text)
        else:
            failures += converted_differences(script, src, out, verbose=True)
            failures += check_and_recompact(a.compact, a.mdbcare, out, again)
        if sha256(src) != before:
            failures.append("THE SOURCE WAS MODIFIED")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
