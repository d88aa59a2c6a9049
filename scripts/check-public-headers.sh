#!/usr/bin/env bash
# Every installed header of the library (the virtual instrument's aside) compiles on its own
# against the installed prefix, without HDF5's headers, and none of them reaches the logging
# library's headers (programs need not have spdlog's).
#   check-public-headers.sh PREFIX
set -euo pipefail
prefix=$1
inc="$prefix/include"
status=0
count=0
while IFS= read -r -d '' header; do
  count=$((count + 1))
  if ! deps=$(c++ -std=c++20 -M -I"$inc/tdc" -I"$inc/tdc/measure" -I"$inc/tdc/formats" \
      -I"$inc/tdc/publish" -I"$inc" "$header" 2>&1); then
    echo "$header does not compile on its own:"; echo "$deps" | head -5; status=1; continue
  fi
  if grep -q "spdlog" <<<"$deps"; then
    echo "$header includes the logging library's headers"; status=1
  fi
done < <(find "$inc/tdc" -name '*.h' -not -path '*/tdc/sim/*' -not -path '*/tdc/testing/*' -print0)
[ "$count" -gt 0 ] || { echo "no headers under $inc/tdc"; exit 1; }
[ "$status" -eq 0 ] && echo "$count installed headers: each stands alone, none needs spdlog"
exit "$status"
