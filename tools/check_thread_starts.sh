#!/usr/bin/env bash
# Every service thread starts through support/service_thread, which names it; prints any other start
# under src/ and exits 1 if there is one.
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
found=$(grep -rnE 'std::j?thread *\(|std::j?thread +[A-Za-z_][A-Za-z_0-9]* *[({]|pthread_create *\(' "$root/src" \
        --include='*.cpp' --include='*.h' | grep -v "^$root/src/support/service_thread\.")
if [ -n "$found" ]; then
  echo "$found" | sed "s|^$root/||"
  echo "threads: start these through start_detached_service_thread or start_joinable_service_thread (support/service_thread.h)"
  exit 1
fi
echo "threads: every thread of src/ starts through support/service_thread"
