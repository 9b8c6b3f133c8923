tervak_bench(projects_bench projects)
