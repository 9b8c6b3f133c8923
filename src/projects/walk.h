// projects: WalkValues, the one walk over a whole document tree: an
// explicit stack instead of recursion, so a tree as deep as the reader
// allows cannot exhaust a thread's stack.
#ifndef TERVAK_PROJECTS_WALK_H_
#define TERVAK_PROJECTS_WALK_H_

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.h"

namespace tervak::projects {

// Calls visit(value, depth) for `root` (depth 0) and every value inside it
// (a container's items and member values one level deeper), each container
// before what it holds; the order among siblings is not defined. `visit`
// may change a value (also sort an object's members) but not add or remove
// items or members of a container it has not visited yet. Stops at the
// first visit that returns false, and then returns false. V is json::Value
// or const json::Value.
template <class V, class Visit>
requires std::is_same_v<std::remove_const_t<V>, json::Value>
bool WalkValues(V& root, Visit&& visit) {
  std::vector<std::pair<V*, size_t>> pending;
  pending.emplace_back(&root, 0);
  while (!pending.empty()) {
    // Not a structured binding: clang 14 cannot capture one in `step`.
    V* cur = pending.back().first;
    const size_t depth = pending.back().second;
    pending.pop_back();
    if (!visit(*cur, depth)) return false;
    if (cur->size() == 0) continue;
    auto step = [&](V& child) {
      if (child.is_array() || child.is_object()) {
        pending.emplace_back(&child, depth + 1);
        return true;
      }
      return static_cast<bool>(visit(child, depth + 1));
    };
    if (cur->is_array()) {
      for (V& item : cur->items()) {
        if (!step(item)) return false;
      }
    } else if (cur->is_object()) {
      for (auto& m : cur->members()) {
        if (!step(m.value)) return false;
      }
    }
  }
  return true;
}

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_WALK_H_
