tervak_bench(pair_bench server fakeplugin)
