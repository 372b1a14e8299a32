#!/usr/bin/env bash
# The user's first commands, run as a user runs them: scripts/run --help
# answers at once, before anything is set up or built, and hxfs takes the
# state scripts/run uses from whatever folder it is started in.
# Arguments: the hxfs to run.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
hxfs=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# No build directory: --help must neither configure nor build one.
out=$(HX_BUILD_DIR="$work/build" "$top/scripts/run" --help 2>&1)
status=$?
[ "$status" = 0 ] || fail "scripts/run --help exits $status"
[ ! -e "$work/build" ] || fail "scripts/run --help made $work/build"
for word in --clock --for --state --console HX_MODULES HX_MOD_APPS HX_BUILD_DIR HX_JOBS "$top/var"; do
  grep -qF -- "$word" <<<"$out" || fail "scripts/run --help names no $word"
done
if grep -q 'appsfw' <<<"$out"; then fail "scripts/run --help prints the image's usage"; fi

# A folder with a var/ of its own that holds no chip: hxfs must not take it.
mkdir "$work/var"
out=$(cd "$work" && "$hxfs" ls / 2>&1)
if grep -q 'state var ' <<<"$out"; then fail "hxfs took ./var: $out"; fi
out=$(cd "$work" && "$hxfs" 2>&1)
grep -qF "$top/var" <<<"$out" || fail "hxfs names no default state $top/var: $out"

exit "$failed"
