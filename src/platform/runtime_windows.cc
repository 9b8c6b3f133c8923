// The Windows forms of platform/runtime.h: a write to a closed pipe only
// fails there, and the heap keeps the system's own settings.
#include <string>

#include "platform/runtime.h"

namespace tervak::platform {

void IgnoreBrokenPipes() {}

void SetHeapOptions(const HeapOptions&) {}

void TrimHeap(size_t) {}

size_t ResidentBytes() { return 0; }

std::string SignalDescription(int signal) { return "signal " + std::to_string(signal); }

}  // namespace tervak::platform
