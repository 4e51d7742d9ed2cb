#!/usr/bin/env python3
"""Compares what our reader reads from a database with what each independent
reader (the oracles: mdbtools and mdb-reader, through oracle/mdb-canon in SHARED_DIR)
reads from it, table by table and value by value.

usage: oracle_compare.py --dump JET_DUMP --shared SHARED_DIR FILE [FILE ...]

FILE is an .mdb or .accdb file. An .accdb whose name ends in
"-encrypted.accdb" uses Office encryption: it must be refused, with a
message naming the encryption.

For every file: our `dump --json --system` is read, then `mdb-canon --reader R
--system raw --full-binary` for R in mdbtools, mdb-reader. Every table either
oracle lists must be one of ours with the same column names; its rows must be
the same multiset (rows are compared as multisets: the readers return rows in
page order, and a moved row comes back where its data lies, not where its slot
is). Our values are rendered the way each oracle renders them; the only other
changes are the normalisations below, each for something the oracle cannot
express:

mdbtools
  N1  NULL and the empty string both print as null: our "" becomes null.
  N2  Text is cut at its first NUL character; memo values at 200,000 bytes.
  N3  Binary (not OLE) values are cut at their first zero byte, and one that
      starts with a zero byte prints as null.
  N4  Single prints with 8 and Double with 16 significant digits: our value is
      rounded the same way before comparing.
  N5  Dates print to the second; a date before day 0 (1899-12-30) or after
      day 1,000,000 (the year 4637) prints as "1900-01-00 00:00:00": such an
      oracle value matches any of our dates in that range. Day 0 itself and
      the times of day 0 print as they are (real-b2538288-test.mdb, Tabelle2:
      day 0 prints as "1899-12-30 00:00:00"; DateTestDatabase: days -363 and
      2958101 print as the placeholder).
  N6  Jet 3 bytes that code page 1252 leaves undefined print as "?" (ours
      U+FFFD).
  N7  GUIDs print without the hyphen between the fourth and fifth groups.
  N8  Columns of type 0x11 (MSysAccessObjects.Data), and of the types ACE
      files may hold beyond those mdbtools knows (0x46-0x48 in
      jackcess-unsupportedFieldsTestV2007.accdb), print empty (null).
  N9  Characters outside the Basic Multilingual Plane print as "??" (one "?"
      per UTF-16 code unit); not listed in the oracle README, seen on the
      generated files' memo values.
  N10 Index definitions are compared as mdb-schema's MySQL lines, which leave
      out foreign-key indexes. Where mdbtools lists an index without columns
      (it mis-reads some, README), it has also paired it with the wrong
      physical index, so such an index is compared by name only. The
      pairing is by number: mdbtools gives logical index k the columns and
      unique flag of real index k (none when there is no real index k),
      whatever real index the logical one names. Where the plain comparison
      fails, ours are paired the same way and compared again (ACE files
      Access saved: real-57a7e745-northwind-2007.accdb, Orders).
  N11 Both readers take the first (column count - variable count) fixed
      columns of a row, in column-number order and Boolean columns included,
      as the ones the row holds, and print the fixed columns after them as
      null. Where a table's Boolean columns hold variable slots (the saved
      import settings MSysIMEXSpecs and MSysIMEXColumns that Access
      makes: max_cols - num_var_cols counts only the fixed columns that have
      bytes), that leaves out the last such column even of a row written with
      the table's full counts, whose fixed area and null mask hold it
      (real-b2538288-test.mdb, MSysIMEXSpecs.DateOrder: fixed area of 5 bytes,
      its null bit set, value 0). For a fixed column the readers' count leaves
      out of such a full row, an oracle null matches our value. mdb-reader
      has the same rule (R7).
  N12 ACE (.accdb) only: mdbtools prints a complex column (attachments,
      multi-valued, version history; type 0x12) as its Long key into the
      hidden table, which is compared; the hidden tables themselves are
      compared as tables. Large numbers (0x13) and extended dates (0x14) print
      as null ("unsupported data type"): such an oracle null matches any of
      our values.
  N13 ACE only: mdbtools reads a calculated column's stored bytes (a 16-byte
      block, a length, the value) as if they were the column's declared type:
      text as null, numbers and dates from the first bytes of the block (0,
      or a wrong decimal), a long calculated text as its field header. No
      calculated value is compared with mdbtools.
mdb-reader
  R1  Dates are milliseconds since 1970 rounded as JavaScript's Math.round
      does, printed as ISO-8601: our stored day count is converted the same way.
  R2  GUIDs print lower-case without braces.
  R3  Column descriptions are compared too (type, size, flags, precision and
      scale), in mdb-reader's names ("float" for Single, "repid" for GUID).
  R4  Its database line gives the password itself; only whether there is one
      is compared (we never print it). Its sort order is not compared (R5).
  R6  A table it cannot read (MSysAccessObjects in Access 2000 files, column
      type 0x11) is reported by name as unreadable; nothing else of it is
      compared.
  R7  As N11.
  R8  ACE only: a complex column's value is the list of the attachments its
      key names: the rows of the hidden table that MSysComplexColumns gives
      for the table and column (by ConceptualTableID and ColumnName) whose
      key column (the Long that is not autonumber and not an attachment
      field) holds the key, in stored order, each as {name, type, data} and
      url, timestamp, flags where set; data is FileData unwrapped (an 8-byte
      head of kind and length, deflated when the kind is 1, then the
      content's own header skipped). We build that list from our own dump of
      the hidden table. mdb-reader cannot read multi-valued and version
      history columns that hold data ("Failed to read complex column"): such
      a table is reported as unreadable by it (R6).
  R9  ACE only: large numbers print as {"bigint": decimal}; extended dates
      as "YYYY.MM.DD hh:mm:ss.nnnnnnnnn", from the stored text's characters
      0-18 (days since 0001-01-01), 20-31 (seconds) and 32-38 (units of 100
      ns): our stored text is converted the same way.
  R10 ACE only: mdb-reader reads a calculated column's stored bytes as if
      they were the declared type (N13). Calculated text of a fixed length
      comes out as those bytes read as UTF-16: they are turned back into
      bytes, unwrapped and decoded as Jet text, and compared with our value.
      Every other calculated value (numbers and dates are read from the
      block in front of the value; a long calculated text is its field
      header, which names a page) is not compared.

A file or table an oracle cannot read is reported for that file by name; it is
never skipped silently. Exit status 0 when every comparison made agrees.
"""

import argparse
import datetime
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

FAIL = []
NOTES = []


def fail(msg):
    FAIL.append(msg)
    print("FAIL: " + msg)


# Files whose damage the verifier reports: the tables it names differ
# between the readers for that reason (each reader makes its own sense of a
# broken long value or usage map), so a difference in them is noted, not
# failed; every other table must agree. A table mdbtools lists with a blank
# name counts as one of them.
DAMAGED = {
    # MSysAccessStorage: its usage map lists pages of type 9 and long-value
    # pages, and moved rows point outside the table (mdbtools also lists a
    # table named by spaces alone); MSysObjects: the LvProp long values of
    # MSysDb and Query1 point to a deleted row and past the end of the file.
    "real-ab8a7ac5-moviedatabase.accdb": {"MSysAccessStorage", "MSysObjects", ""},
}


def fail_table(name, tname, msg):
    if tname.strip() in DAMAGED.get(name, ()):
        note(msg + " (a damaged table)")
    else:
        fail(msg)


def note(msg):
    NOTES.append(msg)
    print("note: " + msg)


def read_jsonl(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


# ---------------------------------------------------------------- our dump

def run_dump(dump, path, password=None, extra=()):
    args = [dump, path, "--json", "--system", *extra]
    tmp = None
    if password is not None:
        tmp = tempfile.NamedTemporaryFile("w", delete=False)
        tmp.write(password + "\n")
        tmp.close()
        args += ["--password-file", tmp.name]
    try:
        p = subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
    finally:
        if tmp:
            os.unlink(tmp.name)
    return p


def parse_ours(text):
    tables = {"": {"database": None}}
    current = None
    for obj in read_jsonl(text):
        if "mdbcare-dump" in obj:
            tables[""]["database"] = obj
        elif "table" in obj:
            current = {"meta": obj, "rows": [], "problems": []}
            tables[obj["table"]] = current
        elif "t" in obj:
            tables[obj["t"]]["rows"].append(obj["r"])
        elif "end" in obj:
            tables[obj["end"]]["problems"] = obj["problems"]
    return tables


# ---------------------------------------------------------------- rendering

def days_to_js_ms(days):
    # mdb-reader: Math.round((days - 25569) * 86400 * 1000); Math.round is floor(x + 0.5).
    return math.floor((days - 25569) * 86400 * 1000 + 0.5)


def js_iso(ms):
    base = datetime.datetime(1970, 1, 1)
    try:
        d = base + datetime.timedelta(milliseconds=ms)
    except OverflowError:
        return None
    return "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" % (d.year, d.month, d.day, d.hour, d.minute, d.second,
                                                  d.microsecond // 1000)


def days_to_mdbtools(days):
    """The date as mdbtools prints it, or None when it prints the placeholder."""
    whole = math.trunc(days)
    secs = math.floor((days - whole) * 86400 + 0.5)
    if days < 0 or days > 1e6:  # N5
        return None
    d = datetime.datetime(1899, 12, 30) + datetime.timedelta(days=whole, seconds=secs)
    return "%04d-%02d-%02d %02d:%02d:%02d" % (d.year, d.month, d.day, d.hour, d.minute, d.second)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def float_value(v):
    if isinstance(v, dict) and "float" in v:
        return float(v["float"])
    return float(v)


def render_mdbreader(v, col, jet3):
    t = col["type"]
    if col.get("calculated") and not (t == "text" and col["length"] > 0):
        return NOT_COMPARED  # R10
    if v is None:
        return None
    if isinstance(v, dict) and "error" in v:
        return {"our-error": v["error"]}
    if col.get("calculated"):
        return CalculatedText(v)  # R10
    if t == "bigint":
        return {"bigint": str(v)}  # R9
    if t == "datetime-extended":
        return ext_date_mdbreader(v)  # R9
    if t == "datetime":
        return js_iso(days_to_js_ms(float_value(v["days"])))
    if t == "guid":
        return v.strip("{}").lower()
    if t in ("single", "double"):
        x = float_value(v)
        if math.isnan(x) or math.isinf(x):
            return {"float": "NaN" if math.isnan(x) else ("Infinity" if x > 0 else "-Infinity")}
        if x == 0 and math.copysign(1, x) < 0:
            return {"float": "-0"}
        return x
    return v


def ext_date_mdbreader(text):
    """An extended date as mdb-reader prints it (R9)."""
    try:
        days, secs, units = int(text[0:19]), int(text[20:32]), int(text[32:39])
        d = datetime.datetime(1, 1, 1) + datetime.timedelta(days=days, seconds=secs)
    except (ValueError, OverflowError):
        return {"our-text": text}
    return "%04d.%02d.%02d %02d:%02d:%02d.%09d" % (d.year, d.month, d.day, d.hour, d.minute, d.second, units * 100)


def jet_text(b):
    """Jet 4 text bytes: UTF-16LE, or after FF FE one byte a character with
    a zero byte switching to and from two-byte characters."""
    if b[:2] != b"\xff\xfe":
        return b.decode("utf-16-le", errors="surrogatepass")
    out, i, wide = [], 2, False
    while i < len(b):
        if b[i] == 0:
            wide = not wide
            i += 1
        elif wide:
            if i + 2 > len(b):
                break
            out.append(b[i:i + 2].decode("utf-16-le", errors="surrogatepass"))
            i += 2
        else:
            out.append(chr(b[i]))
            i += 1
    return "".join(out)


class CalculatedText:
    """Our calculated text against mdb-reader's reading of the stored bytes
    as UTF-16 (R10): 16 bytes, a u32 length, the value, 3 bytes."""

    def __init__(self, value):
        self.value = value

    def matches(self, theirs):
        if not isinstance(theirs, str):
            return False
        b = theirs.encode("utf-16-le", errors="surrogatepass")
        if len(b) < 20:
            return False
        n = struct.unpack_from("<I", b, 16)[0]
        return 20 + n <= len(b) and jet_text(b[20:20 + n]) == self.value

    def __repr__(self):
        return "CalculatedText(%r)" % (self.value,)


ATTACHMENT_FIELDS = {"FileName", "FileType", "FileData", "FileURL", "FileTimeStamp", "FileFlags"}


def unwrap_file_data(v):
    """FileData's content (R8): u32 kind, u32 length, then the content,
    deflated for kind 1, which starts with its own header's length."""
    b = bytes.fromhex(v["hex"])
    if len(b) < 8:
        raise ValueError("FileData shorter than its head")
    kind, length = struct.unpack_from("<ii", b, 0)
    content = b[8:]
    if kind == 1:
        content = zlib.decompress(content)
    elif kind != 0:
        raise ValueError("FileData of kind %d" % kind)
    if len(content) < 4:
        raise ValueError("FileData content without a header")
    head = struct.unpack_from("<i", content, 0)[0]
    end = min(length, len(content))
    if head < 4 or head >= end:
        raise ValueError("FileData header length %d" % head)
    return content[head:end]


def attachments(ours, table_meta, column, key):
    """The attachments a complex value names, as mdb-reader lists them (R8),
    from our dump of MSysComplexColumns and the hidden table."""
    if key is None or isinstance(key, dict):
        return key
    cc = ours.get("MSysComplexColumns")
    if cc is None:
        return {"our-error": "no MSysComplexColumns"}
    names = [c["name"] for c in cc["meta"]["columns"]]
    flat_page = None
    for r in cc["rows"]:
        row = dict(zip(names, r))
        if row.get("ConceptualTableID") == table_meta["page"] and row.get("FlatTableID") and \
                str(row.get("ColumnName", "")).lower() == column.lower():
            flat_page = row["FlatTableID"]
            break
    flat = [t for n, t in ours.items() if n and t["meta"].get("page") == flat_page]
    if not flat:
        return {"our-error": "no hidden table for column %r" % column}
    fcols = flat[0]["meta"]["columns"]
    fk = [c["name"] for c in fcols if c["type"] == "long" and not c.get("autonumber")
          and c["name"] not in ATTACHMENT_FIELDS]
    if not fk:
        return {"our-error": "no key column in the hidden table of %r" % column}
    fnames = [c["name"] for c in fcols]
    out = []
    for r in flat[0]["rows"]:
        row = dict(zip(fnames, r))
        if row.get(fk[0]) != key:
            continue
        try:
            data = unwrap_file_data(row["FileData"])
        except (KeyError, TypeError, ValueError, zlib.error) as e:
            return {"our-error": "attachment data: %s" % e}
        a = {"name": row.get("FileName"), "type": row.get("FileType"), "data": {"hex": data.hex()}}
        if row.get("FileURL"):
            a["url"] = row["FileURL"]
        if row.get("FileTimeStamp"):
            a["timestamp"] = js_iso(days_to_js_ms(float_value(row["FileTimeStamp"]["days"])))
        if row.get("FileFlags"):
            a["flags"] = row["FileFlags"]
        out.append(dict(sorted(a.items())))
    return out


def render_mdbtools(v, col, jet3):
    t = col["type"]
    if isinstance(v, dict) and "error" in v:
        return {"our-error": v["error"]}
    if t.startswith("unknown-"):
        return None  # N8
    if col.get("calculated"):
        return NOT_COMPARED  # N13
    if v is None:
        return None
    if t == "complex":
        return str(v)  # N12
    if t in ("bigint", "datetime-extended"):
        return NullOr(v)  # N12
    if t == "boolean":
        return "1" if v else "0"
    if t in ("byte", "integer", "long"):
        return str(v)
    if t == "single":
        return ("%.8g" % float_value(v), "single")
    if t == "double":
        return ("%.16g" % float_value(v), "double")
    if t == "datetime":
        s = days_to_mdbtools(float_value(v["days"]))
        return s if s is not None else "1900-01-00 00:00:00"
    if t == "guid":
        return v[:24] + v[25:]  # N7
    if t in ("text", "memo"):
        s = v.split("\0")[0]  # N2
        if t == "memo" and len(s.encode()) > 200000:
            s = s.encode()[:200000].decode(errors="ignore")
        if jet3:
            s = s.replace("\ufffd", "?")  # N6
        s = re.sub("[\U00010000-\U0010FFFF]", "??", s)  # N9
        return s if s != "" else None  # N1
    if t == "binary":
        h = v["hex"]
        for i in range(0, len(h), 2):  # N3
            if h[i:i + 2] == "00":
                h = h[:i]
                break
        return {"hex": h} if h else None
    return v


def mdbtools_index_line(ix, real):
    """Logical index `ix` as mdb-schema's MySQL line, with the columns and
    unique flag of real index `real` (its own, or the one mdbtools pairs it
    with: N10)."""
    cols = ", ".join("`%s`%s" % (c["name"], "" if c["asc"] else " DESC") for c in real["columns"])
    if ix["kind"] == "primary":
        return "ADD PRIMARY KEY (%s)" % cols
    if real["flags"] & 0x01:
        return "ADD UNIQUE INDEX `%s` (%s)" % (ix["name"], cols)
    return "ADD INDEX `%s` (%s)" % (ix["name"], cols)


def indexes_as_mdbtools(meta):
    """Our logical indexes as mdb-schema's MySQL lines (foreign keys left out)."""
    return sorted(mdbtools_index_line(ix, ix) for ix in meta["indexes"]
                  if ix["kind"] != "foreign" and "columns" in ix)


def indexes_paired_by_number(meta, broken_ids):
    """Our indexes as mdbtools lists them where it takes the columns and
    the unique flag of logical index number k from real index k, not from
    the real index the logical one names (N10); one whose number has no
    real index is listed without columns, so by its identity only."""
    real = {ix["real"]: ix for ix in meta["indexes"] if "columns" in ix}
    out = []
    for ix in meta["indexes"]:
        if ix["kind"] == "foreign":
            continue
        r = real.get(ix["number"])
        if r is None:
            ident = "PRIMARY KEY" if ix["kind"] == "primary" else ix["name"]
            if ident not in broken_ids:
                return None
            out.append(ident)
        else:
            out.append(mdbtools_index_line(ix, r))
    return sorted(out)


def compare_indexes_mdbtools(name, tname, ours_meta, theirs):
    ours = indexes_as_mdbtools(ours_meta)
    # N10: where mdbtools lost an index's columns it also paired the index
    # with the wrong physical index (so its unique flag is not the index's
    # own): such an index is compared by its name only.
    broken = [l for l in theirs if l.endswith("()")]
    if broken:
        note("%s: table %r: mdbtools lists %d index(es) without columns: %s" % (name, tname, len(broken), broken))

    def ident(line):
        return "PRIMARY KEY" if line.startswith("ADD PRIMARY KEY") else line.split("`")[1]

    broken_ids = {ident(l) for l in broken}
    ours_cmp = sorted(ident(l) if ident(l) in broken_ids else l for l in ours)
    theirs_cmp = sorted(ident(l) if l in broken else l for l in theirs)
    if ours_cmp != theirs_cmp and indexes_paired_by_number(ours_meta, broken_ids) == theirs_cmp:
        note("%s: table %r: mdbtools pairs each index with the real index of its number (N10)" % (name, tname))
        return
    if ours_cmp != theirs_cmp:
        fail("%s: table %r: index definitions differ from mdbtools: ours only %s, mdbtools only %s" %
             (name, tname, sorted(set(ours_cmp) - set(theirs_cmp)), sorted(set(theirs_cmp) - set(ours_cmp))))


MDBREADER_TYPES = {"single": "float", "guid": "repid", "datetime-extended": "datetimextended"}


def column_as_mdbreader(c):
    """Our column description in mdb-reader's terms (type, size, flags)."""
    flags = c["flags"]
    d = {
        "type": MDBREADER_TYPES.get(c["type"], c["type"]),
        "size": 0 if c["type"] == "boolean" else c["length"],
        "fixedLength": bool(flags & 0x01),
        "nullable": bool(flags & 0x02),
        "autoLong": bool(flags & 0x04),
        "autoUUID": bool(flags & 0x40),
    }
    if c["type"] == "numeric":
        d["precision"] = c["precision"]
        d["scale"] = c["scale"]
    return d


class NotCompared:
    """A value the oracle cannot show (N13, R10): anything matches."""

    def __repr__(self):
        return "NotCompared()"


NOT_COMPARED = NotCompared()


class NullOr:
    """Our value where the oracle may print null instead (N11, R7)."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return "NullOr(%r)" % (self.value,)


def readers_left_out(path, meta, jet3):
    """Names of the fixed columns of a table that both readers leave out of a
    row written with the table's full counts (N11, R7): those at or after
    position max_cols - num_var_cols among the fixed columns, Boolean columns
    counted, in column-number order. Read from the table definition page."""
    page_size, at = (2048, 21) if jet3 else (4096, 41)
    try:
        with open(path, "rb") as f:
            f.seek(meta["page"] * page_size)
            head = f.read(at + 4)
        max_cols, var_cols = struct.unpack_from("<HH", head, at)
    except (OSError, struct.error, KeyError):
        return set()
    fixed = sorted((c for c in meta["columns"] if c.get("fixed")), key=lambda c: c["col_num"])
    held = max(max_cols - var_cols, 0)
    # Only where the table's fixed columns outnumber its fixed slots.
    return {c["name"] for c in fixed[held:] if c["type"] != "boolean"} if len(fixed) > held else set()


def same_value(ours, theirs):
    if isinstance(ours, NotCompared):
        return True
    if isinstance(ours, CalculatedText):
        return ours.matches(theirs)
    if isinstance(ours, NullOr):
        return theirs is None or same_value(ours.value, theirs)
    if isinstance(ours, tuple):  # a float rounded as mdbtools prints it
        if not isinstance(theirs, str):
            return False
        try:
            return float(ours[0]) == float(theirs)
        except ValueError:
            return ours[0].lower() == theirs.lower()
    return ours == theirs


def canon(x):
    return json.dumps(x, sort_keys=True, ensure_ascii=False, default=repr)


# ---------------------------------------------------------------- comparison

def compare_reader(path, reader, ours, canon_cmd, jet3, password):
    env = dict(os.environ)
    args = [canon_cmd, path, "--reader", reader, "--system", "raw", "--full-binary"]
    p = subprocess.run(["bash", *args], capture_output=True, text=True, env=env, timeout=900)
    name = os.path.basename(path)
    if p.returncode == 3:
        note("%s: %s cannot read this file (%s); no comparison with it" % (name, reader, p.stderr.strip()[:300]))
        return
    if p.returncode != 0:
        fail("%s: mdb-canon --reader %s failed (exit %d): %s" % (name, reader, p.returncode, p.stderr.strip()[:500]))
        return
    lines = read_jsonl(p.stdout)
    tables = {}
    current = None
    for obj in lines:
        if "database" in obj:
            compare_database(name, reader, ours[""]["database"], obj["database"])
        elif "table" in obj:
            current = {"meta": obj, "rows": []}
            tables[obj["table"]] = current
        elif "t" in obj:
            tables[obj["t"]]["rows"].append(obj["r"])
    render = render_mdbtools if reader == "mdbtools" else render_mdbreader
    compared = 0
    for tname, th in sorted(tables.items()):
        meta = th["meta"]
        if tname not in ours:
            fail_table(name, tname, "%s: table %r is read by %s but not by us" % (name, tname, reader))
            continue
        if "error" in meta:
            note("%s: %s cannot read table %r (%s); its values are not compared with %s" %
                 (name, reader, tname, meta["error"], reader))
            continue
        o = ours[tname]
        if o["meta"]["system"] != meta.get("system"):
            fail("%s: table %r: system table for us: %s, for %s: %s" %
                 (name, tname, o["meta"]["system"], reader, meta.get("system")))
        ocols = o["meta"]["columns"]
        onames = [c["name"] for c in ocols]
        tnames = [c["name"] for c in meta["columns"]]
        if sorted(onames) != sorted(tnames):
            fail("%s: table %r: columns differ from %s: ours %s, theirs %s" % (name, tname, reader, onames, tnames))
            continue
        perm = [onames.index(n) for n in tnames]
        cols = [ocols[i] for i in perm]
        if reader == "mdbtools" and isinstance(meta.get("indexes"), list):
            compare_indexes_mdbtools(name, tname, o["meta"], meta["indexes"])
        if reader == "mdb-reader":
            for ours_c, theirs_c in zip(cols, meta["columns"]):
                want = column_as_mdbreader(ours_c)
                got = {k: theirs_c.get(k) for k in want}
                if want != got:
                    fail("%s: table %r column %r: ours %s, mdb-reader %s" % (name, tname, ours_c["name"], want, got))
        our_rows = [[render(r[i], ocols[i], jet3) for i in perm] for r in o["rows"]]
        if reader == "mdb-reader":
            for k, c in enumerate(cols):
                if c["type"] == "complex" and not c.get("calculated"):
                    for r in our_rows:
                        r[k] = attachments(ours, o["meta"], c["name"], r[k])
        left_out = readers_left_out(path, o["meta"], jet3)
        if left_out:
            note("%s: table %r: the readers leave out fixed column(s) %s (N11, R7)" % (name, tname, sorted(left_out)))
            flags = [cols[k]["name"] in left_out for k in range(len(cols))]
            our_rows = [[NullOr(x) if flags[k] and x is not None else x for k, x in enumerate(r)] for r in our_rows]
        their_rows = th["rows"]
        if len(our_rows) != len(their_rows):
            fail_table(name, tname, "%s: table %r: %d rows by us, %d by %s" % (name, tname, len(our_rows), len(their_rows), reader))
        # Multiset match: exact rows first, then the float-tolerant ones.
        remaining = {}
        for r in their_rows:
            remaining.setdefault(canon(r), []).append(r)
        unmatched = []
        for r in our_rows:
            key = canon([x[0] if isinstance(x, tuple) else x for x in r])
            if remaining.get(key):
                remaining[key].pop()
                continue
            unmatched.append(r)
        leftovers = [r for rs in remaining.values() for r in rs]
        still = []
        for r in unmatched:
            hit = None
            for k, t in enumerate(leftovers):
                if len(t) == len(r) and all(same_value(a, b) for a, b in zip(r, t)):
                    hit = k
                    break
            if hit is None:
                still.append(r)
            else:
                leftovers.pop(hit)
        if still or leftovers:
            fail_table(name, tname, "%s: table %r: %d of our rows and %d of %s's rows have no match" %
                 (name, tname, len(still), len(leftovers), reader))
            for r in still[:3]:
                print("    ours:   " + canon(r)[:600])
            for r in leftovers[:3]:
                print("    theirs: " + canon(r)[:600])
            if still and leftovers:
                a, b = still[0], leftovers[0]
                diffs = [cols[i]["name"] for i in range(min(len(a), len(b))) if not same_value(a[i], b[i])]
                print("    first pair differs in: %s" % diffs)
        compared += 1
    extra = sorted(set(ours) - set(tables) - {""})
    if extra:
        note("%s: tables we read that %s does not list: %s" % (name, reader, extra))
    print("%s: %s: %d table(s) compared" % (name, reader, compared))


# Both readers name an ACE file's format by its version byte.
ACE_FORMATS = {2: "ace12", 3: "ace14", 4: "ace15", 5: "ace16", 6: "ace17"}


def compare_database(name, reader, ours, theirs):
    """The file-level facts each reader shows: format; mdb-reader also the
    creation date and whether there is a password (R5: its sort order value
    is not the LCID the header holds, so it is not compared)."""
    want = {"format": ACE_FORMATS.get(ours.get("ace_version"), ours["format"])}
    got = {"format": theirs.get("format")}
    if reader == "mdb-reader":
        want["password"] = ours["password"]
        got["password"] = theirs.get("password") is not None
        cd = ours["creation_date"]
        want["creation_date"] = None if cd is None else js_iso(days_to_js_ms(float_value(cd["days"])))
        got["creation_date"] = theirs.get("creation_date")
    if want != got:
        fail("%s: database facts differ from %s: ours %s, theirs %s" % (name, reader, want, got))


def manifest_passwords(shared):
    out = {}
    try:
        text = open(os.path.join(shared, "corpus", "MANIFEST.md"), encoding="utf-8").read()
    except OSError:
        return out
    for m in re.finditer(r"database password of `([^`]+)` is `([^`]+)`", text):
        out[os.path.basename(m.group(1))] = m.group(2)
    return out


def check_encrypted(path, args):
    """An ACE file with Office encryption: our dump refuses it, naming the
    encryption, and prints nothing else. (mdbtools cannot open such a file,
    mdb-reader not without its password: neither is compared.)"""
    name = os.path.basename(path)
    p = run_dump(args.dump, path)
    msg = p.stderr.strip()
    if p.returncode == 0 or p.stdout.strip() or not re.search(r"is encrypted with Office [^;]*encryption", msg) \
            or "not supported" not in msg:
        fail("%s: not refused as encrypted (exit %d, output %r, message %r)" %
             (name, p.returncode, p.stdout[:200], msg[:300]))
    else:
        print("%s: refused: %s" % (name, msg))


def check_file(path, args, passwords):
    name = os.path.basename(path)
    if name.endswith("-encrypted.accdb"):
        check_encrypted(path, args)
        return
    jet3 = "/jet3/" in path.replace(os.sep, "/")
    password = passwords.get(name)
    if password is not None:
        for given, what in ((None, "no password"), (password + "x", "a wrong password")):
            p = run_dump(args.dump, path, given)
            if p.returncode == 0 or "Not a valid password." not in p.stderr:
                fail("%s: opened with %s (exit %d, %s)" % (name, what, p.returncode, p.stderr.strip()))
            # The file's own name may hold the password's letters
            # ("...-with-password.mdb"); error lines name the file.
            elif password in (p.stdout + p.stderr).replace("Not a valid password.", "").replace(path, ""):
                fail("%s: the stored password appears in the output" % name)
            else:
                print("%s: refused with %s: ok" % (name, what))
    p = run_dump(args.dump, path, password)
    if p.returncode != 0:
        fail("%s: our dump failed (exit %d): %s" % (name, p.returncode, p.stderr.strip()[:500]))
        return
    ours = parse_ours(p.stdout)
    for t, v in ours.items():
        if t and v["problems"]:
            fail_table(name, t, "%s: table %r: our reader reports %s" % (name, t, v["problems"][:3]))
    for reader in ("mdbtools", "mdb-reader"):
        compare_reader(path, reader, ours, args.canon, jet3, password)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--shared", required=True)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    args.canon = os.path.join(args.shared, "oracle", "mdb-canon")
    if not os.path.exists(args.canon):
        print("FAIL: no oracle at %s (run scripts/setup.sh)" % args.canon)
        return 1
    passwords = manifest_passwords(args.shared)
    for f in args.files:
        check_file(f, args, passwords)
    print("%d failure(s), %d note(s)" % (len(FAIL), len(NOTES)))
    return 1 if FAIL else 0


if __name__ == "__main__":
    sys.exit(main())
