# The built `tervak-mcp serve` as a child process, against fake plugins in
# process and Boost.JSON reading the same bytes.
tervak_bench(serve_bench server fakeplugin projects json Boost::json)
target_compile_definitions(serve_bench PRIVATE TERVAK_MCP_BIN="$<TARGET_FILE:tervak-mcp>")
add_dependencies(serve_bench tervak-mcp)
