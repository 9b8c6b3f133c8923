// platform: settings of the running program as a whole, which its entry
// makes once: how a write to a closed pipe fails and the heap's options,
// trims and resident size; and how the system names a signal.
#ifndef TERVAK_PLATFORM_RUNTIME_H_
#define TERVAK_PLATFORM_RUNTIME_H_

#include <cstddef>
#include <string>

namespace tervak::platform {

// Makes a write to a pipe whose reader went away fail with EPIPE ("broken
// pipe") instead of ending the process: Linux ignores SIGPIPE from here
// on. Windows, where such a write only fails, does nothing.
void IgnoreBrokenPipes();

// Heap options for a long-running server; a field left 0 keeps the
// system's setting. Linux: glibc's mallopt; Windows: none apply.
struct HeapOptions {
  // Blocks of at least this many bytes are mappings of their own, and the
  // threshold stays where it is set (M_MMAP_THRESHOLD).
  size_t mmap_threshold = 0;
  // Freed memory at the heap's top beyond this many bytes goes back to the
  // system at once (M_TRIM_THRESHOLD).
  size_t trim_threshold = 0;
  // The most heaps the threads share (M_ARENA_MAX).
  int arena_max = 0;
};

// Sets `options`, before the threads that allocate start.
void SetHeapOptions(const HeapOptions& options);

// Gives freed heap back to the system, all but `keep_bytes` at the heap's
// top (glibc's malloc_trim). Windows: nothing.
void TrimHeap(size_t keep_bytes);

// This process's resident memory in bytes; 0 when it cannot be read.
// Linux: /proc/self/statm, kept open from the first call, so that calling
// this after every request costs one read. Windows: always 0.
size_t ResidentBytes();

// The system's description of signal number `signal` ("Killed" for 9, as
// the C library words it), or "signal <n>" for a number it does not know;
// on Windows, where no signal ends a child, always the latter.
std::string SignalDescription(int signal);

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_RUNTIME_H_
