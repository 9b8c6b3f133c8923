# One tool call with and without activation recording, hashing the built
# tervak-mcp as serve hashes itself.
tervak_bench(integrations_bench server clientsetup platform mcp mcp_testing json)
target_compile_definitions(integrations_bench PRIVATE TERVAK_MCP_BIN="$<TARGET_FILE:tervak-mcp>")
add_dependencies(integrations_bench tervak-mcp)
