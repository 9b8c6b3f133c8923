tervak_fuzzer(toolcall_fuzz server stdio bridge projects mcp)
