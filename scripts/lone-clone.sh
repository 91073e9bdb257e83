#!/usr/bin/env bash
# Proves that a clone of this repository is the whole product: clones the
# committed checkout into an empty temporary folder with nothing beside it,
# runs the README's main-job command there, then runs the main job again
# under strace and fails if it opened any path outside the clone and the
# system folders. HOME and TMPDIR point into the clone's build folder, so a
# model downloaded by the machine's user is not picked up either.
#
#   scripts/lone-clone.sh
#
# The build reuses the compiler cache: ccache sees paths relative to each
# tree's root, so the clone's objects are the ones already built here.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/needs.sh"
needs lone-clone git strace

parent="$(mktemp -d)"
trap 'rm -rf "$parent"' EXIT
clone="$parent/kestrune"
git clone --quiet --no-hardlinks "$root" "$clone"
if [ -e "$parent/shared" ] || [ "$(ls -A "$parent")" != "kestrune" ]; then
  echo "lone-clone: $parent holds more than the clone" >&2
  exit 1
fi

command="$(grep -m1 -E '^    \./scripts/setup\.sh .*--target demo' "$root/README.md" | sed 's/^    //')"
if [ -z "$command" ]; then
  echo "lone-clone: README.md names no main-job command (setup ... --target demo)" >&2
  exit 1
fi
mkdir -p "$clone/build/home" "$clone/build/tmp"
# The compiler cache stays where it is although HOME moves.
if command -v ccache >/dev/null; then
  CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
  export CCACHE_DIR
fi
export CCACHE_BASEDIR="$clone" CCACHE_NOHASHDIR=true
export HOME="$clone/build/home" TMPDIR="$clone/build/tmp"
unset KESTRUNE_MODEL KESTRUNE_DOWNLOAD_BASE KESTRUNE_BUILD_DIR XDG_CACHE_HOME XDG_CONFIG_HOME
echo "== lone-clone: in $clone: $command"
(cd "$clone" && bash -c "$command")

echo "== lone-clone: the main job again, under strace"
trace="$clone/build/demo.strace"
(cd "$clone" && strace -f -qq -y -o "$trace" -e trace=open,openat,openat2,creat,execve,truncate \
  ./scripts/demo.sh >/dev/null)
# The first quoted argument of each call is its path (but a failed execve
# is only the search along PATH); strace shows the
# folder that a relative one is relative to (the working folder for
# AT_FDCWD); execve's have none and run from the clone.
outside="$(python3 - "$trace" "$clone" <<'PYTHON'
import os, re, sys
trace, clone = sys.argv[1:]
allowed = [clone, "/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc", "/proc", "/sys", "/dev"]
call = re.compile(r'^\d+ +\w+\((?:[A-Z_0-9]+<([^>]*)>, )?"([^"]*)"')
found = set()
for line in open(trace, errors="replace"):
    match = call.match(line)
    failed_exec = " execve(" in line and re.search(r"= -1 E[A-Z]+ ", line)
    if match and not failed_exec:
        path = os.path.normpath(os.path.join(match.group(1) or clone, match.group(2)))
        if not any(path == top or path.startswith(top + "/") for top in allowed):
            found.add(path)
print("\n".join(sorted(found)))
PYTHON
)"
if [ -n "$outside" ]; then
  echo "lone-clone: the main job opened paths outside the clone:" >&2
  echo "$outside" >&2
  exit 1
fi
echo "== lone-clone: passed (the main job read nothing outside $clone and the system folders)"
