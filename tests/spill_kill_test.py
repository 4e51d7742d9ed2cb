#!/usr/bin/env python3
"""A compaction killed with SIGKILL while its scratch files exist.

Usage: spill_kill_test.py --jet-compact JET_COMPACT --make-workload MAKE_WORKLOAD --shared SHARED_DIR

A generated database (make_workload) is compacted by jet_compact with a
memory budget small enough that index entries and row places go to scratch
files beside the destination. Each run is watched through /proc until one of
its descriptors is a scratch file (unnamed: a file in the folder that has no
name), then killed with SIGKILL, at once or a little later. After each kill
the source is byte for byte what it was, and the folder holds the source and
the destination the run had created (the leftover of any killed run), and
nothing else: the scratch files had no name to leave behind. A last run with
the same budget, not killed, writes the same bytes as a run with the default
budget.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inplace_test import digest, fail, failures  # noqa: E402  the in-place tests' checks and their list of failures

BUDGET = 16384  # bytes: every index spills
KILLS = 6


def scratch_fds(pid, folder):
    """The descriptors of `pid` on files of `folder` that have no name."""
    found = []
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return found
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if os.path.dirname(target) == folder and target.endswith(" (deleted)"):
            found.append(target)
    return found


def compact(jet_compact, src, dst, budget=None):
    cmd = [jet_compact] + (["--memory-budget", str(budget)] if budget else []) + [src, dst]
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jet-compact", required=True)
    ap.add_argument("--make-workload", required=True)
    ap.add_argument("--shared", required=True)
    ap.add_argument("--seed", type=int, default=20270103)
    a = ap.parse_args()
    template = os.path.join(a.shared, "corpus", "generated", "mixed-v2003.mdb")
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.realpath(os.path.join(tmp, "db"))
        os.mkdir(folder)
        src = os.path.join(folder, "src.mdb")
        dst = os.path.join(folder, "out.mdb")
        subprocess.run([a.make_workload, "--seed", "3", template, "16M", src], check=True, stdout=subprocess.DEVNULL)
        original = digest(src)
        # What a run with the default budget writes: the last run must write it too.
        reference = os.path.join(tmp, "reference.mdb")
        rc, out = compact(a.jet_compact, src, reference)
        expected = digest(reference) if rc == 0 else fail("the compaction with the default budget failed: " + out)
        rng = random.Random(a.seed)
        killed_with_scratch = 0
        for i in range(KILLS):
            later = i % 2 == 1  # every other kill waits a little after the first scratch file
            p = subprocess.Popen([a.jet_compact, "--memory-budget", str(BUDGET), src, dst], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seen = []
            while p.poll() is None and not seen:
                seen = scratch_fds(p.pid, folder)
            if seen and later:
                time.sleep(rng.uniform(0.001, 0.01))
            still = p.poll() is None and scratch_fds(p.pid, folder)
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            p.wait()
            if not seen:
                fail("run %d ended (exit %s) before a scratch file was seen" % (i, p.returncode))
            elif still:
                killed_with_scratch += 1
            if digest(src) != original:
                fail("kill %d: the source changed" % i)
            left = sorted(os.listdir(folder))
            if left != ["out.mdb", "src.mdb"] and left != ["src.mdb"]:
                fail("kill %d: the folder holds %s" % (i, left))
            if os.path.exists(dst):
                os.remove(dst)
        if killed_with_scratch < KILLS // 2:
            fail("only %d runs were killed while a scratch file was open" % killed_with_scratch)
        rc, out = compact(a.jet_compact, src, dst, BUDGET)
        if rc != 0:
            fail("the run after the kills failed: " + out)
        elif digest(dst) != expected:
            fail("the run after the kills wrote other bytes than a run with the default budget")
        if sorted(os.listdir(folder)) != ["out.mdb", "src.mdb"]:
            fail("after the last run the folder holds %s" % sorted(os.listdir(folder)))
        print("spill kill: %d kills, %d of them while a scratch file was open" % (KILLS, killed_with_scratch))


if __name__ == "__main__":
    main()
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")
