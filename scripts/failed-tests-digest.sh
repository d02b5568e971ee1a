#!/usr/bin/env bash
# After a failed CTest run, each failed test's assertion failures (or, without any, the end of its
# output), printed last, where a log cut to its tail still shows why the run failed.
#   scripts/failed-tests-digest.sh <build folder>
set -euo pipefail
temporary="$1/Testing/Temporary"
[[ -f "$temporary/LastTestsFailed.log" ]] || exit 0
echo "---- why the failed tests failed"
while IFS=: read -r _ name; do
  echo "== $name"
  awk -v test="$name" '
    $2 == "Test:" && $3 == test { inside = 1; next }
    !inside { next }
    /^<end of output>/ { exit }
    { tail[count++ % 15] = $0 }
    / Failure$|AddressSanitizer|LeakSanitizer|runtime error:/ { print; shown++; after = 6; next }
    after > 0 { print; after-- }
    END {
      if (!shown) {
        for (i = (count > 15 ? count - 15 : 0); i < count; i++) print tail[i % 15]
      }
    }
  ' "$temporary/LastTest.log" | head -n 60
done < "$temporary/LastTestsFailed.log"
