#!/usr/bin/env python3
"""Runs one test program with a display server of its own.

    with_display.py PROGRAM [ARGS...]

Starts Xvfb on a free display (Xvfb picks the number itself and reports it
through -displayfd, so parallel tests never race for one), runs PROGRAM
with DISPLAY set to it and the xcb platform plugin, stops the server and
exits with the program's status. Without Xvfb, an existing $DISPLAY is used.
When no display server can be had at all it says so in one line and exits
with 77, which CTest reports as a skipped test.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SKIP = 77


def start_xvfb():
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        return None, None, "Xvfb is not installed"
    read_fd, write_fd = os.pipe()
    try:
        server = subprocess.Popen(
            [xvfb, "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except OSError as e:
        return None, None, "Xvfb could not be started (%s)" % e
    os.close(write_fd)
    with os.fdopen(read_fd) as r:
        number = r.readline().strip()
    if not number.isdigit():
        server.kill()
        err = server.communicate()[1].decode(errors="replace").strip().splitlines()
        return None, None, "Xvfb did not start (%s)" % (err[-1] if err else "no display number")
    return server, ":" + number, None


def main():
    if len(sys.argv) < 2:
        print("usage: with_display.py PROGRAM [ARGS...]", file=sys.stderr)
        return 2
    # Stopped from outside (a CTest timeout): still stop the server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    server, display, why = start_xvfb()
    if display is None:
        display = os.environ.get("DISPLAY")
        if not display:
            print("no display server can be started (%s, no $DISPLAY): Qt test skipped" % why)
            return SKIP
    env = dict(os.environ)
    env["DISPLAY"] = display
    env["QT_QPA_PLATFORM"] = "xcb"
    env.pop("WAYLAND_DISPLAY", None)
    runtime = tempfile.mkdtemp(prefix="mdbcare-xdg-")
    os.chmod(runtime, 0o700)
    env["XDG_RUNTIME_DIR"] = runtime
    try:
        return subprocess.call(sys.argv[1:], env=env)
    finally:
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
