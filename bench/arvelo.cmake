tervak_bench(arvelo_bench projects)
