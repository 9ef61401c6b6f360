#!/usr/bin/env bash
# Planted faults: each patch of tests/mutants/ is a fault a developer could make in the product's
# code. For each one, this applies it to a copy of the source, rebuilds what changed, runs the
# suites, prints whether a test caught it and which tests failed, and takes it out again. Run on
# demand; it is not part of the test command.
#   tools/mutants.sh [-j N] [--first] [--no-baseline] [NAME...]
#     NAME...        only these faults (a patch's file name, with or without .patch)
#     -j N           the cores the run may use (default: all of them); every 3 make one more
#                    copy that takes faults at once
#     --first        a suite stops at its first failing test: a caught fault is named with the
#                    tests that failed by then, and the run is shorter
#     --no-baseline  no run of the unchanged code first (its failing tests are otherwise left out
#                    of every fault's, since a test that fails anyway catches nothing)
# A patch is a unified diff against the product's code (applied with patch -p1 in the copy), with
# header lines above it: "# user sees: ..." (required), and "# suites: win64 win32" where the
# fault also needs the shipping 32-bit build's suite (the 64-bit one alone otherwise; it runs
# 64-bit clients against the copy's 32-bit service too).
# The working tree is never changed: the faults go into copies of it, build/mutants/copy-K, each
# with its own build folders (build/win32, build/win64 inside the copy) and Wine prefixes, so the
# developer's build/win32 and build/win64 stay as they are, and every copy builds incrementally.
# Every file that a fault changed is put back from the run's snapshot of the tree once the fault's
# suites have run, and on any interruption (the trap below).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. tools/wine-env.sh

usage="usage: tools/mutants.sh [-j N] [--first] [--no-baseline] [NAME...]"
cores=$(nproc)
baseline=1
first=()
names=()
while [ $# -gt 0 ]; do
  case $1 in
  -j) cores=${2:?$usage}; shift 2 ;;
  -j*) cores=${1#-j}; shift ;;
  --no-baseline) baseline=0; shift ;;
  --first) first=(--stop-on-failure); shift ;;
  -h | --help) echo "$usage"; exit 0 ;;
  -*) echo "$usage" >&2; exit 2 ;;
  *) names+=("${1%.patch}"); shift ;;
  esac
done
[[ $cores =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }

patches=()
if [ ${#names[@]} -eq 0 ]; then
  for patch in tests/mutants/*.patch; do patches+=("$patch"); done
else
  for name in "${names[@]}"; do
    [ -f "tests/mutants/$name.patch" ] || { echo "mutants: no tests/mutants/$name.patch" >&2; exit 2; }
    patches+=("tests/mutants/$name.patch")
  done
fi
# The unchanged code runs every suite that a fault of the run needs.
baseline_suites=win64
for patch in "${patches[@]}"; do
  grep -q '^# user sees: ' "$patch" || { echo "mutants: $patch has no '# user sees:' line" >&2; exit 2; }
  ! grep -q '^# suites: .*win32' "$patch" || baseline_suites="win64 win32"
done

# header PATCH FIELD: the value of the patch's "# FIELD: ..." line.
header() { sed -n "s/^# $2: //p" "$1" | head -n 1; }
# The files a patch changes, from its "+++ b/..." lines.
changed_files() { sed -n 's|^+++ b/||p' "$1"; }

tools/install-deps.sh >/dev/null
work=$root/build/mutants
mkdir -p "$work"
# One run at a time in this worktree: the copies and their prefixes are the run's.
exec 9>"$work/run.lock"
flock -n 9 || { echo "mutants: another run holds $work/run.lock" >&2; exit 1; }

# A copy takes a fault at a time; each builds and runs its suites on about 3 cores (a suite runs
# up to 4 lanes, but its main lane holds most of its time), so a small machine has one copy and a
# large one several.
jobs=${#patches[@]}
[ "$baseline" = 0 ] || jobs=$((jobs + 1))
copies=$((cores / 3))
[ "$copies" -ge 1 ] || copies=1
[ "$copies" -le "$jobs" ] || copies=$jobs
per_copy=$((cores / copies))
[ "$per_copy" -ge 1 ] || per_copy=1
lanes=$((per_copy < 4 ? per_copy : 4))

# The snapshot of the tree that the run tests: the files git knows and new ones it does not
# ignore, as they stand now. Later edits in the working tree do not reach this run.
snapshot=$work/snapshot
rm -rf "$snapshot" "$work/results" "$work/queue"
mkdir -p "$snapshot" "$work/results" "$work/logs" "$work/queue"
git ls-files -co --exclude-standard -z | while IFS= read -r -d '' file; do
  [ -e "$file" ] && printf '%s\0' "$file"
done >"$work/files"
tar -c --null -T "$work/files" | tar -x -C "$snapshot"

# sync_copy DIR: makes DIR/src the snapshot. Only files that differ are copied, with a new time,
# so the copy's builds rebuild what changed and nothing more.
sync_copy() {
  local src=$1/src file
  mkdir -p "$src/build"
  while IFS= read -r -d '' file; do
    cmp -s "$snapshot/$file" "$src/$file" 2>/dev/null && continue
    mkdir -p "$(dirname "$src/$file")"
    cp "$snapshot/$file" "$src/$file"
  done <"$work/files"
  # What the project installs into the tree (Node for Windows, koffi) and its prefixes' templates
  # are the working tree's, shared, never changed.
  for dir in tools/node-win/node_modules client/node/node_modules; do
    [ -e "$src/$dir" ] || ln -s "$root/$dir" "$src/$dir"
  done
  for template in wineprefix-template wineprefix-template-win32; do
    [ -e "$src/build/$template" ] || ln -sfn "$root/build/$template" "$src/build/$template"
  done
}

# restore DIR: puts back every file that the fault in DIR/src changed (named in DIR/applied).
restore() {
  local copy=$1 patch file
  [ -f "$copy/applied" ] || return 0
  patch=$snapshot/$(cat "$copy/applied")
  while IFS= read -r file; do
    [ -n "$file" ] || continue
    if [ -f "$snapshot/$file" ]; then cp "$snapshot/$file" "$copy/src/$file"; else rm -f "$copy/src/$file"; fi
  done < <(changed_files "$patch")
  rm -f "$copy/applied"
}

# Ends what a copy left running: the tests that CTest started in groups of their own (their
# command names the copy), then every prefix's Wine processes.
stop_copy() {
  local prefix pid
  for pid in $(grep -lsF "$1/src/" /proc/[0-9]*/cmdline | cut -d/ -f3); do
    [ "$pid" != $$ ] && kill -TERM "$pid" 2>/dev/null || true
  done
  for prefix in "$1"/src/build/win*/wineprefix*; do
    [ -f "$prefix/system.reg" ] || continue
    (export WINEPREFIX=$prefix; wine_for_prefix "$prefix"; "$WINESERVER" -k 2>/dev/null || true)
  done
}

copy_pids=()
finish() {
  local status=$? pid copy
  trap - EXIT INT TERM
  for pid in "${copy_pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${copy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for copy in "$work"/copy-*; do
    [ -d "$copy" ] || continue
    restore "$copy"
    [ "$status" -eq 0 ] || stop_copy "$copy"
  done
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The queue: one line per job, "baseline" or a patch; each copy takes the next line under a lock.
{
  [ "$baseline" = 0 ] || echo baseline
  printf '%s\n' "${patches[@]}"
} >"$work/queue/jobs"
echo 0 >"$work/queue/next"
next_job() {
  (
    flock 8
    local taken
    taken=$(cat "$work/queue/next")
    echo $((taken + 1)) >"$work/queue/next"
    sed -n "$((taken + 1))p" "$work/queue/jobs"
  ) 8>"$work/queue/lock"
}

# build COPY LOG: configures (once) and builds both targets of the copy; the 32-bit one first,
# since the 64-bit suite takes its service.
build() {
  local src=$1/src preset
  for preset in win32 win64; do
    if [ ! -f "$src/build/$preset/CMakeCache.txt" ]; then
      (cd "$src" && cmake --preset "$preset" -DKORVEL_PACKAGING=OFF) >>"$2" 2>&1 || return 1
    fi
    cmake --build "$src/build/$preset" -j "$per_copy" >>"$2" 2>&1 || return 1
  done
}

# suite COPY PRESET LOG: runs the preset's suite; prints the names of the tests that failed, and
# failed again when run once more with the fault still in. A test that passes the second time
# failed for the machine's load (docs/testing.md names two such), not for the fault: it is
# printed with "(once)" and is not counted as a catch. With --first, a suite whose first failure
# was of that kind runs again whole.
suite() {
  local src=$1/src failed=$1/src/build/$2/Testing/Temporary/LastTestsFailed.log pass all again once=0 opts
  for pass in first whole; do
    if [ "$pass" = first ]; then
      [ ${#first[@]} -gt 0 ] || continue
      opts=(--stop-on-failure)
    else
      [ ${#first[@]} -eq 0 ] || [ "$once" = 1 ] || return 0
      opts=()
    fi
    rm -f "$failed"
    (cd "$src" && ctest --preset "$2" -j "$lanes" "${opts[@]}") >>"$3" 2>&1 && return 0
    [ -s "$failed" ] || { echo "(ctest failed: see $3)"; return 0; }
    all=$(sed 's/^[0-9]*://' "$failed")
    echo "== Once more, the tests that failed" >>"$3"
    (cd "$src" && ctest --preset "$2" -j "$lanes" --rerun-failed) >>"$3" 2>&1 && rm -f "$failed"
    again=
    [ ! -s "$failed" ] || again=$(sed 's/^[0-9]*://' "$failed")
    printf '%s\n' "$all" | grep -vxF -e "$again" -e '' | sed 's/$/ (once)/' || true
    if [ -n "$again" ]; then printf '%s\n' "$again"; return 0; fi
    once=1
  done
}

# run_copy K: takes jobs from the queue until none is left, in build/mutants/copy-K.
run_copy() {
  local copy=$work/copy-$1 job name log start suites preset result failed
  mkdir -p "$copy"
  sync_copy "$copy"
  while job=$(next_job) && [ -n "$job" ]; do
    start=$SECONDS
    if [ "$job" = baseline ]; then
      name=baseline suites=$baseline_suites
    else
      name=$(basename "$job" .patch)
      suites=$(header "$snapshot/$job" suites)
      suites=${suites:-win64}
    fi
    log=$work/logs/$name.txt
    : >"$log"
    result=
    if [ "$job" != baseline ]; then
      echo "$job" >"$copy/applied"
      # patch, not git apply: the copy lies inside this worktree, and git would take the
      # worktree's paths.
      patch -p1 -d "$copy/src" --forward --batch --fuzz=0 --no-backup-if-mismatch --reject-file=- \
        <"$snapshot/$job" >>"$log" 2>&1 || result="did not apply"
    fi
    if [ -z "$result" ] && ! build "$copy" "$log"; then
      result="did not build"
    fi
    if [ -z "$result" ]; then
      failed=
      for preset in $suites; do
        failed+=$(suite "$copy" "$preset" "$log" | sed "s/\$/ ($preset)/")$'\n'
      done
      failed=$(printf '%s' "$failed" | sed '/^$/d' | awk '!seen[$0]++')
      result="failed: $(printf '%s' "$failed" | paste -sd ';' -)"
      [ -n "$failed" ] || result="passed"
    fi
    restore "$copy"
    printf '%s\t%s\t%s\n' "$result" "$((SECONDS - start))" "$suites" >"$work/results/$name"
    if [ "$job" = baseline ]; then
      echo "baseline (no fault): ${result} [$((SECONDS - start)) s, copy $1]"
    else
      echo "$name: ${result} [$((SECONDS - start)) s, copy $1]"
    fi
  done
  stop_copy "$copy"
}

start=$SECONDS
echo "== ${#patches[@]} planted faults, $copies at once, $per_copy cores each: build/mutants (logs in build/mutants/logs)"
set -m
for k in $(seq "$copies"); do
  run_copy "$k" &
  copy_pids+=($!)
done
set +m
status=0
for pid in "${copy_pids[@]}"; do wait "$pid" || status=1; done
copy_pids=()

# What the unchanged code already fails is no fault's catch.
baseline_failed=
if [ -f "$work/results/baseline" ]; then
  baseline_failed=$(cut -f1 "$work/results/baseline" | sed -n 's/^failed: //p' | tr ';' '\n' | grep -v ' (once) ' || true)
  [ -z "$baseline_failed" ] || printf '== The unchanged code fails, left out of every fault'\''s tests:\n%s\n' "$baseline_failed"
fi
caught=0 total=0 survivors= unbuilt=
for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  total=$((total + 1))
  result=$(cut -f1 "$work/results/$name" 2>/dev/null || echo "not run")
  tests=$(printf '%s' "$result" | sed -n 's/^failed: //p' | tr ';' '\n' | grep -v ' (once) ' |
    grep -vxF -e "$baseline_failed" -e '' | paste -sd ',' - || true)
  case $result in
  "did not build" | "did not apply" | "not run")
    unbuilt+="  $name: $result"$'\n' ;;
  *)
    if [ -n "$tests" ]; then
      caught=$((caught + 1))
    else
      survivors+="  $name: $(header "$snapshot/$patch" "user sees")"$'\n'
    fi ;;
  esac
done
echo "== Caught $caught of $total planted faults, in $((SECONDS - start)) s ($copies at once, $per_copy cores each)"
[ -z "$survivors" ] || printf '== Survivors (no test failed), and what a user would see:\n%s' "$survivors"
[ -z "$unbuilt" ] || printf '== Not counted as caught:\n%s' "$unbuilt"
exit "$status"
