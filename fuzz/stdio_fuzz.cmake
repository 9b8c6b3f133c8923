tervak_fuzzer(stdio_fuzz mcp mcp_testing)
