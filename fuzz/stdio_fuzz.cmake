tervak_fuzzer(stdio_fuzz stdio mcp)
