# `clients list --json` in process, with the time in child processes apart,
# and as the built program.
tervak_bench(clients_bench cmd_lib platform_testing)
target_compile_definitions(clients_bench PRIVATE TERVAK_MCP_BIN="$<TARGET_FILE:tervak-mcp>")
add_dependencies(clients_bench tervak-mcp)
