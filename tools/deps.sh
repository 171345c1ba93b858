#!/usr/bin/env bash
# Installs, with apt-get and only where missing, the Debian packages a build
# needs. Every group brings the program's own needs (a C++ compiler, CMake
# and Ninja) and what it names:
#   tools/deps.sh [program]   nothing more
#   tools/deps.sh tests       what the default workflow's suites need:
#                             Python 3, GoogleTest, Google Benchmark,
#                             Boost.Fiber, Relacy, valgrind
#   tools/deps.sh bench       what the measurements in bench/ need:
#                             hyperfine, GNU time, strace, stress-ng, Python 3
#   tools/deps.sh peers       the peers bench/peers.py measures the channel
#                             against: Rust's cargo with crossbeam-channel's
#                             packaged source, Go, Boost.Fiber, and package
#                             lists that know Boost 1.81 (whose headers the
#                             benchmark downloads and unpacks, for Asio's
#                             channel); and stress-ng
#   tools/deps.sh clang       Clang and libc++
#   tools/deps.sh windows     MinGW-w64 and Wine
#   tools/deps.sh CROSS       the cross compiler of the Linux cross preset
#                             CROSS (aarch64, armhf, ...), and qemu-user
#   tools/deps.sh clang-cl    clang-cl with LLVM's linker and librarian
#   tools/deps.sh lint        clang-format and clang-tidy
#   tools/deps.sh packaging   dpkg-buildflags and pkg-config
#   tools/deps.sh all         every group above, every cross preset's
#   tools/deps.sh python      Python 3 alone, which reads the presets
# Several groups may be given at once.
#   tools/deps.sh --help
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/usage.sh
. "$root/tools/usage.sh"

missing=()
unknown=()
# need PACKAGE [COMMAND]: PACKAGE is wanted unless COMMAND (or, with none, the package) is present.
need() {
  if [[ $# -gt 1 ]]; then
    command -v "$2" >/dev/null 2>&1 && return
  else
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed' && return
  fi
  missing+=("$1")
}

# downloadable PACKAGE: PACKAGE, which is downloaded rather than installed,
# must be known to the package lists; they are refreshed if it is not.
downloadable() {
  apt-cache show "$1" >/dev/null 2>&1 || unknown+=("$1")
}

# install: installs what is missing so far, in one apt-get run; refreshes
# the package lists first unless that was done in the last hour (as CI's
# steps, each installing its own, would otherwise do over and over), or
# at once if they do not know a package to download.
install() {
  [[ ${#missing[@]} -gt 0 || ${#unknown[@]} -gt 0 ]] || return 0
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  if [[ ${#unknown[@]} -gt 0 ||
    -z $(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 -print -quit 2>/dev/null) ]]; then
    "${sudo[@]}" apt-get update -qq
  fi
  for package in "${unknown[@]}"; do
    apt-cache show "$package" >/dev/null 2>&1 || { echo "deps.sh: no package $package in the package lists" >&2; exit 1; }
  done
  unknown=()
  [[ ${#missing[@]} -gt 0 ]] || return 0
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
  missing=()
}

case ${1:-} in
  -h | --help)
    usage "$0"
    exit 0
    ;;
esac

# The cross presets, read from the presets themselves, which takes Python.
need python3 python3
install
declare -A triple
while read -r name target; do
  triple[$name]=$target
done < <(python3 "$root/tools/presets.py" cross)

groups=("$@")
[[ ${#groups[@]} -gt 0 ]] || groups=(program)
if [[ " ${groups[*]} " == *" all "* ]]; then
  groups=(tests bench peers clang windows "${!triple[@]}" clang-cl lint packaging)
fi

need cmake cmake
need ninja-build ninja
need g++ g++
for group in "${groups[@]}"; do
  case $group in
    program | python) ;;
    tests)
      need libgtest-dev
      need libgmock-dev
      need googletest
      need libbenchmark-dev
      need libboost-fiber-dev
      need relacy-dev
      need valgrind valgrind
      ;;
    bench)
      need hyperfine hyperfine
      need time /usr/bin/time
      need strace strace
      need stress-ng stress-ng
      ;;
    peers)
      need stress-ng stress-ng
      need cargo cargo
      need librust-crossbeam-channel-dev
      need golang-go go
      need libboost-fiber-dev
      need libbenchmark-dev
      need libgtest-dev
      downloadable libboost1.81-dev
      ;;
    clang)
      need clang clang++
      need libc++-dev
      need libc++abi-dev
      ;;
    windows)
      need g++-mingw-w64-x86-64-posix x86_64-w64-mingw32-g++-posix
      need wine64 /usr/lib/wine/wine64
      ;;
    clang-cl)
      need clang-14 clang-cl-14
      need lld-14 lld-link-14
      need llvm-14 llvm-lib-14
      ;;
    lint)
      need clang-format clang-format
      need clang-tidy clang-tidy
      ;;
    packaging)
      need dpkg-dev dpkg-buildflags
      need pkgconf pkg-config
      ;;
    *)
      if [[ -n ${triple[$group]:-} ]]; then
        need "g++-${triple[$group]}" "${triple[$group]}-g++"
        need qemu-user
      else
        echo "deps.sh: no group '$group'; see --help for the groups" >&2
        exit 2
      fi
      ;;
  esac
done
install
