#!/usr/bin/env python3
"""In-place maintenance at its edges, through the mdbcare command, on copies
of corpus files and of the large workload.

Usage: safety_test.py --mdbcare MDBCARE --shared SHARED_DIR [--slow] GROUP

--slow: the binary is a slow (sanitized) build: repairs run on a small
damaged file instead of the large workload, and the cases that need a
long repair (stopped while the damaged original is kept, two repairs at
once) are left to a fast build.

links       A symbolic link (to the file, with a relative or an absolute
            target, a chain of two, a directory part that is a link): the
            database it names is compacted in its own directory and the link
            stays. A file with two hard links and a dangling link are
            refused and nothing changes.
rights      A database this user may not write, in a directory it may write,
            is refused by compact and repair ("Permission denied", exit 4,
            nothing created). Owner, group and mode are kept when allowed.
signals     SIGINT, SIGTERM and SIGHUP during a compaction and during a
            repair: exit 130, 143 or 129 with one line saying the database
            is unchanged, the database byte for byte as it was, nothing the
            run created left behind. After a SIGKILL the leftover stays and
            the next run names it by its full path, says an earlier run left
            it and how to check and remove it.
concurrent  Two compactions of one database: the second is "in use", every
            time. Two compactions of different databases in one directory:
            the second waits for the first, says so, and both succeed.
            checks that run while a compaction replaces the database find it
            sound every time.
writers     A POSIX (fcntl) lock, an exclusive flock, or another process with
            the file open for writing stops the run ("in use"), and so does a
            lock held on the .ldb; a stale .ldb is reported in one line and
            the run goes on.
metadata    Extended attributes (user.*) and an access ACL are kept.
special     A named pipe, a directory and a device under an .mdb name are
            refused at once by check, dump, compact and repair.
leftovers   A rename that fails (an immutable database, a sticky directory)
            removes the compacted copy and prints the reason; a file-size
            limit (ulimit -f) is an error with a message; nothing is left.

Tests that need root (another user, chattr +i) say so in a line and are
skipped without it.
"""
import argparse
import fcntl
import hashlib
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SMALL = "generated/mixed-v2003.mdb"
OTHER = "generated/memo-ole-v2003.mdb"
NOBODY = 65534
ROOT = os.geteuid() == 0

failures = []
big_cache = {}


def fail(msg):
    print("FAIL: " + msg)
    failures.append(msg)


def check(cond, msg):
    if not cond:
        fail(msg)
    return cond


def skip(msg):
    print("skip: " + msg)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Env:
    def __init__(self, a, tmp):
        self.a = a
        self.tmp = tmp
        self.corpus = os.path.join(a.shared, "corpus")

    def run(self, *args, cwd=None, preexec=None, timeout=600):
        p = subprocess.run([self.a.mdbcare, *args], cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=preexec,
                           timeout=timeout)
        return p.returncode, p.stdout + p.stderr

    def start(self, *args, cwd=None):
        return subprocess.Popen([self.a.mdbcare, *args], cwd=cwd or self.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def dir(self, name):
        d = os.path.join(self.tmp, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def copy(self, rel, d, name="db.mdb"):
        dst = os.path.join(d, name)
        shutil.copyfile(os.path.join(self.corpus, rel), dst)
        os.chmod(dst, 0o644)
        return dst

    def big(self, d, name="big.mdb", damaged=False):
        """A copy of the large workload (damaged: one row's offset broken, so
        that repair has work to do)."""
        key = "damaged" if damaged else "sound"
        if key not in big_cache:
            path = os.path.join(self.tmp, "big-" + key + ".mdb")
            subprocess.run(["zstd", "-dqf", os.path.join(self.a.shared, "perf", "bloated-large.mdb.zst"), "-o",
                            path], check=True)
            if damaged:
                break_last_row(path)
            big_cache[key] = path
        dst = os.path.join(d, name)
        shutil.copyfile(big_cache[key], dst)
        os.chmod(dst, 0o644)
        return dst

    def damaged(self, d, name="big.mdb"):
        """A damaged database for a repair: the large workload, or on a slow
        build a small corpus file with a row that the verifier finds broken."""
        if not self.a.slow:
            return self.big(d, name, damaged=True)
        if "small-damaged" not in big_cache:
            path = os.path.join(self.tmp, "small-damaged.mdb")
            for passed in range(40):
                shutil.copyfile(os.path.join(self.corpus, OTHER), path)
                os.chmod(path, 0o644)
                break_last_row(path, passed=passed)
                if self.run("check", path)[0] == 1:
                    break
            else:
                raise RuntimeError("no damage the verifier sees in " + OTHER)
            big_cache["small-damaged"] = path
        dst = os.path.join(d, name)
        shutil.copyfile(big_cache["small-damaged"], dst)
        os.chmod(dst, 0o644)
        return dst

    def same(self, a, b):
        p = subprocess.run(["bash", os.path.join(self.a.shared, "oracle", "mdb-same"), a, b, "--quiet"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return p.returncode == 0, p.stdout


def break_last_row(path, page_size=4096, passed=0):
    """Points the first row of the last data page of a user table (but
    `passed` ones) outside its page."""
    with open(path, "r+b") as f:
        size = os.path.getsize(path)
        for pg in range(size // page_size - 1, 2, -1):
            f.seek(pg * page_size)
            head = f.read(16)
            owner = struct.unpack_from("<I", head, 4)[0]
            rows = struct.unpack_from("<H", head, 12)[0]
            if head[0] == 1 and rows > 0 and owner > 2:
                if passed > 0:
                    passed -= 1
                    continue
                f.seek(pg * page_size + 14)
                f.write(struct.pack("<H", 0x1FFF))
                return
    raise RuntimeError("no data page to damage in " + path)


def sanitizer_note(line):
    """A warning AddressSanitizer itself may print when a signal handler on
    a worker thread ends the process (not the program's output)."""
    return line.startswith("==") or line.startswith("False positive error reports may follow") or \
        line.startswith("For details see https://github.com/google/sanitizers/")


def leftovers(d, keep=()):
    return sorted(n for n in os.listdir(d) if n not in keep)


def wait_for(pred, timeout=60.0, step=0.002):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return False


def holder(code, path, seconds=30):
    """A second process that opens `path` as `code` says, prints "ready",
    and holds on until its stdin closes (bounded by `seconds`)."""
    script = ("import fcntl, os, select, sys\n"
              "path = sys.argv[1]\n" + code +
              "\nprint('ready', flush=True)\nselect.select([sys.stdin], [], [], %d)\n" % seconds)
    p = subprocess.Popen([sys.executable, "-c", script, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    line = p.stdout.readline()
    if line.strip() != "ready":
        raise RuntimeError("the holder process did not start: " + line)
    return p


def release(p):
    p.stdin.close()
    p.wait(timeout=30)


def as_user(uid, gid=None):
    def become():
        os.setgroups([])
        os.setgid(gid if gid is not None else uid)
        os.setuid(uid)
    return become


# ---------------------------------------------------------------------------

def run_links(e):
    cases = [
        ("relative link to the file", lambda d: os.symlink("../real/db.mdb", os.path.join(d, "links", "db.mdb")),
         "links/db.mdb"),
        ("absolute link to the file",
         lambda d: os.symlink(os.path.join(d, "real", "db.mdb"), os.path.join(d, "links", "db.mdb")),
         "links/db.mdb"),
        ("chain of two links", lambda d: (os.symlink("../real/db.mdb", os.path.join(d, "links", "a.mdb")),
                                          os.symlink("a.mdb", os.path.join(d, "links", "db.mdb"))),
         "links/db.mdb"),
        ("directory part is a link", lambda d: os.symlink("real", os.path.join(d, "linkdir")), "linkdir/db.mdb"),
    ]
    src = os.path.join(e.corpus, OTHER)
    for what, make, name in cases:
        for command in ["compact", "repair-compact"]:
            d = e.dir("links")
            os.makedirs(os.path.join(d, "links"))
            os.makedirs(os.path.join(d, "real"))
            real = e.copy(OTHER, os.path.join(d, "real"))
            make(d)
            link = os.path.join(d, name)
            was_link = os.path.islink(link)
            target = os.readlink(link) if was_link else None
            rc, out = e.run(command, name, cwd=d)
            label = "%s: %s" % (command, what)
            if not check(rc == 0, "%s: exit %d: %s" % (label, rc, out)):
                continue
            check(os.path.islink(link) == was_link and (not was_link or os.readlink(link) == target),
                  label + ": the link was not kept")
            check(os.path.getsize(real) < os.path.getsize(src), label + ": the database the link names was not compacted")
            ok, text = e.same(src, real)
            check(ok, "%s: the compacted database differs: %s" % (label, text))
            # The file carries warnings that repair fixes (leaked pages, keys in
            # another program's form), so repair-compact keeps its original
            # beside the database the link names, never beside the link.
            kept = ["db.damaged.mdb", "db.mdb"] if command == "repair-compact" else ["db.mdb"]
            check(leftovers(os.path.join(d, "real")) == kept and not os.path.exists(
                os.path.join(d, "links", "kepTemp.mdb")), label + ": files left: %s" % leftovers(os.path.join(d, "real")))
            print("ok: links: " + label)

    # Hard links and a dangling link: refused, nothing changes.
    d = e.dir("hard")
    db = e.copy(OTHER, d)
    os.link(db, os.path.join(d, "other.mdb"))
    before = digest(db)
    for command in ["compact", "repair", "repair-compact"]:
        rc, out = e.run(command, "db.mdb", cwd=d)
        check(rc == 4 and "hard links" in out, "%s of a file with two hard links: exit %d: %s" % (command, rc, out))
        check(digest(db) == before and os.stat(db).st_nlink == 2 and leftovers(d) == ["db.mdb", "other.mdb"],
              command + " of a file with two hard links changed something")
    os.symlink("nowhere.mdb", os.path.join(d, "dangling.mdb"))
    rc, out = e.run("compact", "dangling.mdb", cwd=d)
    check(rc != 0 and leftovers(d) == ["dangling.mdb", "db.mdb", "other.mdb"],
          "a dangling link: exit %d, files %s: %s" % (rc, leftovers(d), out))
    print("ok: links: hard links and a dangling link refused")


def run_rights(e):
    for command in ["compact", "repair", "repair-compact"]:
        d = e.dir("rights")
        db = e.copy(SMALL, d)
        if ROOT:
            # Another owner's 0644 file in a directory everybody may write.
            os.chmod(d, 0o777)
            preexec = as_user(NOBODY)
        else:
            os.chmod(db, 0o444)
            preexec = None
        before = digest(db)
        st = os.stat(db)
        rc, out = e.run(command, "db.mdb", cwd=d, preexec=preexec)
        check(rc == 4 and "Permission denied" in out, "%s of a file this user may not write: exit %d: %s" % (command, rc, out))
        after = os.stat(db)
        check(digest(db) == before and leftovers(d) == ["db.mdb"] and after.st_uid == st.st_uid and
              after.st_ino == st.st_ino, command + " of a file this user may not write changed something: %s" %
              leftovers(d))
        print("ok: rights: %s refused (%s)" % (command, "another owner" if ROOT else "mode 0444"))

    if not ROOT:
        skip("rights: owner and group kept (needs root to give the file another owner)")
        return
    d = e.dir("owner")
    db = e.copy(SMALL, d)
    os.chown(db, 4321, 8765)
    os.chmod(db, 0o640)
    rc, out = e.run("compact", "db.mdb", cwd=d)
    st = os.stat(db)
    check(rc == 0 and (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (4321, 8765, 0o640),
          "owner, group and mode not kept: exit %d, %d:%d %o: %s" % (rc, st.st_uid, st.st_gid, st.st_mode & 0o7777, out))
    print("ok: rights: owner, group and mode kept")


def run_signals(e):
    # (signal, exit code) by command; the run is stopped while its
    # temporary file is there.
    table = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]
    # Where each run is stopped: while its temporary file is there (for a
    # repair, also while the damaged original is being kept).
    stops = [("compact", False, "kepTemp.mdb"), ("repair", True, "big.repairing.mdb")]
    if not e.a.slow:
        stops.append(("repair", True, "big.damaged.mdb.partial"))
    else:
        skip("signals: a repair stopped while it keeps the damaged original (left to a fast build)")
    for command, damaged, temp in stops:
        for sig, code in table:
            label = "%s stopped by %s beside %s" % (command, signal.Signals(sig).name, temp)
            # The run is frozen (SIGSTOP) as soon as its temporary file is
            # seen; only while the file is still there is it stopped, so the
            # signal lands before the rename, however loaded the machine.
            for attempt in range(5):
                d = e.dir("signals")
                db = e.damaged(d) if damaged else e.big(d)
                before = digest(db)
                p = e.start(command, "big.mdb", cwd=d)
                wait_for(lambda: os.path.exists(os.path.join(d, temp)) or p.poll() is not None, timeout=300,
                         step=0.0005)
                if p.poll() is None:
                    p.send_signal(signal.SIGSTOP)
                    if os.path.exists(os.path.join(d, temp)):
                        break
                    p.send_signal(signal.SIGCONT)
                p.communicate(timeout=600)
            else:
                fail(label + ": the run never stopped while its temporary file was there")
                continue
            p.send_signal(sig)
            p.send_signal(signal.SIGCONT)
            out, err = p.communicate(timeout=600)
            check(p.returncode == code, "%s: exit %d, expected %d: %s" % (label, p.returncode, code, err))
            lines = [line for line in err.splitlines() if line.strip() and not sanitizer_note(line)]
            check(len(lines) == 1 and "unchanged" in lines[0], "%s: not one line saying unchanged: %r" % (label, err))
            check(digest(db) == before, label + ": the database changed")
            check(leftovers(d) == ["big.mdb"], "%s: left behind: %s" % (label, leftovers(d)))
            print("ok: signals: " + label)

    # SIGKILL: the leftover stays and the next run names it.
    d = e.dir("killed")
    db = e.big(d)
    p = e.start("compact", "big.mdb", cwd=d)
    temp = os.path.join(d, "kepTemp.mdb")
    check(wait_for(lambda: os.path.exists(temp) or p.poll() is not None), "kill: no kepTemp.mdb seen")
    p.send_signal(signal.SIGKILL)
    p.communicate()
    if check(os.path.exists(temp), "SIGKILL left no kepTemp.mdb"):
        rc, out = e.run("compact", "big.mdb", cwd=d)
        full = os.path.realpath(temp)
        check(rc == 4 and full in out and "earlier run" in out and "mdbcare check" in out and "rm " in out,
              "the leftover after SIGKILL is not named with its full path and what to do: exit %d: %s" % (rc, out))
        check(len([x for x in out.splitlines() if x.strip()]) == 1, "the leftover report is not one line: " + out)
    print("ok: signals: a SIGKILL leftover is named by the next run")


def run_two_repairs(e):
    d = e.dir("same-repair")
    e.big(d, damaged=True)
    first = e.start("repair", "big.mdb", cwd=d)
    check(wait_for(lambda: os.path.exists(os.path.join(d, "big.repairing.mdb")) or first.poll() is not None,
                   timeout=120), "two repairs: the first made no .repairing.mdb")
    rc, out = e.run("repair", "big.mdb", cwd=d)
    check(rc == 4 and "in use" in out and "earlier" not in out, "two repairs: the second: exit %d: %s" % (rc, out))
    _, err = first.communicate(timeout=300)
    check(first.returncode == 1 and leftovers(d) == ["big.damaged.mdb", "big.mdb"],
          "two repairs: the first: exit %d, files %s: %s" % (first.returncode, leftovers(d), err))
    print("ok: concurrent: two repairs of one database: the second is in use")


def run_concurrent(e):
    # The same database, several times: one runs, the other is in use.
    for i in range(3):
        d = e.dir("same")
        db = e.big(d)
        src = digest(db)
        first = e.start("compact", "big.mdb", cwd=d)
        check(wait_for(lambda: os.path.exists(os.path.join(d, "kepTemp.mdb")) or first.poll() is not None),
              "same database: the first run made no kepTemp.mdb")
        rc, out = e.run("compact", "big.mdb", cwd=d)
        check(rc == 4 and "in use" in out, "same database, try %d: the second run: exit %d: %s" % (i, rc, out))
        _, err = first.communicate(timeout=300)
        check(first.returncode == 0, "same database, try %d: the first run failed: %s" % (i, err))
        check(digest(db) != src and leftovers(d) == ["big.mdb"], "same database: not compacted once: %s" % leftovers(d))
    print("ok: concurrent: the same database twice: one runs, the other is in use")

    # Two repairs of one database: the second never takes the first's
    # .repairing.mdb for one an earlier run left.
    if e.a.slow:
        skip("concurrent: two repairs of one database (left to a fast build)")
    else:
        run_two_repairs(e)

    # Different databases in one directory: the second waits.
    d = e.dir("shared-dir")
    big = e.big(d)
    small = e.copy(OTHER, d, "small.mdb")
    first = e.start("compact", "big.mdb", cwd=d)
    check(wait_for(lambda: os.path.exists(os.path.join(d, "kepTemp.mdb")) or first.poll() is not None),
          "one directory: the first run made no kepTemp.mdb")
    rc, out = e.run("compact", "small.mdb", cwd=d, timeout=300)
    _, err = first.communicate(timeout=300)
    check(first.returncode == 0, "one directory: the first run failed: " + err)
    check(rc == 0 and "waiting" in out, "one directory: the second run did not wait and succeed: exit %d: %s" % (rc, out))
    ok, text = e.same(os.path.join(e.corpus, OTHER), small)
    check(ok and os.path.getsize(small) < os.path.getsize(os.path.join(e.corpus, OTHER)),
          "one directory: the second database was not compacted: " + text)
    check(leftovers(d) == ["big.mdb", "small.mdb"], "one directory: left behind: %s" % leftovers(d))
    print("ok: concurrent: two databases in one directory: the second waited")

    # Readers while a compaction replaces the database: always sound.
    results = []
    for i in range(3):
        d = e.dir("readers")
        e.big(d)
        p = e.start("compact", "big.mdb", cwd=d)
        wait_for(lambda: os.path.exists(os.path.join(d, "kepTemp.mdb")) or p.poll() is not None, step=0.001)
        while p.poll() is None:
            rc, out = e.run("check", "big.mdb", cwd=d)
            results.append(rc)
            check(rc == 0, "a check during a compaction: exit %d: %s" % (rc, out[-400:]))
        p.communicate()
        check(p.returncode == 0, "the compaction beside the checks failed")
    check(len(results) >= 3, "too few checks ran during the compactions (%d)" % len(results))
    print("ok: concurrent: %d checks during compactions, all sound" % len(results))


def run_writers(e):
    cases = [
        ("a POSIX write lock (fcntl)", "f = open(path, 'r+b'); fcntl.lockf(f, fcntl.LOCK_EX)", "db.mdb", "lock (fcntl)"),
        ("a POSIX read lock (fcntl)", "f = open(path, 'rb'); fcntl.lockf(f, fcntl.LOCK_SH)", "db.mdb", "lock (fcntl)"),
        ("an exclusive flock", "f = open(path, 'rb'); fcntl.flock(f, fcntl.LOCK_EX)", "db.mdb", "flock"),
        ("open for writing", "f = open(path, 'r+b')", "db.mdb", "open for writing"),
        ("a lock held on the .ldb (fcntl)", "f = open(path, 'r+b'); fcntl.lockf(f, fcntl.LOCK_EX)", "db.ldb",
         "lock file"),
        ("a lock held on the .ldb (flock)", "f = open(path, 'rb'); fcntl.flock(f, fcntl.LOCK_EX)", "db.ldb",
         "lock file"),
        ("the .ldb open for writing", "f = open(path, 'r+b')", "db.ldb", "lock file"),
    ]
    for what, code, held, says in cases:
        for command in ["compact", "repair"]:
            d = e.dir("writers")
            db = e.copy(SMALL, d)
            if held.endswith(".ldb"):
                with open(os.path.join(d, held), "wb") as f:
                    f.write(b"\0" * 64)
            before = digest(db)
            h = holder(code, os.path.join(d, held))
            try:
                rc, out = e.run(command, "db.mdb", cwd=d)
            finally:
                release(h)
            label = "%s while another process holds %s" % (command, what)
            check(rc == 4 and "in use" in out and says in out, "%s: exit %d: %s" % (label, rc, out))
            check(digest(db) == before and "kepTemp.mdb" not in os.listdir(d), label + ": something changed")
            print("ok: writers: " + label)
    d = e.dir("stale")
    db = e.copy(OTHER, d)
    with open(os.path.join(d, "db.ldb"), "wb") as f:
        f.write(b"\0" * 64)
    rc, out = e.run("compact", "db.mdb", cwd=d)
    stale = [line for line in out.splitlines() if "stale" in line]
    check(rc == 0 and len(stale) == 1 and os.path.getsize(db) < os.path.getsize(os.path.join(e.corpus, OTHER)),
          "a stale .ldb: exit %d: %s" % (rc, out))
    print("ok: writers: a stale .ldb is reported and the run goes on")


def acl_bytes(uid):
    """An access ACL (the kernel's xattr form): owner rw, user `uid` r, group r, mask r, other none."""
    entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 4, uid), (0x04, 4, 0xFFFFFFFF), (0x10, 4, 0xFFFFFFFF),
               (0x20, 0, 0xFFFFFFFF)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", t, p, i) for t, p, i in entries)


def run_metadata(e):
    d = e.dir("xattr")
    db = e.copy(SMALL, d)
    try:
        os.setxattr(db, "user.mdbcare.test", b"kept")
    except OSError as err:
        skip("metadata: user.* attributes not supported here (%s)" % err)
        return
    acl = None
    try:
        os.setxattr(db, "system.posix_acl_access", acl_bytes(NOBODY))
        acl = os.getxattr(db, "system.posix_acl_access")
    except OSError as err:
        skip("metadata: ACLs not supported here (%s)" % err)
    mode = os.stat(db).st_mode & 0o7777
    for command in ["compact", "repair-compact"]:
        rc, out = e.run(command, "db.mdb", cwd=d)
        check(rc == 0, "%s with extended attributes: exit %d: %s" % (command, rc, out))
        check(os.getxattr(db, "user.mdbcare.test") == b"kept", command + ": the user.* attribute was lost")
        if acl is not None:
            got = os.getxattr(db, "system.posix_acl_access") if "system.posix_acl_access" in os.listxattr(db) else None
            check(got == acl, "%s: the ACL was not kept: %r" % (command, got))
        check(os.stat(db).st_mode & 0o7777 == mode, command + ": the mode changed")
        print("ok: metadata: %s keeps user.* attributes%s" % (command, " and the ACL" if acl is not None else ""))

    # A repair that replaces the file: the repaired file and the kept
    # original both carry the attributes.
    d = e.dir("xattr-repair")
    db = e.damaged(d)
    os.setxattr(db, "user.mdbcare.test", b"kept")
    if acl is not None:
        os.setxattr(db, "system.posix_acl_access", acl)
    rc, out = e.run("repair", "big.mdb", cwd=d)
    # Exit 1: the repair lost the broken row.
    check(rc == 1 and os.path.exists(os.path.join(d, "big.damaged.mdb")), "repair with attributes: exit %d: %s" % (rc, out))
    for name in ["big.mdb", "big.damaged.mdb"]:
        path = os.path.join(d, name)
        if not os.path.exists(path):
            continue
        check(os.getxattr(path, "user.mdbcare.test") == b"kept", "repair: %s lost the user.* attribute" % name)
        if acl is not None:
            check(os.getxattr(path, "system.posix_acl_access") == acl, "repair: %s lost the ACL" % name)
    print("ok: metadata: repair keeps them on the repaired file and on the kept original")


def run_special(e):
    d = e.dir("special")
    os.mkfifo(os.path.join(d, "pipe.mdb"))
    os.mkdir(os.path.join(d, "dir.mdb"))
    os.symlink("/dev/null", os.path.join(d, "device.mdb"))
    for name in ["pipe.mdb", "dir.mdb", "device.mdb"]:
        for command in [["check"], ["dump"], ["compact"], ["repair"]]:
            t0 = time.monotonic()
            try:
                rc, out = e.run(*command, name, cwd=d, timeout=20)
            except subprocess.TimeoutExpired:
                fail("%s %s blocked" % (command[0], name))
                continue
            check(rc != 0 and time.monotonic() - t0 < 10, "%s %s: exit %d: %s" % (command[0], name, rc, out))
            check(sorted(os.listdir(d)) == ["device.mdb", "dir.mdb", "pipe.mdb"],
                  "%s %s created something: %s" % (command[0], name, os.listdir(d)))
    print("ok: special: a named pipe, a directory and a device are refused at once")


def run_leftovers(e):
    # A file-size limit: an error with a message, nothing left.
    d = e.dir("fsize")
    db = e.copy(OTHER, d)
    before = digest(db)
    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))
    for command in ["compact", "repair-compact"]:
        rc, out = e.run(command, "db.mdb", cwd=d, preexec=limit)
        check(rc == 4 and "File too large" in out, "%s under a file-size limit: exit %d: %s" % (command, rc, out))
        check(digest(db) == before and leftovers(d) == ["db.mdb"], command + " under a file-size limit left %s" %
              leftovers(d))
    print("ok: leftovers: a file-size limit is an error with a message")

    if not ROOT:
        skip("leftovers: an immutable database and a sticky directory (need root)")
        return
    d = e.dir("immutable")
    db = e.copy(OTHER, d)
    if subprocess.run(["chattr", "+i", db], stderr=subprocess.DEVNULL).returncode != 0:
        skip("leftovers: chattr +i is not supported here")
    else:
        try:
            before = digest(db)
            rc, out = e.run("compact", "db.mdb", cwd=d)
            check(rc == 4 and "Operation not permitted" in out, "an immutable database: exit %d: %s" % (rc, out))
            check(digest(db) == before and leftovers(d) == ["db.mdb"], "an immutable database: left %s" % leftovers(d))
        finally:
            subprocess.run(["chattr", "-i", db])
        print("ok: leftovers: an immutable database: the copy is removed and the reason printed")

    # A sticky directory: the user may write the file but not rename over
    # another user's name there.
    d = e.dir("sticky")
    os.chmod(d, 0o1777)
    db = e.copy(OTHER, d)
    os.chown(db, NOBODY, NOBODY)
    os.chmod(db, 0o666)
    before = digest(db)
    rc, out = e.run("compact", "db.mdb", cwd=d, preexec=as_user(12345))
    check(rc == 4 and "cannot rename" in out, "a sticky directory: exit %d: %s" % (rc, out))
    check(digest(db) == before and leftovers(d) == ["db.mdb"], "a sticky directory: left %s" % leftovers(d))
    print("ok: leftovers: a sticky directory: the copy is removed and the reason printed")


GROUPS = {"links": run_links, "rights": run_rights, "signals": run_signals, "concurrent": run_concurrent,
          "writers": run_writers, "metadata": run_metadata, "special": run_special, "leftovers": run_leftovers}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mdbcare", required=True)
    ap.add_argument("--shared", required=True)
    ap.add_argument("--slow", action="store_true")
    ap.add_argument("group", choices=sorted(GROUPS))
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)  # other users of the rights tests reach their directories
        GROUPS[a.group](Env(a, tmp))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
