tervak_fuzzer(arvelo_fuzz projects)
