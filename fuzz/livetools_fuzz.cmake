# The live tools against the server's in-memory test bridge, over the
# scripted client's framing (both test doubles).
tervak_fuzzer(livetools_fuzz server mcp_testing bridge projects json)
