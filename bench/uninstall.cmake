# `clients uninstall --check --json` in process, with the time in child
# processes apart, and as the built program.
tervak_bench(uninstall_bench cmd_lib platform_testing)
target_compile_definitions(uninstall_bench PRIVATE TERVAK_MCP_BIN="$<TARGET_FILE:tervak-mcp>")
add_dependencies(uninstall_bench tervak-mcp)
