#!/usr/bin/env bash
# The folder check must fail on what it is there to catch: each case copies src/ and tools/ to a
# fresh folder, changes one thing and expects the check's status and a line naming the fault.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | status | expected line (fixed text) | change, run inside the copy
cases=(
  'unchanged|0|every include follows tools/layers.md|true'
  'upward include|1|src/support/md5.h:999: includes "service/velora_main.h": support may not include service|plant src/support/md5.h "service/velora_main.h"'
  'sideways include against the table|1|includes "bikebus/usart_lock_handle.h": cellular may not include bikebus|plant src/cellular/nv_handle.cpp "bikebus/usart_lock_handle.h"'
  'listed header from another file|1|src/support/nuvix_string.cpp:999: includes "platform/platform.h": support may not include platform|plant src/support/nuvix_string.cpp "platform/platform.h"'
  'table with a sideways cycle|1|table allows a cycle: bikebus -> cellular -> bikebus|sed -i "s/^| cellular | 4 | |$/| cellular | 4 | bikebus |/" tools/layers.md'
  'listed include accepted|0|(1 not yet mended)|plant src/support/md5.cpp "platform/platform.h" && list src/support/md5.cpp platform/platform.h'
  'listed include mended but still listed|1|not yet mended, but mended (or moved): src/support/md5.cpp includes platform/platform.h|list src/support/md5.cpp platform/platform.h'
  'folder missing from the table|1|src/extra: a folder the table does not name|mkdir src/extra && touch src/extra/x.h'
  'include from outside src|1|includes "../../tools/nothing.h", which lies outside src/|mkdir -p tools && touch tools/nothing.h && plant src/serial/bus_frame.h "../../tools/nothing.h"'
)

# Appends an include at line 999 of the file (padded), so the expected text can name the line.
plant() {
  local file=$1 header=$2 lines
  lines=$(wc -l <"$file")
  while [ "$lines" -lt 998 ]; do echo >>"$file"; lines=$((lines + 1)); done
  echo "#include \"$header\"" >>"$file"
}

# Puts an include on the table's "not yet mended" list.
list() {
  grep -q '^## Not yet mended' tools/layers.md || printf '\n## Not yet mended\n\n' >>tools/layers.md
  echo "- \`$1\` includes \`$2\`" >>tools/layers.md
}

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name status expected change <<<"$c"
  copy="$work/$RANDOM$RANDOM"
  mkdir -p "$copy" && cp -r "$here/src" "$here/tools" "$copy/"
  (cd "$copy" && eval "$change") || { echo "FAIL $name: the change did not apply"; failed=1; continue; }
  out=$(python3 "$copy/tools/check_layers.py" --root "$copy" 2>&1)
  rc=$?
  if [ "$rc" -ne "$status" ] || ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL $name: status $rc (want $status), output:"
    echo "$out" | sed 's/^/    /'
    failed=1
  else
    echo "ok   $name"
  fi
done
exit $failed
