# Sourced by scripts: `needs NAME TOOL...` stops NAME with a one-line error
# that says how to install the first TOOL that is missing.
needs() {
  local who="$1" tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$who: $tool is missing (apt-get install $tool)" >&2
      exit 1
    fi
  done
}
