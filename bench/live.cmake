tervak_bench(live_bench server fakeplugin mcp_testing)
