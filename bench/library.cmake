# The Project Library's List and Get against a plain parse of the same files.
tervak_bench(library_bench projectlibrary projects Boost::json)
