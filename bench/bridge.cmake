tervak_bench(bridge_bench bridge fakeplugin)
