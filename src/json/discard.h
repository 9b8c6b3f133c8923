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

// Waits until everything handed over before the call is freed. Values kept
// by a FreeDiscardsHere scope are freed by the scope instead.
void WaitForDiscards();

// While one is open on a thread, what that thread hands to DiscardLater is
// kept, and freed in order on the same thread when the outermost scope
// closes. For a thread that builds the next large tree itself: the memory it
// frees is then still in its own core's cache, and reusing memory freed on
// another core made reading the next document two to three times slower.
class FreeDiscardsHere {
 public:
  FreeDiscardsHere();
  ~FreeDiscardsHere();
  FreeDiscardsHere(const FreeDiscardsHere&) = delete;
  FreeDiscardsHere& operator=(const FreeDiscardsHere&) = delete;
};

}  // namespace tervak::json

#endif  // TERVAK_JSON_DISCARD_H_
