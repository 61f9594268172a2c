#!/usr/bin/env bash
# scripts/check_layers on small trees: one include per case, and whether the check must pass.
set -uo pipefail
check=$1

# file | include | 0 when allowed, 1 when it breaks the order
cases=(
  'core/a.cpp|core/b.h|0'
  'core/a.cpp|b.h|0'
  'core/a.cpp|msg/b.h|1'
  'core/a.cpp|platform/android/b.h|1'
  'core/a.cpp|compat/orv_compat.h|1'
  'core/a.cpp|orv_compat.h|1'
  'platform/android/a.cpp|compat/orv_compat.h|0'
  'platform/android/a.cpp|core/b.h|0'
  'platform/android/a.cpp|msg/b.h|1'
  'msg/a.h|platform/android/b.h|0'
  'msg/a.h|registry/b.h|1'
  'msg/a.h|sensor/b.h|1'
  'registry/a.cpp|msg/b.h|0'
  'bus/a.cpp|sensor/b.h|1'
  'services/a.cpp|bus/b.h|1'
  'drivers/light/a.cpp|bus/b.h|0'
  'drivers/a.cpp|host/b.h|1'
  'host/a.cpp|services/b.h|0'
  'host/a.cpp|compat/orv_channel.h|1'
  'sensor/a.cpp|sim/b.h|1'
  'msg/a.cpp|tests/support/b.h|1'
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r file include want <<<"${c}"
  tree=$(mktemp -d)
  mkdir -p "${tree}/compat" "${tree}/core" "$(dirname "${tree}/${file}")"
  touch "${tree}/compat/orv_compat.h" "${tree}/compat/orv_channel.h" "${tree}/core/b.h"
  printf '#include <cstdint>\n\n#include "%s"\n' "${include}" >"${tree}/${file}"
  "${check}" "${tree}" >/dev/null 2>&1
  got=$?
  [ "${got}" -eq 0 ] || got=1
  if [ "${got}" != "${want}" ]; then
    echo "FAIL: ${file} including \"${include}\": check gave ${got}, want ${want}"
    failures=$((failures + 1))
  fi
  rm -rf "${tree}"
done
[ "${failures}" -eq 0 ] && echo "all ${#cases[@]} cases as expected"
exit $((failures > 0))
