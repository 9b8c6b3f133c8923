tervak_fuzzer(projects_fuzz projects)
