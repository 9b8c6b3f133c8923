# The profile state of 16 live Pulvo instances.
tervak_bench(profiles_bench server fakeplugin)
