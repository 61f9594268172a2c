#!/usr/bin/env bash
# scripts/demo's options: a bad one is refused with the usage, before anything is built.
set -uo pipefail
demo=$1

# arguments | text the refusal must hold
cases=(
  '--bogus|unknown option "--bogus"'
  '--board|--board needs a value'
  '--board nowhere|unknown board "nowhere"'
  '--reg|--reg needs a value'
  '--seconds|--seconds needs a value'
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r args want <<<"${c}"
  # shellcheck disable=SC2086
  err=$("${BASH}" "${demo}" ${args} 2>&1 >/dev/null)
  rc=$?
  if [ "${rc}" -ne 2 ] || [[ "${err}" != *"${want}"* ]] || [[ "${err}" != *"usage: scripts/demo [--board NAME]"* ]]; then
    echo "FAIL: scripts/demo ${args}: status ${rc}, said: ${err}"
    failures=$((failures + 1))
  fi
done
[ "${failures}" -eq 0 ] && echo "all ${#cases[@]} cases as expected"
exit $((failures > 0))
