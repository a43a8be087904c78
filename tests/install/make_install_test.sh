#!/usr/bin/env bash
# `make install` into a fresh PREFIX, then a new project built, run and tested with nothing
# but the installed tool on PATH. Arguments: the source directory and the build directory.
set -u
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The build is the one under test: its `build` prerequisite is not remade.
if ! env -u DESTDIR make -s -C "$source_dir" -o build -o deps install BUILD="$build_dir" PREFIX="$prefix" \
    > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi

for f in bin/tuvo bin/tuvo-compiler.tubc; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -x "$prefix/bin/tuvo" ] || fail "bin/tuvo not executable"
if readelf -S "$prefix/bin/tuvo" | grep -q '\.debug_'; then fail "bin/tuvo carries debug sections"; fi
# What a build directory's standard library holds, the installed one holds too.
if [ -d "$build_dir/share/tuvo/stdlib" ]; then
  diff -r "$build_dir/share/tuvo/stdlib" "$prefix/share/tuvo/stdlib" > /dev/null || fail "stdlib differs"
fi

# Only the installed tool: no other directory on PATH, no compiler named by the environment.
run() {
  (cd "$1" && shift && env -i HOME="$work" PATH="$prefix/bin" TMPDIR="$work" "$@")
}
expect() {
  local what=$1 want=$2 got=$3
  [ "$got" = "$want" ] || fail "$what: expected [$want], got [$got]"
}
expect "new" "created x" "$(run "$work" tuvo new x 2>&1)"
expect "build" "built build/hello-tuvo.tubc" "$(run "$work/x" tuvo build 2>&1)"
expect "run" "built build/hello-tuvo.tubc
confirmed" "$(run "$work/x" tuvo run 2>&1)"
expect "test" "1 project tests passed" "$(run "$work/x" tuvo test 2>&1)"
expect "run a file" "confirmed" "$(run "$work/x" tuvo run src/main.tuvo 2>&1)"

if [ "$failures" -eq 0 ]; then
  echo "1 passed, 0 failed"
  exit 0
fi
echo "0 passed, 1 failed"
exit 1
