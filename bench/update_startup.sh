#!/bin/sh
# serve's start-up (process start to the tools/list answer, as
# bench/mcp_bench measures it) for this tree and for another revision (by
# default where this branch left main, so that only this branch's changes
# differ), run alternately in one go, and a check that a running serve has
# not loaded libcurl or libarchive.
#
#   bench/update_startup.sh [build-dir] [base-revision]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
base=${2:-$(git -C "$here" merge-base main HEAD)}
# The base revision's tree and build stay in the build folder, so a second
# run only rebuilds what changed.
work=$build/update-startup-base
tmp=$(mktemp -d /tmp/tervak-startup-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$work"

cmake --build "$build" -j 3 --target mcp_bench tervak-mcp >/dev/null

echo "building mcp_bench of $base in $work"
# git archive stamps files with the commit's time, so a build of another
# revision would look up to date: the kept build is for one revision only.
rev=$(git -C "$here" rev-parse "$base")
if [ "$(cat "$work/.revision" 2>/dev/null)" != "$rev" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  git -C "$here" archive "$rev" | tar -x -C "$work"
  echo "$rev" >"$work/.revision"
fi
cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" -j 3 --target mcp_bench >/dev/null

filter='Startup/tervak_serve'
for round in 1 2 3; do
  for side in "base:$work/build" "this tree:$build"; do
    name=${side%%:*}
    dir=${side#*:}
    printf '%-10s round %s: ' "$name" "$round"
    # mcp_bench's own reporter always colours its lines.
    "$dir/bench/mcp_bench" --benchmark_filter="$filter" 2>/dev/null |
      sed 's/\x1b\[[0-9;]*m//g' | grep '^Startup' |
      awk '{print $2, $3}'
  done
done

# A serve kept waiting on its input, looked at while it runs.
fifo="$tmp/in"
mkfifo "$fifo"
TERVAK_MCP_APP_DATA="$tmp/appdata" "$build/src/cmd/tervak-mcp" serve <"$fifo" >/dev/null 2>&1 &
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
