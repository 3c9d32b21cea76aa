# Sourced by .ci/run (and by its own test): run_tests PRESET [ctest options...] runs a
# build's tests with ctest's preset of that name, from the project's folder, appending to
# build/PRESET-tests.log. It reads $jobs and sets $status (1 when a test failed for good),
# $flaky (one line a test that passed on a later try) and recovered[PRESET] (their names).
# A test that runs a real X server or real peers (labels e2e, e2e-alone, gui) and fails is
# run again alone, up to two more times: one that passes on a later try leaves the run
# green but is named at the end and in build/flaky-tests.txt. A unit test is never run
# again, and a test that fails every try fails the run. The tries after the first are
# logged in build/PRESET-retries.log, not among the build's own counts.
retried_labels='^(e2e|e2e-alone|gui)$'
declare -gA recovered # PRESET -> the names of its tests that passed on a later try, one a line
flaky="${flaky:-}"
run_tests() { # PRESET [ctest options...]
  local run=$1
  shift
  local log="build/$run-tests.log" from name try tries retried
  from=1
  if [ -f "$log" ]; then from=$(($(wc -l <"$log") + 1)); fi
  if ctest --preset "$run" -j "$jobs" --timeout 300 "$@" | tee -a "$log"; then
    return 0
  fi
  # The tests this part failed, as ctest lists them at its end.
  local failed
  failed=$(tail -n "+$from" "$log" | grep -E '^[[:space:]]+[0-9]+ - .* \(' | grep -vE '\((Disabled|Skipped)\)$' |
    sed -E 's/^[[:space:]]+[0-9]+ - (.*) \([^)]*\)$/\1/' || true)
  if [ -z "$failed" ]; then
    status=1 # ctest failed without naming a test
    return 0
  fi
  retried=$(ctest --preset "$run" -N -L "$retried_labels" </dev/null | sed -nE 's/^[[:space:]]*Test +#[0-9]+: (.*)$/\1/p')
  while read -r name; do
    if ! grep -qxF -- "$name" <<<"$retried"; then
      status=1
      continue
    fi
    tries=1
    for try in 2 3; do
      tries=$try
      echo "retry ($run): $name, try $try of 3" | tee -a "build/$run-retries.log"
      if ctest --preset "$run" --timeout 300 -R "^$(sed 's/[][\\.^$*+?(){}|/]/\\&/g' <<<"$name")\$" \
        </dev/null >>"build/$run-retries.log" 2>&1; then
        recovered[$run]+="$name"$'\n'
        flaky+="flaky: $name: failed $((try - 1)) of $try tries ($run)"$'\n'
        continue 2
      fi
    done
    echo "failed ($run): $name failed all $tries tries" | tee -a "build/$run-retries.log"
    status=1
  done <<<"$failed"
}
