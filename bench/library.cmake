# The Project Library's List and Get against a plain parse of the same files,
# as store calls and as tool calls through the server serve builds.
tervak_bench(library_bench projectlibrary projects server mcp mcp_testing Boost::json)
