#!/usr/bin/env python3
"""End-to-end compaction of one corpus file, checked by the independent readers.

Usage: compact_e2e.py --compact JET_COMPACT --shared SHARED_DIR FILE.mdb

1. Compacts FILE into a new file with the stand-alone driver.
2. The source is byte-for-byte unchanged (SHA-256 before and after).
3. The result is not larger than the source.
4. ../oracle/mdb-same SOURCE RESULT: equal with both readers (mdbtools 1.0
   and mdb-reader 3.2).
5. `mdbcare check RESULT` is clean (exit 0) when --mdbcare is given.
6. Compacting the result again gives a byte-identical file (dense: nothing
   left to gain, and the layout is deterministic).

A compressed workload (FILE.mdb.zst, the large file in ../perf) is unpacked
into the scratch folder first; for it the oracle comparison is left out
(--no-oracle: both readers need most of a minute on it) and the other
checks stay, the verifier's included (it runs inside every compaction).

A file with a database password is refused by the driver (it gives none):
the test checks the refusal ("Not a valid password."), that no destination
is left, and that the source is unchanged.

Known limit of an oracle, not of the result: mdbtools 1.0 mis-reads the
index definitions of the testIndexProperties files (see the oracle README);
its warnings quote bytes that are page numbers in our files and so change
with any rewrite. For those files mdb-reader must say equal, and mdbtools
must say equal on the rows of every table (--system none is not enough, as
the notes belong to user tables, so rows are checked with mdb-canon
without the table header lines).
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

MDBTOOLS_INDEX_MISREAD = {"jackcess-testIndexPropertiesV2000.mdb"}

# ACE (.accdb) files. mdb-same compares user tables (--system none): the ids
# in MSysComplexColumns follow the tables to their new pages, which mdb-canon
# does not make symbolic; the system tables are compared apart, with those
# ids named here (system_rows).
#
# Neither reader knows that a calculated text column of length 0 holds long
# values: both show the long-value field header (with its page) as text.
# Those columns are left out of the comparison; our own reader checks them
# (mdbcare check, and the compaction's read-back comparison).
ACE_LONG_CALCULATED = {"jackcess-calcFieldTestV2010.accdb": ("Table1", 9)}  # AllNames
# Files the verifier finds error-level findings in, which compaction refuses
# ("needs repair") until they are understood.
ACE_NEEDS_REPAIR = {"real-ab8a7ac5-moviedatabase.accdb"}
# The columns of MSysComplexColumns that hold table ids.
ACE_COMPLEX_IDS = ("ComplexTypeObjectID", "FlatTableID", "ConceptualTableID")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def rows_only(canon_output):
    return sorted(l for l in canon_output.splitlines() if l.startswith('{"t":'))


def check_and_recompact(compact, mdbcare, out, again):
    """`mdbcare check OUT` is clean (when mdbcare is given), and compacting OUT
    again gives a byte-identical file; returns the failures."""
    failures = []
    if mdbcare:
        rc, text = run([mdbcare, "check", out])
        if rc != 0:
            failures.append("mdbcare check of the result: exit %d: %s" % (rc, text[-2000:]))
    rc, text = run([compact, out, again])
    if rc != 0:
        failures.append("second compaction failed: " + text)
    elif sha256(out) != sha256(again):
        failures.append("a second compaction changed the file (%d -> %d bytes)" %
                        (os.path.getsize(out), os.path.getsize(again)))
    return failures


def report(failures):
    """Prints the failures; the exit status."""
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


def rows_without(canon_output, table, column):
    out = []
    for line in canon_output.splitlines():
        if not line.startswith('{"t":'):
            continue
        row = json.loads(line)
        if row["t"] == table:
            del row["r"][column]
        out.append(json.dumps(row, sort_keys=True))
    return sorted(out)


def system_rows(canon, path, reader):
    """The rows of the system tables as `reader` shows them, sorted, with
    object ids symbolic: mdb-canon names the ids of the catalog, MSysACEs
    and the navigation pane; the ids MSysComplexColumns holds are named
    here by the table they are the id of (from the raw catalog). An id that
    names nothing stays a number, so one that comes to name a table after
    the copy shows as a difference. None when the reader cannot read it."""
    dumps = {}
    for mode in ("raw", "symbolic"):
        rc, text = run(["bash", canon, path, "--reader", reader, "--system", mode])
        if rc != 0:
            return None
        dumps[mode] = [json.loads(l) for l in text.splitlines()[2:] if l.startswith("{")]
    columns = {d["table"]: [c["name"] for c in d.get("columns") or []] for d in dumps["raw"] if "table" in d}
    cat = columns.get("MSysObjects", [])
    tables = {}
    for d in dumps["raw"]:
        if d.get("t") == "MSysObjects" and str(d["r"][cat.index("Type")]) == "1":
            tables[str(d["r"][cat.index("Id")])] = "@table " + d["r"][cat.index("Name")]
    complex_ids = [i for i, c in enumerate(columns.get("MSysComplexColumns", [])) if c in ACE_COMPLEX_IDS]
    rows = []
    for d in dumps["symbolic"]:
        if "t" not in d or not d["t"].startswith("MSys"):
            continue
        r = d["r"]
        if d["t"] == "MSysComplexColumns":
            r = [tables.get(str(v), v) if i in complex_ids else v for i, v in enumerate(r)]
        rows.append(json.dumps({"t": d["t"], "r": r}, sort_keys=True))
    return sorted(rows)


def compare_ace_system(canon, src, out, failures):
    """Both readers see the same system rows in SRC and OUT (system_rows)."""
    for reader in ("mdbtools", "mdb-reader"):
        a, b = system_rows(canon, src, reader), system_rows(canon, out, reader)
        if a is None or b is None:
            failures.append(reader + " cannot read the system tables of %s" % ("the source" if a is None else "the result"))
        elif a != b:
            only_a = sorted(set(a) - set(b))
            only_b = sorted(set(b) - set(a))
            failures.append("%s reads other system rows: before %s, after %s" %
                            (reader, only_a[:3], only_b[:3]))


def compare_ace(same, canon, name, src, out, failures):
    """Returns the text of the comparison; adds failures."""
    compare_ace_system(canon, src, out, failures)
    if name in ACE_LONG_CALCULATED:
        table, column = ACE_LONG_CALCULATED[name]
        for reader in ("mdbtools", "mdb-reader"):
            ra, ta = run(["bash", canon, src, "--reader", reader, "--system", "none"])
            rb, tb = run(["bash", canon, out, "--reader", reader, "--system", "none"])
            if ra != 0 or rb != 0 or rows_without(ta, table, column) != rows_without(tb, table, column):
                failures.append(reader + " reads different rows")
        return "compared rows without %s column %d" % (table, column)
    rc, text = run(["bash", same, src, out, "--system", "none"])
    if rc != 0:
        failures.append("mdb-same exit code %d" % rc)
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--compact", required=True)
    ap.add_argument("--shared", required=True)
    ap.add_argument("--mdbcare")
    ap.add_argument("--no-oracle", action="store_true")
    ap.add_argument("file")
    a = ap.parse_args()
    src = a.file
    name = os.path.basename(src)
    same = os.path.join(a.shared, "oracle", "mdb-same")
    canon = os.path.join(a.shared, "oracle", "mdb-canon")
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        if src.endswith(".zst"):
            unpacked = os.path.join(tmp, name[:-4])
            subprocess.run(["zstd", "-q", "-d", src, "-o", unpacked], check=True)
            src, name = unpacked, name[:-4]
        before = sha256(src)
        ace = name.endswith(".accdb")
        ext = ".accdb" if ace else ".mdb"
        out = os.path.join(tmp, "compacted" + ext)
        again = os.path.join(tmp, "again" + ext)
        rc, text = run([a.compact, src, out])
        if ace and ("-encrypted" in name or name in ACE_NEEDS_REPAIR):
            expect = "; not supported." if "-encrypted" in name else "needs repair"
            if rc == 0 or expect not in text:
                failures.append("the file was not refused with '%s': %s" % (expect, text))
            if os.path.exists(out):
                failures.append("a destination was left behind")
        elif "with-password" in name:
            if rc == 0 or "Not a valid password." not in text:
                failures.append("a database with a password was not refused: " + text)
            if os.path.exists(out):
                failures.append("a destination was left behind")
        elif rc != 0:
            failures.append("compaction failed: " + text)
        else:
            print(text.strip())
            s0, s1 = os.path.getsize(src), os.path.getsize(out)
            print(f"size {s0} -> {s1}")
            if s1 > s0:
                failures.append(f"the result ({s1} bytes) is larger than the source ({s0})")
            if ace:
                rc, text = 0, compare_ace(same, canon, name, src, out, failures)
            else:
                rc, text = (0, "oracle comparison left out") if a.no_oracle else run(["bash", same, src, out])
            print(text.strip())
            if rc != 0:
                if name in MDBTOOLS_INDEX_MISREAD and rc == 1:
                    print("note: mdbtools mis-reads this file's index definitions; checking mdb-reader "
                          "in full and the mdbtools rows")
                    rc2, text2 = run(["bash", same, src, out, "--reader", "mdb-reader"])
                    if rc2 != 0:
                        failures.append("mdb-reader: " + text2)
                    ra, ta = run(["bash", canon, src, "--reader", "mdbtools"])
                    rb, tb = run(["bash", canon, out, "--reader", "mdbtools"])
                    if ra != 0 or rb != 0 or rows_only(ta) != rows_only(tb):
                        failures.append("mdbtools reads different rows")
                else:
                    failures.append("mdb-same exit code %d" % rc)
            failures += check_and_recompact(a.compact, a.mdbcare, out, again)
        if sha256(src) != before:
            failures.append("THE SOURCE WAS MODIFIED")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
