#!/bin/sh
# serve's start-up (process start to the tools/list answer, as
# bench/mcp_bench measures it) for this tree and for another revision
# (main by default), run alternately in one go, and a check that a running
# serve has not loaded libcurl or libarchive.
#
#   bench/update_startup.sh [build-dir] [base-revision]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
base=${2:-main}
work=$(mktemp -d /tmp/tervak-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" -j 3 --target mcp_bench tervak-mcp >/dev/null

echo "building $base's mcp_bench in $work"
git -C "$here" archive "$base" | tar -x -C "$work"
cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" -j 3 --target mcp_bench >/dev/null

filter='Startup/tervak_serve'
for round in 1 2 3; do
  for side in "$base:$work/build" "this tree:$build"; do
    name=${side%%:*}
    dir=${side#*:}
    printf '%-10s round %s: ' "$name" "$round"
    "$dir/bench/mcp_bench" --benchmark_filter="$filter" 2>/dev/null | grep '^Startup' |
      awk '{print $2, $3}'
  done
done

# A serve kept waiting on its input, looked at while it runs.
fifo="$work/in"
mkfifo "$fifo"
TERVAK_MCP_APP_DATA="$work/appdata" "$build/src/cmd/tervak-mcp" serve <"$fifo" >/dev/null 2>&1 &
pid=$!
exec 3>"$fifo"
sleep 0.5
if grep -Eq 'libcurl|libarchive' "/proc/$pid/maps"; then
  echo "FAIL: serve (pid $pid) has libcurl or libarchive mapped"
  status=1
else
  echo "ok: serve (pid $pid) maps neither libcurl nor libarchive"
  status=0
fi
if ldd "$build/src/cmd/tervak-mcp" | grep -Eq 'libcurl|libarchive'; then
  echo "FAIL: tervak-mcp links libcurl or libarchive"
  status=1
fi
exec 3>&-
wait "$pid" || true
exit $status
