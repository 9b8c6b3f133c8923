# serve's start-up and a small call beside a trivial C++ server (the floor,
# linked dynamically) and a server on the official TypeScript SDK, in
# alternating rounds (see startup_bench.cc, run by bench/startup_floor.sh).
add_executable(floor_server floor_server.cc)
add_executable(startup_bench startup_bench.cc)
target_compile_definitions(startup_bench PRIVATE
  TERVAK_MCP_BIN="$<TARGET_FILE:tervak-mcp>"
  TERVAK_FLOOR_SERVER="$<TARGET_FILE:floor_server>"
  TERVAK_SDK_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/sdk_noop_server.mjs")
add_dependencies(startup_bench tervak-mcp floor_server)
