#!/usr/bin/env bash
# The CI's retries on a real ctest run: a small project of tests that fail a given number
# of times before they pass, some labelled as tests with peers or windows (tried again),
# one a unit test (never tried again). Usage: retry_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# try.sh NAME FAILS: fails its first FAILS runs, then passes; counts its runs in NAME.runs.
cat >try.sh <<'TRY'
n=$(cat "$1.runs" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" >"$1.runs"
[ "$n" -gt "$2" ]
TRY
cat >CMakeLists.txt <<CM
cmake_minimum_required(VERSION 3.20)
project(retries NONE)
enable_testing()
foreach(row "Window.FlakyOnce;gui;1" "Peers.FlakyTwice;e2e;2" "Flood.Steady;e2e-alone;0"
             "Window.Broken;gui;9" "Unit.FailsOnce;unit;1")
  list(GET row 0 name)
  list(GET row 1 label)
  list(GET row 2 fails)
  add_test(NAME \${name} COMMAND sh $work/try.sh $work/\${name} \${fails})
  set_tests_properties(\${name} PROPERTIES LABELS \${label})
endforeach()
CM
cat >CMakePresets.json <<'PRESETS'
{"version": 3,
 "configurePresets": [{"name": "p", "binaryDir": "${sourceDir}/build/p", "generator": "Unix Makefiles"}],
 "testPresets": [{"name": "p", "configurePreset": "p"}]}
PRESETS
cmake --preset p >configure.log 2>&1 || {
  cat configure.log
  exit 1
}

jobs=2
source "$source_dir/.ci/run-tests.sh"
fail() {
  echo "FAILED: $*"
  cat build/p-tests.log build/p-retries.log 2>/dev/null || true
  exit 1
}
runs() { cat "$work/$1.runs" 2>/dev/null || echo 0; }

flaky() { sort build/p-flaky.txt 2>/dev/null || true; }
recovered() { sort build/p-recovered.txt 2>/dev/null || true; }

# Only tests that pass on a later try: the run stays green and names each.
run_tests p -R 'Flaky|Steady' >/dev/null 2>&1 || fail "flaky tests alone turned the run red"
expected='flaky: Peers.FlakyTwice: failed 2 of 3 tries (p)
flaky: Window.FlakyOnce: failed 1 of 2 tries (p)'
[ "$(flaky)" = "$expected" ] || fail "flaky list: [$(flaky)]"
[ "$(recovered)" = "$(printf 'Peers.FlakyTwice\nWindow.FlakyOnce')" ] || fail "recovered: [$(recovered)]"
[ "$(runs Flood.Steady)" = 1 ] || fail "a passing test was run again"

# With a test that fails every try and a unit test that fails once, the run is red; the
# unit test ran once, the broken one three times.
rm -f "$work"/*.runs build/p-flaky.txt build/p-recovered.txt
if run_tests p >/dev/null 2>&1; then
  fail "a test failing every try and a failing unit test left the run green"
fi
[ "$(runs Unit.FailsOnce)" = 1 ] || fail "the unit test was tried again: $(runs Unit.FailsOnce) runs"
[ "$(runs Window.Broken)" = 3 ] || fail "the broken window test ran $(runs Window.Broken) times"
grep -qxF 'failed (p): Window.Broken failed all 3 tries' build/p-retries.log || fail "no final failure logged"
[ "$(flaky | wc -l)" = 2 ] || fail "flaky list: [$(flaky)]"
echo "retries: as the CI says"
