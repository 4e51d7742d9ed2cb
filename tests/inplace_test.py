#!/usr/bin/env python3
"""In-place maintenance through the mdbcare command (the component's path to
the engine's "DAO.DBEngine" server), on copies of corpus files.

Usage: inplace_test.py --mdbcare MDBCARE --shared SHARED_DIR (options|convert|crash|crash-convert|passwords)

options  Every command (the default, compact, repair, repair-compact) on
         copies of several corpus files: exit 0, no kepTemp.mdb left, the
         file compacted (equal under ../oracle/mdb-same to the original) or,
         for repair alone, byte-for-byte unchanged when check reports nothing
         that repair fixes (else repaired: equal under mdb-same). A database with a
         password is refused with "Not a valid password." and left as it
         is. A kepTemp.mdb already beside the database is reported
         ("Database already exists.") and left untouched, as is the database.

convert  compact --to-format 2000 on copies of Jet 3 files: exit 0, the file
         in place is a Jet 4 one that both readers read the same as the
         original (the conversion's differences mapped), nothing left beside
         it, the Access objects kept named; run again, the same command
         changes no byte. A wrong --to-format is a usage error (exit 2).

passwords  Every corpus file with a database password (its password from the
         corpus manifest). Without a password or with a wrong one (given by
         --password-file, --password or in a file), compact, repair and
         repair-compact refuse it with "Not a valid password." and leave it
         byte for byte (SHA-256), with nothing beside it. With
         --password-file, compact works in place: ../oracle/mdb-same says
         equal (mdb-reader compares the password too), the header page is
         the source's (the same masked password bytes), check with the
         password is clean, check without it or with a wrong one refuses
         it, and a second compaction changes no byte. repair of the sound
         file changes nothing; repair-compact gives an equal file. A copy
         cut short is repaired with its password and keeps it. No password
         appears in any output.

crash    An in-place compaction of a copy is killed with SIGKILL at random
         moments. After each kill, a database with the full original
         content is under the original name (the original or the compacted
         copy, never neither, never a damaged one); a kepTemp.mdb left
         behind makes the next run fail with "Database already exists."
         rather than be overwritten; once it is removed the next run
         compacts. kepTemp.mdb must have been seen beside the database
         during some of the runs.

crash-convert  The same for an in-place conversion (compact --to-format 2000)
         of a Jet 3 file: after each kill the original or the converted
         file is under the name (the converted one read the same by both
         readers, the conversion's differences mapped); a leftover
         kepTemp.mdb or work file (kepTemp.mdb.jet4-work) is reported by the
         next run and left alone.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oracle_compare import manifest_passwords  # noqa: E402  the corpus manifest's table of passwords
from convert_e2e import converted_differences  # noqa: E402  both readers across a conversion

FILES = ["jet3/mdbtestdata-nwind.mdb", "jet3/jackcess-indexTestV1997.mdb", "jet4/jackcess-testV2000.mdb",
         "generated/mixed-v2003.mdb", "generated/memo-ole-v2003.mdb"]
PASSWORD_FILE = "jet4/mdbreader-V2000-with-password.mdb"

failures = []


def fail(msg):
    print("FAIL: " + msg)
    failures.append(msg)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mdbcare(binary, *args, cwd):
    p = subprocess.run([binary, *args], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    return p.returncode, p.stdout + p.stderr


def same(shared, a, b):
    p = subprocess.run(["bash", os.path.join(shared, "oracle", "mdb-same"), a, b, "--quiet"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode == 0, p.stdout


def repair_fixes(binary, path):
    """Whether `mdbcare check` reports anything that repair acts on: an error, or a warning marked
    as one that repair fixes (stale row counts, leaked pages)."""
    p = subprocess.run([binary, "check", "--json", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    report = json.loads(p.stdout)
    return any(f["severity"] == "error" or (f["severity"] == "warning" and f["repairable"])
               for r in report["files"] for f in r.get("findings", []))


def fresh_copy(src, dir_, name="db.mdb"):
    os.makedirs(dir_, exist_ok=True)
    dst = os.path.join(dir_, name)
    shutil.copyfile(src, dst)
    os.chmod(dst, 0o644)
    return dst


def run_options(a, tmp):
    corpus = os.path.join(a.shared, "corpus")
    for rel in FILES:
        src = os.path.join(corpus, rel)
        for command in [None, "compact", "repair", "repair-compact"]:
            d = os.path.join(tmp, os.path.basename(rel) + "-" + (command or "default"))
            db = fresh_copy(src, d)
            args = ([command] if command else []) + ["db.mdb"]
            rc, out = mdbcare(a.mdbcare, *args, cwd=d)
            what = "%s %s" % (command or "(default)", rel)
            if rc != 0:
                fail("%s: exit %d: %s" % (what, rc, out))
                continue
            if os.path.exists(os.path.join(d, "kepTemp.mdb")):
                fail(what + ": kepTemp.mdb left behind")
            if command == "repair" and not repair_fixes(a.mdbcare, src):
                if digest(db) != digest(src):
                    fail(what + ": repair of a database with nothing to repair changed it")
            else:
                ok, text = same(a.shared, src, db)
                if not ok:
                    fail("%s: content differs: %s" % (what, text))
                if os.path.getsize(db) > os.path.getsize(src):
                    fail(what + ": the compacted file is larger")
            print("ok: " + what)

    # A password: refused, file untouched.
    d = os.path.join(tmp, "password")
    src = os.path.join(corpus, PASSWORD_FILE)
    db = fresh_copy(src, d)
    rc, out = mdbcare(a.mdbcare, "db.mdb", cwd=d)
    if rc == 0 or "Not a valid password." not in out:
        fail("a database with a password was not refused: exit %d: %s" % (rc, out))
    if digest(db) != digest(src) or os.path.exists(os.path.join(d, "kepTemp.mdb")):
        fail("the password database or its directory changed")
    print("ok: password refused")

    # A leftover temporary file: reported, not overwritten.
    d = os.path.join(tmp, "leftover")
    src = os.path.join(corpus, FILES[0])
    db = fresh_copy(src, d)
    temp = os.path.join(d, "kepTemp.mdb")
    with open(temp, "wb") as f:
        f.write(b"left over from an earlier run")
    rc, out = mdbcare(a.mdbcare, "db.mdb", cwd=d)
    if rc == 0 or "Database already exists." not in out:
        fail("a leftover kepTemp.mdb was not reported: exit %d: %s" % (rc, out))
    if open(temp, "rb").read() != b"left over from an earlier run" or digest(db) != digest(src):
        fail("the leftover kepTemp.mdb or the database was changed")
    print("ok: leftover kepTemp.mdb reported")


def page0(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    return head[:2048] if len(head) > 0x14 and head[0x14] == 0 else head


def run_passwords(a, tmp):
    corpus = os.path.join(a.shared, "corpus")
    passwords = manifest_passwords(a.shared)
    files = sorted(os.path.relpath(os.path.join(d, f), corpus) for d, _, fs in os.walk(corpus) for f in fs
                   if f.endswith(".mdb") and f in passwords)
    if len(files) < 4:
        fail("the corpus manifest names %d files with a password, fewer than the 4 expected" % len(files))
    for rel in files:
        src = os.path.join(corpus, rel)
        password = passwords[os.path.basename(rel)]
        d = os.path.join(tmp, "pw-" + os.path.basename(rel))
        db = fresh_copy(src, d)
        right = os.path.join(tmp, "right-" + os.path.basename(rel) + ".txt")
        wrong = os.path.join(tmp, "wrong-" + os.path.basename(rel) + ".txt")
        with open(right, "w") as f:
            f.write(password + "\n")
        with open(wrong, "w") as f:
            f.write(password + "x\n")
        original = digest(src)
        outputs = []

        def run(*args):
            rc, out = mdbcare(a.mdbcare, *args, cwd=d)
            if args[0] != "check":  # check prints figures, which a password of digits may match
                outputs.append(out)
            return rc, out

        refusals = [[], ["--password-file", wrong], ["--password", password.upper() + "X"],
                    ["--password=" + password[1:]]]
        for command in ["compact", "repair", "repair-compact"]:
            for opts in refusals:
                rc, out = run(command, *opts, "db.mdb")
                what = "%s %s %s" % (command, " ".join(o if o != wrong else "WRONG-FILE" for o in opts), rel)
                if rc == 0 or "Not a valid password." not in out:
                    fail("%s: not refused: exit %d: %s" % (what, rc, out))
                if digest(db) != original or sorted(os.listdir(d)) != ["db.mdb"]:
                    fail(what + ": the database or its directory changed")
        print("ok: %s refused without its password and with wrong ones, unchanged" % rel)

        rc, out = run("compact", "--password-file", right, "db.mdb")
        if rc != 0:
            fail("compact --password-file %s: exit %d: %s" % (rel, rc, out))
            continue
        if sorted(os.listdir(d)) != ["db.mdb"]:
            fail("compact %s: left %s" % (rel, sorted(os.listdir(d))))
        ok, text = same(a.shared, src, db)
        if not ok:
            fail("compact %s: content differs: %s" % (rel, text))
        if page0(db) != page0(src):
            fail("compact %s: the header page (and its masked password) is not the source's" % rel)
        rc, out = run("check", "--password-file", right, "db.mdb")
        if rc != 0:
            fail("check --password-file of the compacted %s: exit %d: %s" % (rel, rc, out[-2000:]))
        for opts in [[], ["--password-file", wrong]]:
            rc, out = run("check", *opts, "db.mdb")
            if rc != 4 or "Not a valid password." not in out:
                fail("check %s of the compacted %s: not refused: exit %d" % (" ".join(opts), rel, rc))
        compacted = digest(db)
        rc, out = run("compact", "--password-file", right, "db.mdb")
        if rc != 0 or digest(db) != compacted:
            fail("second compact of %s: exit %d, %s" % (rel, rc, "changed" if digest(db) != compacted else out))
        rc, out = run("repair", "--password-file", right, "db.mdb")
        if rc != 0 or digest(db) != compacted or sorted(os.listdir(d)) != ["db.mdb"]:
            fail("repair of the sound, compacted %s: exit %d: %s" % (rel, rc, out))
        print("ok: %s compacted in place with its password, which it keeps" % rel)

        db = fresh_copy(src, d)
        rc, out = run("repair-compact", "--password-file", right, "db.mdb")
        ok, text = same(a.shared, src, db)
        if rc != 0 or not ok or page0(db) != page0(src):
            fail("repair-compact %s: exit %d, %s: %s" % (rel, rc, text, out))
        print("ok: %s repair-compact with its password" % rel)

        for out in outputs:
            if password in out.replace("Not a valid password.", ""):
                fail("%s: the password appears in the output: %s" % (rel, out))

    # A damaged copy: repaired with its password, the original kept, and
    # the result still has the password.
    rel = "jet4/mdbreader-V2000-with-password.mdb"
    src = os.path.join(corpus, rel)
    d = os.path.join(tmp, "pw-damaged")
    db = fresh_copy(src, d)
    with open(db, "r+b") as f:
        f.truncate(200000)
    damaged = digest(db)
    right = os.path.join(tmp, "right-damaged.txt")
    with open(right, "w") as f:
        f.write(passwords[os.path.basename(rel)] + "\n")
    rc, out = mdbcare(a.mdbcare, "repair", "db.mdb", cwd=d)
    if rc == 0 or "Not a valid password." not in out or digest(db) != damaged:
        fail("repair of a damaged password file without its password: exit %d: %s" % (rc, out))
    rc, out = mdbcare(a.mdbcare, "repair", "--password-file", right, "db.mdb", cwd=d)
    kept = os.path.join(d, "db.damaged.mdb")
    # The cut lost rows and values: repair says so with exit 1.
    if rc != 1 or "Lost:" not in out or not os.path.exists(kept) or digest(kept) != damaged:
        fail("repair of a damaged password file: exit %d: %s" % (rc, out))
    elif page0(db) != page0(src):
        fail("the repaired password file's header page is not the original's")
    else:
        rc, out = mdbcare(a.mdbcare, "check", "--password-file", right, "db.mdb", cwd=d)
        if rc != 0:
            fail("check of the repaired password file: exit %d: %s" % (rc, out[-2000:]))
        rc, out = mdbcare(a.mdbcare, "check", "db.mdb", cwd=d)
        if rc != 4 or "Not a valid password." not in out:
            fail("the repaired password file opens without its password: exit %d" % rc)
    print("ok: a damaged password file repaired with its password, which it keeps")


def run_convert(a, tmp):
    corpus = os.path.join(a.shared, "corpus")
    canon = os.path.join(a.shared, "oracle", "mdb-canon")
    for rel in ["jet3/mdbtestdata-nwind.mdb", "jet3/real-fcb2ceaf-test.mdb"]:
        src = os.path.join(corpus, rel)
        d = os.path.join(tmp, "convert", os.path.basename(rel))
        db = fresh_copy(src, d)
        rc, out = mdbcare(a.mdbcare, "compact", "--to-format", "2000", "db.mdb", cwd=d)
        if rc != 0 or "db.mdb: converted to the 2000 format (Jet 4)" not in out:
            fail("%s: conversion: exit %d: %s" % (rel, rc, out))
            continue
        if sorted(os.listdir(d)) != ["db.mdb"]:
            fail("%s: files left beside the database: %s" % (rel, os.listdir(d)))
        with open(db, "rb") as f:
            if f.read(0x15)[0x14] != 1:
                fail("%s: the result is not a Jet 4 file" % rel)
        for diff in converted_differences(canon, src, db):
            fail("%s: %s" % (rel, diff))
        if rel.endswith("nwind.mdb") and ('form "Customers"' not in out or "not converted" not in out):
            fail("%s: the Access objects kept are not named: %s" % (rel, out))
        # Once converted, the same command compacts the Jet 4 file as it is.
        before = digest(db)
        rc, out = mdbcare(a.mdbcare, "compact", "--to-format", "2000", "db.mdb", cwd=d)
        if rc != 0 or "converted to the 2000 format" in out or digest(db) != before:
            fail("%s: a second run changed the converted file or converted again: %s" % (rel, out))
    d = os.path.join(tmp, "convert", "usage")
    db = fresh_copy(os.path.join(corpus, "jet3/real-fcb2ceaf-test.mdb"), d)
    before = digest(db)
    for wrong in (["--to-format"], ["--to-format", "97"]):
        rc, out = mdbcare(a.mdbcare, "compact", *wrong, "db.mdb", cwd=d)
        if rc != 2 or digest(db) != before:
            fail("compact %s: exit %d (2 expected), the file %s" % (" ".join(wrong), rc,
                 "kept" if digest(db) == before else "CHANGED"))
    print("convert: done")


def run_crash(a, tmp):
    crash_runs(a, tmp, "generated/memo-ole-v2003.mdb", [], same)


def same_converted(shared, a, b):
    """Both readers read the same in a Jet 3 file and its conversion."""
    diffs = converted_differences(os.path.join(shared, "oracle", "mdb-canon"), a, b)
    return not diffs, "; ".join(diffs)


def run_crash_convert(a, tmp):
    crash_runs(a, tmp, "jet3/mdbtestdata-nwind.mdb", ["compact", "--to-format", "2000"], same_converted)


def crash_runs(a, tmp, rel, command, same_content):
    """Kills `mdbcare COMMAND db.mdb` on a copy of REL at random moments."""
    corpus = os.path.join(a.shared, "corpus")
    src = os.path.join(corpus, rel)
    original = digest(src)
    d = os.path.join(tmp, "crash")
    # How long a clean run takes, to spread the kills over it.
    db = fresh_copy(src, d)
    t0 = time.monotonic()
    rc, out = mdbcare(a.mdbcare, *command, "db.mdb", cwd=d)
    span = time.monotonic() - t0
    if rc != 0:
        fail("clean run failed: " + out)
        return
    compacted = digest(db)
    rng = random.Random(a.seed)
    seen_temp = 0
    leftovers = 0
    outcomes = {"original": 0, "compacted": 0}
    for i in range(a.kills):
        shutil.rmtree(d)
        db = fresh_copy(src, d)
        temp = os.path.join(d, "kepTemp.mdb")
        # A conversion writes its work file beside kepTemp.mdb first.
        work = temp + ".jet4-work"
        # Kills spread over the whole run; a few land after its end.
        delay = rng.uniform(0, span * 1.3)
        p = subprocess.Popen([a.mdbcare, *command, "db.mdb"], cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + delay
        seen = False
        while time.monotonic() < deadline and p.poll() is None:
            seen = seen or os.path.exists(temp) or os.path.exists(work)
            time.sleep(0.0002)
        seen_temp += seen
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
        p.wait()
        if not os.path.exists(db):
            fail("kill %d after %.3fs: no database under the original name" % (i, delay))
            continue
        h = digest(db)
        if h == original:
            outcomes["original"] += 1
        elif h == compacted:
            outcomes["compacted"] += 1
        else:
            ok, text = same_content(a.shared, src, db)
            if not ok:
                fail("kill %d: the file under the original name is neither: %s" % (i, text))
        for left in (temp, work):
            if not os.path.exists(left):
                continue
            leftovers += 1
            before = digest(db)
            rc, out = mdbcare(a.mdbcare, *command, "db.mdb", cwd=d)
            if rc == 0 or "Database already exists." not in out:
                fail("kill %d: the leftover %s was not reported: exit %d: %s" % (i, left, rc, out))
            if digest(db) != before:
                fail("kill %d: the run that found a leftover %s changed the database" % (i, left))
            os.remove(left)
        rc, out = mdbcare(a.mdbcare, *command, "db.mdb", cwd=d)
        if rc != 0:
            fail("kill %d: the next run failed: %s" % (i, out))
        elif digest(db) != compacted:
            ok, text = same_content(a.shared, src, db)
            if not ok:
                fail("kill %d: the next run's result differs: %s" % (i, text))
    print("crash: %d kills over %.3fs runs; original kept %d, compacted %d; kepTemp.mdb seen in %d runs, "
          "left behind by %d kills" % (a.kills, span, outcomes["original"], outcomes["compacted"], seen_temp,
                                        leftovers))
    if leftovers == 0:
        fail("no kill left a kepTemp.mdb behind, so the next run's report was not exercised")
    if seen_temp == 0:
        fail("kepTemp.mdb was never seen beside the database during a run")
    if original == compacted:
        fail("the crash test file does not change under compaction")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mdbcare", required=True)
    ap.add_argument("--shared", required=True)
    ap.add_argument("--kills", type=int, default=30)
    ap.add_argument("--seed", type=int, default=20261218)
    ap.add_argument("mode", choices=["options", "convert", "crash", "crash-convert", "passwords"])
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        {"options": run_options, "convert": run_convert, "crash": run_crash, "crash-convert": run_crash_convert,
         "passwords": run_passwords}[a.mode](a, tmp)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
