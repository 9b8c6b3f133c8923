# A native integration's add and remove on host models that answer at once.
tervak_bench(native_bench clientsetup platform_testing)
