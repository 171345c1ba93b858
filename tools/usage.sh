# Sourced by the project's shell scripts, each of which opens with a comment
# that says what it does and how to call it.

# usage SCRIPT: prints the comment at the head of SCRIPT, up to its `set`
# line, without its comment marks: the script's answer to --help.
usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$1"; }
