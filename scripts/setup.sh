#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, and only
# what is missing. Safe to run again. Set MDBCARE_SKIP_ORACLE=1 to leave out
# the independent readers that only the tests use, MDBCARE_SKIP_QT=1 to leave
# out Qt (the build then makes the console parts only).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

have_cmd g++ || need+=(g++)
have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_pkg libgtest-dev || need+=(libgtest-dev)
have_pkg libgmock-dev || need+=(libgmock-dev)
have_cmd clang++ || need+=(clang)
have_cmd clang-format || need+=(clang-format)
have_pkg libclang-rt-14-dev || need+=(libclang-rt-14-dev)
have_cmd zstd || need+=(zstd)
have_cmd python3 || need+=(python3)
[ -x /usr/bin/time ] || need+=(time)
# The desktop face: Qt 6 for the Qt dialogs, mdbcare-gui and the Qt
# Designer plugin, Xvfb for their tests, a font for their windows.
if [ "${MDBCARE_SKIP_QT:-0}" != 1 ]; then
  have_pkg qt6-base-dev || need+=(qt6-base-dev)
  have_pkg qt6-tools-dev || need+=(qt6-tools-dev)
  have_cmd Xvfb || need+=(xvfb)
  have_pkg fonts-dejavu-core || need+=(fonts-dejavu-core)
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
else
  echo "setup: build tools present"
fi

if [ "${MDBCARE_SKIP_ORACLE:-0}" != 1 ]; then
  oracle="$here/../shared/oracle/install.sh"
  if [ -f "$oracle" ]; then
    bash "$oracle"
  else
    echo "setup: no ../shared/oracle beside the checkout; the oracle tests will say so" >&2
  fi
fi
