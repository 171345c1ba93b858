#!/usr/bin/env bash
# Installs, with apt-get and only where missing, the Debian packages that
# building and testing need: `tools/deps.sh` for the default workflow,
# `tools/deps.sh all` for everything .ci/run does (the sanitizer, Clang and
# Windows workflows, the soak, the format and lint checks).
set -euo pipefail

missing=()
# need PACKAGE [COMMAND]: PACKAGE is wanted unless COMMAND (or, with none, the package) is present.
need() {
  if [[ $# -gt 1 ]]; then
    command -v "$2" >/dev/null 2>&1 && return
  else
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed' && return
  fi
  missing+=("$1")
}

need cmake cmake
need ninja-build ninja
need g++ g++
need python3 python3
need libgtest-dev
need libgmock-dev
need googletest
need libbenchmark-dev
need libboost-fiber-dev
need relacy-dev
need valgrind valgrind
if [[ ${1:-} == all ]]; then
  need clang clang++
  need clang-format clang-format
  need clang-tidy clang-tidy
  need stress-ng stress-ng
  need g++-mingw-w64-x86-64-posix x86_64-w64-mingw32-g++-posix
  need wine64 /usr/lib/wine/wine64
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi
