// json: freeing large values off the caller's path, on one background
// thread, so that a reply need not wait for its input's tree to be freed.
#ifndef TERVAK_JSON_DISCARD_H_
#define TERVAK_JSON_DISCARD_H_

#include <functional>

#include "json/value.h"

namespace tervak::json {

// Takes `v` and frees it later on the discarding thread (started on the
// first call), after everything handed over before it. A value without
// storage is freed at once.
void DiscardLater(Value v);

// The same for anything else whose destruction is worth taking off the
// caller's path: `done` is run (and destroyed) on the discarding thread.
void DiscardLater(std::function<void()> done);

// Waits until everything handed over before the call is freed.
void WaitForDiscards();

}  // namespace tervak::json

#endif  // TERVAK_JSON_DISCARD_H_
