#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR DATA_DIR
#
# Installs BUILD_DIR into a temporary prefix, moves the prefix elsewhere (an
# installation must not depend on where it was first put) and checks it: the
# programs, the man page and the completion, and a program built against the
# package with CMake and with pkg-config that reads a recording.
set -euo pipefail
build="$1" source="$2" data="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$work/first" >"$work/install.log" ||
  fail "cmake --install failed: $(tail -n 5 "$work/install.log")"
mv "$work/first" "$work/prefix"
prefix="$work/prefix"
libdir="$(dirname "$(find "$prefix" -name kestrune.pc -path '*/pkgconfig/*')")/.."

for file in bin/kestrune bin/kestrune-convert bin/ZandrelANEHelper bin/caretpeek \
  share/man/man1/kestrune.1 share/bash-completion/completions/kestrune \
  include/kestrune/Kestrune/Core/Kestrune.hpp include/kestrune/OrvaneCore/Logging.hpp \
  include/kestrune/Platform/ML/MLModel.hpp; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
for file in cmake/Kestrune/KestruneConfig.cmake libkestrune.a libkestrune-platform-ml.a; do
  [ -e "$libdir/$file" ] || fail "lib/$file is not installed"
done
# Nothing installed may point back at the build or the source tree.
if grep -rlF -e "$build" -e "$source" "$libdir/cmake" "$libdir/pkgconfig" \
  "$prefix/share" >"$work/leaks"; then
  fail "files name the build or source tree: $(cat "$work/leaks")"
fi

version="$("$prefix/bin/kestrune" --version)"
grep -qx 'kestrune [0-9]*\.[0-9]*\.[0-9]*' <<<"$version" || fail "--version printed: $version"
grep -q '^runtime: .*kernels.*GEMM.*[0-9] worker threads$' <<<"$version" ||
  fail "--version names no runtime: $version"

# The man page renders without warnings and holds the manual's commands.
man_text="$(groff -man -Tutf8 -P-cbou -ww "$prefix/share/man/man1/kestrune.1" 2>"$work/groff.err")"
[ ! -s "$work/groff.err" ] || fail "man page warnings: $(cat "$work/groff.err")"
for word in NAME SYNOPSIS transcribe detect-language completion; do
  grep -q "$word" <<<"$man_text" || fail "the man page lacks $word"
done
bash -c "source '$prefix/share/bash-completion/completions/kestrune' && complete -p kestrune" \
  >/dev/null || fail "the bash completion does not register for kestrune"

recording="$data/audio/speech.flac"

cp "$source/tests/install/consumer.cpp" "$work/consumer.cpp"
mkdir "$work/with-cmake"
cp "$source/tests/install/consumer.cmake" "$work/with-cmake/CMakeLists.txt"
cp "$work/consumer.cpp" "$work/with-cmake/"
cmake -S "$work/with-cmake" -B "$work/with-cmake/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 || fail "configure: $(tail -n 20 "$work/cmake.log")"
cmake --build "$work/with-cmake/build" >>"$work/cmake.log" 2>&1 ||
  fail "build with CMake: $(tail -n 20 "$work/cmake.log")"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags="$(pkg-config --cflags --libs kestrune)" || fail "pkg-config knows no kestrune"
# shellcheck disable=SC2086
c++ -std=c++20 -O1 "$work/consumer.cpp" -o "$work/with-pkg-config" $flags 2>"$work/cc.log" ||
  fail "build with pkg-config: $(tail -n 20 "$work/cc.log")"

for program in "$work/with-cmake/build/consumer" "$work/with-pkg-config"; do
  samples="$("$program" "$recording")" || fail "$program failed"
  [ "$samples" = 57710 ] || fail "$program read $samples samples of $recording, not 57710"
done
echo "install test: installed, moved, and built against with CMake and pkg-config"
