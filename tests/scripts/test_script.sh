#!/usr/bin/env bash
# scripts/test in a scratch tree whose deps and build steps and ctest are stand-ins: it heads
# each phase, ends with one line for the whole run and fails when anything failed, also when
# the failure lies far above that line. Usage: test_script.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$tmp/tree/scripts" "$tmp/bin"
cp "$source_dir/scripts/test" "$tmp/tree/scripts/test"
printf '#!/bin/sh\nexit 0\n' >"$tmp/tree/scripts/deps"
# build DIR ...: fails for the folder named in $BROKEN_BUILD.
cat >"$tmp/tree/scripts/build" <<'STUB'
#!/bin/sh
mkdir -p "$1"
[ "$(basename "$1")" != "$BROKEN_BUILD" ] || { echo "stand-in build: failed" >&2; exit 1; }
STUB
# ctest --test-dir DIR ...: "FAILED TOTAL" from $RESULT_build or $RESULT_build_asan, or "none"
# for a run that ends without its summary; its options go to DIR/ctest.args.
cat >"$tmp/bin/ctest" <<'STUB'
#!/usr/bin/env bash
dir=$2
name=RESULT_$(basename "$dir" | tr - _)
echo "$* ASAN_OPTIONS=${ASAN_OPTIONS:-}" >"$dir/ctest.args"
echo "Test project $dir"
[ "${!name}" != none ] || exit 1
read -r failed total <<<"${!name}"
echo "$(( (total - failed) * 100 / total ))% tests passed, $failed tests failed out of $total"
[ "$failed" = 0 ]
STUB
chmod +x "$tmp/tree/scripts/"* "$tmp/bin/ctest"

# build | build-asan | broken build | exit status | last line
cases="
0 224 | 0 211 |            | 0 | scripts/test: 224 of 224 tests passed; under ASan/UBSan 211 of 211 passed
2 224 | 0 211 |            | 1 | scripts/test: 222 of 224 tests passed; under ASan/UBSan 211 of 211 passed
0 224 | 1 211 |            | 1 | scripts/test: 224 of 224 tests passed; under ASan/UBSan 210 of 211 passed
1 1   | 0 1   |            | 1 | scripts/test: 0 of 1 tests passed; under ASan/UBSan 1 of 1 passed
none  | 0 211 |            | 1 | scripts/test: the tests did not run to the end (exit status 1); under ASan/UBSan 211 of 211 passed
0 224 | 0 211 | build-asan | 1 | scripts/test: 224 of 224 tests passed; under ASan/UBSan the build failed
0 224 | 0 211 | build      | 1 | scripts/test: the build failed; under ASan/UBSan not run
"
while IFS='|' read -r plain sanitized broken expected_status expected; do
  [ -n "$plain" ] || continue
  for field in plain sanitized broken expected_status expected; do
    read -r "${field?}" <<<"${!field}" # trimmed
  done
  case=" (build: $plain, build-asan: $sanitized, broken: ${broken:-none})"
  rm -rf "$tmp/tree/build" "$tmp/tree/build-asan"
  status=0
  PATH=$tmp/bin:$PATH RESULT_build=$plain RESULT_build_asan=$sanitized BROKEN_BUILD=$broken \
    "$tmp/tree/scripts/test" >"$tmp/out" 2>&1 || status=$?
  [ "$status" = "$expected_status" ] || fail "exit status $status$case"
  [ "$(tail -n 1 "$tmp/out")" = "$expected" ] || fail "last line '$(tail -n 1 "$tmp/out")'$case"

  # A heading before each phase, above that phase's output.
  grep -n -e '^=== scripts/test: ' -e '^Test project ' "$tmp/out" | cut -d: -f2- >"$tmp/order"
  want="=== scripts/test: building and running the tests in build"
  [ "$broken" = build ] || want+=$'\n'"Test project $tmp/tree/build"
  want+=$'\n'"=== scripts/test: building and running the same tests under ASan/UBSan in build-asan"
  [ -n "$broken" ] || want+=$'\n'"Test project $tmp/tree/build-asan"
  [ "$(cat "$tmp/order")" = "$want" ] || fail "phases shown as: $(cat "$tmp/order")$case"

  # The sanitizer run leaves out the slow tests and runs with the sanitizers' options.
  [ -n "$broken" ] || grep -q -- '-LE once ASAN_OPTIONS=detect_leaks=1' "$tmp/tree/build-asan/ctest.args" \
    || fail "sanitizer run: $(cat "$tmp/tree/build-asan/ctest.args")$case"
done <<<"$cases"
echo "scripts/test: ok"
