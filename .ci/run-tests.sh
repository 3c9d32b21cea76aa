# Sourced by .ci/run (and by its own test). run_tests PRESET [ctest options...] runs a
# build's tests with ctest's preset of that name from the project's folder, $jobs at once,
# appending to build/PRESET-tests.log; it returns 1 when a test failed for good. Several
# may run at once (one a build): what each found is kept in files of its build's name.
#
# A test that runs a real X server or real peers (labels e2e, e2e-alone, gui) and fails is
# run again alone, up to two more times: one that passes on a later try leaves the run
# green but is named in build/PRESET-flaky.txt ("flaky: NAME: failed 1 of 2 tries
# (PRESET)") and build/PRESET-recovered.txt (its name). A unit test is never run again,
# and a test that fails every try fails the run. The tries after the first are logged in
# build/PRESET-retries.log, not among the build's own counts.
retried_labels='^(e2e|e2e-alone|gui)$'
run_tests() {
  local run=$1
  shift
  local log="build/$run-tests.log" from name try tries retried failed result=0
  from=1
  if [ -f "$log" ]; then from=$(($(wc -l <"$log") + 1)); fi
  if ctest --preset "$run" -j "$jobs" --timeout 300 "$@" | tee -a "$log"; then
    return 0
  fi
  # The tests this part failed, as ctest lists them at its end.
  failed=$(tail -n "+$from" "$log" | grep -E '^[[:space:]]+[0-9]+ - .* \(' | grep -vE '\((Disabled|Skipped)\)$' |
    sed -E 's/^[[:space:]]+[0-9]+ - (.*) \([^)]*\)$/\1/' || true)
  if [ -z "$failed" ]; then
    return 1 # ctest failed without naming a test
  fi
  retried=$(ctest --preset "$run" -N -L "$retried_labels" </dev/null | sed -nE 's/^[[:space:]]*Test +#[0-9]+: (.*)$/\1/p')
  while read -r name; do
    if ! grep -qxF -- "$name" <<<"$retried"; then
      result=1
      continue
    fi
    tries=1
    for try in 2 3; do
      tries=$try
      echo "retry ($run): $name, try $try of 3" | tee -a "build/$run-retries.log"
      if ctest --preset "$run" --timeout 300 -R "^$(sed 's/[][\\.^$*+?(){}|/]/\\&/g' <<<"$name")\$" \
        </dev/null >>"build/$run-retries.log" 2>&1; then
        echo "$name" >>"build/$run-recovered.txt"
        echo "flaky: $name: failed $((try - 1)) of $try tries ($run)" >>"build/$run-flaky.txt"
        continue 2
      fi
    done
    echo "failed ($run): $name failed all $tries tries" | tee -a "build/$run-retries.log"
    result=1
  done <<<"$failed"
  return "$result"
}
