#!/usr/bin/env bash
# Checks the Promela models of the library's protocols on atomic words with
# Spin: exhaustive safety runs of pan, each built in a temporary directory.
#
# Convention for models/NAME.pml (one file per protocol, nothing else):
#   // threads: 2 3            the thread counts; each is checked with -DTHREADS=<n>
#   // faults: FAULT_A FAULT_B  macros that each switch on one known fault
#   // variants: V_A V_B        optional: macros that each switch on one more
#                              setting of the protocol (a timed wait, a free);
#                              each is checked alone at every thread count
# Every thread count must pass: no assertion violated, no invalid end state
# (a thread blocked for ever, such as a lost wake-up), and a search that was
# not cut short by its depth limit.  Each fault, given with -D<FAULT>, must
# make the check fail for at least one of the thread counts: a model that
# cannot see its known fault is checking nothing.
# Usage: scripts/check-models.sh [models/NAME.pml...]   (none: every model)
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in spin gcc; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-models: $tool is missing"
    echo "  fix: sudo bash scripts/install-deps.sh models"
    exit 1
  fi
done

models=("$@")
[ ${#models[@]} -eq 0 ] && models=(models/*.pml)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check MODEL THREADS [MACRO...]: 0 when pan finds nothing, 1 when it
# reports an error, 2 when it could not finish.
check() {
  local model=$1 threads=$2 out defines=(-DTHREADS="$2") macro
  shift 2
  for macro in "$@"; do defines+=(-D"$macro"); done
  rm -f "$work"/pan* "$work"/*.trail
  cp "$model" "$work/model.pml"
  (cd "$work" && spin -a "${defines[@]}" model.pml >spin.log 2>&1) || { cat "$work/spin.log"; return 2; }
  gcc -O2 -DSAFETY -DCOLLAPSE -DMEMLIM=2048 -w -o "$work/pan" "$work/pan.c"
  out=$(cd "$work" && ./pan -m100000 2>&1) || true
  if grep -q "max search depth too small" <<<"$out"; then return 2; fi
  if grep -qE "errors: 0$" <<<"$out"; then return 0; fi
  if grep -qE "errors: [1-9]" <<<"$out"; then
    grep -E "violated|invalid end state" <<<"$out" | head -n1
    return 1
  fi
  echo "$out" | tail -n5
  return 2
}

status=0
for model in "${models[@]}"; do
  read -r -a counts <<<"$(sed -nE 's|^// threads: *(.*)$|\1|p' "$model" | head -n1)"
  read -r -a faults <<<"$(sed -nE 's|^// faults: *(.*)$|\1|p' "$model" | head -n1)"
  read -r -a variants <<<"$(sed -nE 's|^// variants: *(.*)$|\1|p' "$model" | head -n1)"
  if [ ${#counts[@]} -eq 0 ]; then
    echo "$model: no '// threads:' line"
    echo "  fix: add a line such as '// threads: 2 3' to its opening comment"
    status=1
    continue
  fi
  for variant in "" "${variants[@]}"; do
    for n in "${counts[@]}"; do
      what="$n threads${variant:+, $variant}"
      if check "$model" "$n" $variant >"$work/result" 2>&1; then
        echo "$model, $what: passed"
      else
        echo "$model, $what: FAILED: $(cat "$work/result")"
        echo "  fix: mend the protocol or its model; the run that fails: cp $model /tmp/m.pml && cd /tmp &&" \
             "spin -a -DTHREADS=$n ${variant:+-D$variant }m.pml && gcc -DSAFETY -o pan pan.c && ./pan &&" \
             "spin -t -p -DTHREADS=$n ${variant:+-D$variant }m.pml"
        status=1
      fi
    done
  done
  for fault in "${faults[@]}"; do
    seen=""
    for n in "${counts[@]}"; do
      rc=0
      check "$model" "$n" "$fault" >"$work/result" 2>&1 || rc=$?
      if [ $rc -eq 1 ]; then
        seen="$n threads: $(cat "$work/result")"
        break
      fi
    done
    if [ -n "$seen" ]; then
      echo "$model with $fault: fails as it must ($seen)"
    else
      echo "$model with $fault: the check did not fail"
      echo "  fix: make the model reach the code path that $fault changes"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "model checks passed"
exit $status
