#!/bin/sh
# serve's start-up and a small call against the floor (a trivial C++ stdio
# server linked dynamically, bench/floor_server.cc) and a server on the
# official TypeScript SDK (bench/sdk_noop_server.mjs), in alternating rounds
# (bench/startup_bench.cc says what is measured and how).
#
#   bench/startup_floor.sh [build-dir] [startup_bench options...]
#
# It builds startup_bench, the floor and tervak-mcp in the build folder
# (default: build, the tree of `make build`) and runs 40 rounds of 20 calls.
# The SDK server needs the npm packages of tests/e2e (`make e2e-deps`).
# To measure the release build (`make release`) or two builds in one run:
#   bench/startup_floor.sh build --tervak build-release/src/cmd/tervak-mcp
#   bench/startup_floor.sh build --tervak old/tervak-mcp --tervak new/tervak-mcp
# Other work on the machine moves the times: the load average is printed
# with them, and the CPU time and page faults of each spawn move less.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
cmake --build "$build" -j 3 --target startup_bench floor_server tervak-mcp >/dev/null
uptime
"$build/bench/startup_bench" --rounds 40 --calls 20 "$@"
