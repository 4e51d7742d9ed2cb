#!/bin/sh
# dump asks for a missing password on the terminal, with echo off: run it on
# a pseudo-terminal (script(1)) and type the password.
#   dump_tty_test.sh JET_DUMP PASSWORD_DATABASE
set -u
out=$( (sleep 1; printf 'password\n') | timeout 60 script -qec "$1 '$2' Table1" /dev/null)
case "$out" in
  *"Database password:"*) ;;
  *) echo "no prompt: $out"; exit 1 ;;
esac
case "$out" in
  *"== Table Table1"*) ;;
  *) echo "not opened with the typed password: $out"; exit 1 ;;
esac
# With echo off the typed password never shows up as a line of its own.
if printf '%s\n' "$out" | tr -d '\r' | grep -qx 'password'; then
  echo "the password was echoed"
  exit 1
fi
echo ok
