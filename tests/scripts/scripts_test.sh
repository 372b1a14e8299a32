#!/usr/bin/env bash
# The user's first commands, run as a user runs them: scripts/run --help
# answers at once, before anything is set up or built; hxfs takes the state
# scripts/run uses from whatever folder it is started in; scripts/build
# configures the way scripts/test's comment says.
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

# scripts/build applies its settings to a tree that another script
# configured first (scripts/test's benchmarks), and configures a new tree
# once. A cmake of the test's own records what it is asked.
mkdir "$work/bin"
cat >"$work/bin/cmake" <<FAKE
#!/usr/bin/env bash
echo "\$*" >>"$work/cmake.log"
args=("\$@")
for ((i = 0; i + 1 < \${#args[@]}; i++)); do
  if [ "\${args[i]}" = -B ]; then mkdir -p "\${args[i + 1]}" && touch "\${args[i + 1]}/build.ninja"; fi
done
FAKE
chmod +x "$work/bin/cmake"
mkdir "$work/tree"
touch "$work/tree/build.ninja"
HX_BUILD_DIR="$work/tree" PATH="$work/bin:$PATH" "$top/scripts/build" -DHX_BENCH=ON >/dev/null 2>&1 ||
  fail "scripts/build on a configured tree failed"
grep -q -- "-B $work/tree .*-DHX_BENCH=ON" "$work/cmake.log" ||
  fail "scripts/build left the configured tree's settings as they were: $(cat "$work/cmake.log")"
: >"$work/cmake.log"
HX_BUILD_DIR="$work/fresh" PATH="$work/bin:$PATH" "$top/scripts/build" -DHX_BENCH=ON >/dev/null 2>&1 ||
  fail "scripts/build on a new tree failed"
[ "$(grep -c -- "-B $work/fresh" "$work/cmake.log")" = 1 ] ||
  fail "scripts/build configured a new tree other than once: $(cat "$work/cmake.log")"
grep -q -- "--build $work/fresh" "$work/cmake.log" || fail "scripts/build built nothing: $(cat "$work/cmake.log")"

exit "$failed"
