# MCP server speed against a minimal server on the official TypeScript SDK
# (tests/e2e/bench/node_server.mjs, run with node from the npm packages of
# tests/e2e).
tervak_bench(mcp_bench mcp mcp_testing json)
target_compile_definitions(mcp_bench PRIVATE
  TERVAK_MCP_BIN="$<TARGET_FILE:tervak-mcp>"
  TERVAK_E2E_SERVER="$<TARGET_FILE:mcp_e2e_server>"
  TERVAK_NODE_SERVER="${CMAKE_SOURCE_DIR}/tests/e2e/bench/node_server.mjs")
add_dependencies(mcp_bench tervak-mcp mcp_e2e_server)
