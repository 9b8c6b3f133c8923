# The release archive's ZIP reader (selfupdate), over bytes alone.
tervak_fuzzer(zip_fuzz selfupdate)
