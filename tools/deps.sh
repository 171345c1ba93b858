#!/usr/bin/env bash
# Installs, with apt-get and only where missing, the Debian packages a build
# needs:
#   tools/deps.sh         the program alone: a C++ compiler, CMake and Ninja
#   tools/deps.sh tests   and what the default workflow's suites need
#   tools/deps.sh bench   and what the measurements in bench/ need (hyperfine,
#                         GNU time, strace, stress-ng)
#   tools/deps.sh peers   and the peers bench/peers.py measures the channel
#                         against: Rust's cargo with crossbeam-channel's
#                         packaged source, Go, Boost.Fiber; and stress-ng
#   tools/deps.sh all     and what every step of .ci/run needs (the peers,
#                         Clang and libc++, the sanitizers' runtimes,
#                         MinGW-w64 and Wine, the cross compilers for
#                         Debian's other release architectures and
#                         qemu-user, stress-ng, the format and lint checks,
#                         clang-cl with LLVM's linker and librarian,
#                         dpkg-buildflags, pkg-config)
#   tools/deps.sh --help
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

mode=${1:-program}
case $mode in
  -h | --help)
    sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
  program | tests | bench | peers | all) ;;
  *)
    echo "deps.sh: no mode '$mode'; give tests, bench, peers or all, or nothing (see --help)" >&2
    exit 2
    ;;
esac
[[ $# -le 1 ]] || { echo "deps.sh: one mode at most (see --help)" >&2; exit 2; }

need cmake cmake
need ninja-build ninja
need g++ g++
if [[ $mode == tests || $mode == all ]]; then
  need python3 python3
  need libgtest-dev
  need libgmock-dev
  need googletest
  need libbenchmark-dev
  need libboost-fiber-dev
  need relacy-dev
  need valgrind valgrind
fi
if [[ $mode == bench ]]; then
  need hyperfine hyperfine
  need time /usr/bin/time
  need strace strace
  need stress-ng stress-ng
  need python3 python3
fi
if [[ $mode == peers || $mode == all ]]; then
  need python3 python3
  need stress-ng stress-ng
  need cargo cargo
  need librust-crossbeam-channel-dev
  need golang-go go
  need libboost-fiber-dev
  need libbenchmark-dev
  need libgtest-dev
fi
if [[ $mode == all ]]; then
  need clang clang++
  need libc++-dev
  need libc++abi-dev
  need clang-format clang-format
  need clang-tidy clang-tidy
  need stress-ng stress-ng
  need g++-mingw-w64-x86-64-posix x86_64-w64-mingw32-g++-posix
  need wine64 /usr/lib/wine/wine64
  # One per cross preset: the compiler for the target triple it names.
  triples=$(sed -n 's/^ *"CROSS_TRIPLE": "\([^"]*\)".*/\1/p' "$(dirname "$0")/../CMakePresets.json")
  [[ -n $triples ]] || {
    echo "tools/deps.sh: no CROSS_TRIPLE found in CMakePresets.json; has the preset's spelling changed?" >&2
    exit 1
  }
  for triple in $triples; do
    need "g++-$triple" "$triple-g++"
  done
  need qemu-user qemu-aarch64
  need clang-14 clang-cl-14
  need lld-14 lld-link-14
  need llvm-14 llvm-lib-14
  need dpkg-dev dpkg-buildflags
  need pkgconf pkg-config
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi
