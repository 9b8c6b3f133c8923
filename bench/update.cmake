# `update --check` against a loopback HTTPS server (see update_bench.cc);
# bench/update_startup.sh compares serve's start-up with main's.
tervak_bench(update_bench selfupdate selfupdate_testing platform)
