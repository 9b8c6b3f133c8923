# The cost of human confirmation on a protected call.
tervak_bench(confirmation_bench server json mcp)
