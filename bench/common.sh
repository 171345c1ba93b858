# What the scripts in bench/ share; each sources it as it starts.

# shellcheck source=tools/usage.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tools/usage.sh"

# program NAME ROOT [PATH]: prints the program to run as an absolute path:
# PATH, taken from where the user stands, or else the default build's under
# ROOT. If there is none, says which preset builds it and exits 1.
program() {
  local bin=${3:-$2/build/default/bin/channels}
  [[ -x $bin ]] || {
    echo "$1: no program at $bin; build it with 'cmake --workflow --preset default', or name one" >&2
    exit 1
  }
  echo "$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
}

# options NAME MOST SCRIPT ARG...: answers -h and --help with SCRIPT's usage,
# and refuses any other option, or more than MOST arguments, in one line.
options() {
  local name=$1 most=$2 script=$3
  shift 3
  case ${1:-} in
    -h | --help) usage "$script"; exit 0 ;;
    -*) echo "$name: no option $1 (see --help)" >&2; exit 2 ;;
  esac
  [[ $# -le $most ]] || { echo "$name: too many arguments, $# (see --help)" >&2; exit 2; }
}
