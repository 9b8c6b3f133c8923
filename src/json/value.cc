#include "json/value.h"

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
// A compiler without the sanitizers' headers (mingw) builds without them.
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "json/number_text.h"

namespace tervak::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kRaw:
      return "raw";
  }
  return "value";
}

namespace {

// What a mutable accessor hands out on the wrong kind: emptied on every
// use, so nothing written into it is ever seen again.
template <class T>
T& Scratch() {
  thread_local T scratch;
  scratch = T();
  return scratch;
}

bool IsContainer(Kind k) { return k == Kind::kArray || k == Kind::kObject; }

// Boxes: the small heap objects behind a value (its std::string, or the
// std::vector of its items or members). A large document holds hundreds of
// thousands of them, and freeing that many through malloc one by one costs
// more than reading the document, so they are carved from 4 KiB slabs. Each
// slab counts its live boxes and is freed when the last one goes, whatever
// thread frees it; a thread takes new boxes only from its own current slab.
// Under AddressSanitizer a box is poisoned from the moment its slab is
// carved until it is handed out, and again from the moment it is freed, so
// that a use after free, or a use of a box never handed out, is reported
// as in memory from plain new and delete.

constexpr size_t kBoxSize = 32;
static_assert(sizeof(std::string) <= kBoxSize);
static_assert(sizeof(std::vector<Value>) <= kBoxSize);
static_assert(sizeof(std::vector<Member>) <= kBoxSize);

// A container's box keeps the reader's facts (Value::ReadFacts) in the
// bytes after its vector, which the box has to spare.
struct StoredFacts {
  uint32_t compact_size;
  uint16_t depth;
  uint8_t longest_integer;
  uint8_t bits;  // kFactsHeld, kShortestNumbers
};
constexpr uint8_t kFactsHeld = 1;
constexpr uint8_t kShortestNumbers = 2;
constexpr size_t kFactsAt = sizeof(std::vector<Value>);
static_assert(sizeof(std::vector<Member>) == kFactsAt);
static_assert(kFactsAt + sizeof(StoredFacts) <= kBoxSize);

StoredFacts* FactsOf(void* box) {
  return reinterpret_cast<StoredFacts*>(static_cast<char*>(box) + kFactsAt);
}

constexpr size_t kSlabSize = 4096;
constexpr uint32_t kBoxesPerSlab = kSlabSize / kBoxSize - 1;  // one for the header

struct alignas(kBoxSize) SlabHeader {
  // Boxes not yet freed, plus one while a thread still hands out boxes
  // from this slab. Boxes never handed out are counted from the start.
  std::atomic<uint32_t> live;
};

SlabHeader* SlabOf(void* box) {
  return reinterpret_cast<SlabHeader*>(reinterpret_cast<uintptr_t>(box) &
                                       ~(uintptr_t{kSlabSize} - 1));
}

// Gives a slab's memory back to the heap, which poisons and unpoisons its
// own blocks.
void DeleteSlab(void* slab) {
  ASAN_UNPOISON_MEMORY_REGION(slab, kSlabSize);
  ::operator delete (slab, std::align_val_t{kSlabSize});
}

// Slabs whose boxes are all freed wait here for the next tree, whatever
// thread builds it, up to kMaxSpareSlabs, until ReleaseSpareStorage: a
// document's tree is often freed on one thread just before the next one is
// built on another, whose heap could not reuse the first one's memory.
constexpr size_t kMaxSpareSlabs = (size_t{32} << 20) / kSlabSize;

class SpareSlabs {
 public:
  static SpareSlabs& Get() {
    // Never destroyed: threads may free values while the process exits.
    static SpareSlabs* spare = new SpareSlabs();
    return *spare;
  }
  void* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (slabs_.empty()) return nullptr;
    void* slab = slabs_.back();
    slabs_.pop_back();
    return slab;
  }
  void Give(void* slab) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (slabs_.size() < kMaxSpareSlabs) {
        slabs_.push_back(slab);
        return;
      }
    }
    DeleteSlab(slab);
  }
  void Release() {
    std::vector<void*> slabs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slabs.swap(slabs_);
    }
    for (void* slab : slabs) DeleteSlab(slab);
  }

 private:
  std::mutex mu_;
  std::vector<void*> slabs_;
};

void Unref(SlabHeader* slab, uint32_t n) {
  if (slab->live.fetch_sub(n, std::memory_order_acq_rel) == n) {
    slab->~SlabHeader();
    SpareSlabs::Get().Give(slab);
  }
}

struct SlabCursor {
  SlabHeader* slab = nullptr;
  uint32_t next = 0;  // boxes handed out from `slab`
  ~SlabCursor() {
    // Gives back the boxes never handed out and this thread's hold.
    if (slab != nullptr) Unref(slab, kBoxesPerSlab - next + 1);
  }
};

void* AllocBox() {
  thread_local SlabCursor cursor;
  if (cursor.slab == nullptr || cursor.next == kBoxesPerSlab) {
    void* mem = SpareSlabs::Get().Take();
    if (mem == nullptr) mem = ::operator new (kSlabSize, std::align_val_t{kSlabSize});
    auto* slab = new (mem) SlabHeader{{kBoxesPerSlab + 1}};
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(mem) + kBoxSize, kSlabSize - kBoxSize);
    if (cursor.slab != nullptr) Unref(cursor.slab, 1);  // all handed out
    cursor.slab = slab;
    cursor.next = 0;
  }
  const uint32_t i = cursor.next++;
  char* box = reinterpret_cast<char*>(cursor.slab) + kBoxSize * (i + 1);
  ASAN_UNPOISON_MEMORY_REGION(box, kBoxSize);
  return box;
}

// Frees made while a tree is taken apart are counted per slab and handed
// to the slab in one step when the next free is for another slab, or when
// the outermost Release ends: a tree's boxes were carved in the order it
// was built, so most frees in a row hit one slab, and one atomic step (and
// one touch of the slab's header) does for all of them.
struct FreeBatch {
  SlabHeader* slab = nullptr;
  uint32_t count = 0;
  uint32_t depth = 0;  // nested Release calls on this thread
  void Flush() {
    if (slab != nullptr) Unref(slab, count);
    slab = nullptr;
    count = 0;
  }
  ~FreeBatch() { Flush(); }
};
thread_local FreeBatch free_batch;

void FreeBox(void* box) {
  ASAN_POISON_MEMORY_REGION(box, kBoxSize);
  SlabHeader* slab = SlabOf(box);
  FreeBatch& batch = free_batch;
  if (batch.depth == 0) {
    Unref(slab, 1);
    return;
  }
  if (slab != batch.slab) {
    batch.Flush();
    batch.slab = slab;
  }
  ++batch.count;
}

// Held by Release: frees inside it are batched, and the batch is handed
// over when the outermost one returns.
class BatchedFrees {
 public:
  BatchedFrees() { ++free_batch.depth; }
  ~BatchedFrees() {
    FreeBatch& batch = free_batch;
    if (--batch.depth == 0) batch.Flush();
  }
  BatchedFrees(const BatchedFrees&) = delete;
  BatchedFrees& operator=(const BatchedFrees&) = delete;
};

}  // namespace

void ReleaseSpareStorage() { SpareSlabs::Get().Release(); }

namespace {

template <class T, class... Args>
T* NewBox(Args&&... args) {
  void* mem = AllocBox();
  try {
    T* box = new (mem) T(std::forward<Args>(args)...);
    if constexpr (!std::is_same_v<T, std::string>) *FactsOf(box) = StoredFacts{};
    return box;
  } catch (...) {
    FreeBox(mem);
    throw;
  }
}

template <class T>
void DeleteBox(T* p) {
  p->~T();
  FreeBox(p);
}

}  // namespace

const Value::Array Value::kNoItems;
const Value::Object Value::kNoMembers;

void Value::SetText(std::string_view t) {
  if (t.size() <= kInlineText) {
    SetInline(t);
  } else {
    SetBox(NewBox<std::string>(t.data(), t.size()));
  }
}

void Value::SetText(std::string&& t) {
  if (t.size() <= kInlineText) {
    SetInline(t);
  } else {
    SetBox(NewBox<std::string>(std::move(t)));
  }
}

Value::Value(std::string s) : Value() {
  kind_ = Kind::kString;
  SetText(std::move(s));
}

Value::Value(std::string_view s) : Value() {
  kind_ = Kind::kString;
  SetText(s);
}

Value Value::Int(int64_t v) { return NumberText(std::to_string(v)); }
Value Value::Uint(uint64_t v) { return NumberText(std::to_string(v)); }
Value Value::Double(double v) { return NumberText(FormatDouble(v)); }

Value Value::NumberText(std::string text) {
  Value out;
  out.kind_ = Kind::kNumber;
  out.SetText(std::move(text));
  return out;
}

Value Value::NumberTextOf(std::string_view text) {
  Value out;
  out.kind_ = Kind::kNumber;
  out.SetText(text);
  return out;
}

Value Value::StringOf(std::string_view text) {
  Value out;
  out.kind_ = Kind::kString;
  out.SetText(text);
  return out;
}

Value Value::Raw(std::string text) {
  // Raw texts are large: always boxed.
  Value out;
  out.kind_ = Kind::kRaw;
  if (!text.empty()) out.SetBox(NewBox<std::string>(std::move(text)));
  return out;
}

// A span keeps its size and kind in the bytes before the box pointer's
// place, and its offset in that place; it has no box.
Value Value::RawSpan(const Span& span) {
  Value out;
  out.kind_ = Kind::kRaw;
  out.flags_ = kSpan;
  const uint64_t size = span.size;
  std::memcpy(out.data_, &size, 5);  // read back the same way by raw_span
  out.data_[5] = static_cast<char>(span.kind);
  const uint64_t offset = span.offset;
  std::memcpy(out.data_ + kPtrAt, &offset, sizeof offset);
  return out;
}

std::optional<Value::Span> Value::raw_span() const {
  if (kind_ != Kind::kRaw || (flags_ & kSpan) == 0) return std::nullopt;
  uint64_t size = 0;
  std::memcpy(&size, data_, 5);
  uint64_t offset = 0;
  std::memcpy(&offset, data_ + kPtrAt, sizeof offset);
  return Span{static_cast<size_t>(offset), static_cast<size_t>(size), static_cast<Kind>(data_[5])};
}

Value Value::MakeArray(std::vector<Value> items) { return Value(ArrayTag{}, std::move(items)); }

Value::Value(ArrayTag, std::vector<Value>&& items) : kind_(Kind::kArray), flags_(0), data_{} {
  if (!items.empty()) SetBox(NewBox<Array>(std::move(items)));
}

Value::Value(ObjectTag, std::vector<Member>&& members) : kind_(Kind::kObject), flags_(0), data_{} {
  if (!members.empty()) SetBox(NewBox<Object>(std::move(members)));
}

Value Value::MakeOrderedObject() {
  Value out = MakeObject();
  out.set_ordered(true);
  return out;
}

std::string Value::TakeString() {
  if (!HasText()) return std::string();
  if (!boxed()) {
    std::string out(TextView());
    flags_ &= ~kLengthBits;
    return out;
  }
  std::string* box = text();
  std::string out = std::move(*box);
  DeleteBox(box);
  flags_ &= ~kBoxed;
  return out;
}

std::vector<Value>& Value::items() {
  if (kind_ != Kind::kArray) return Scratch<Array>();
  return OwnItems();
}

std::vector<Member>& Value::members() {
  if (kind_ != Kind::kObject) return Scratch<Object>();
  return OwnMembers();
}

Value::Array& Value::OwnItems() {
  if (!boxed()) SetBox(NewBox<Array>());
  FactsOf(ptr())->bits = 0;
  return *array();
}

Value::Object& Value::OwnMembers() {
  if (!boxed()) SetBox(NewBox<Object>());
  FactsOf(ptr())->bits = 0;
  return *object();
}

std::optional<Value::ReadFacts> Value::read_facts() const {
  if (!IsContainer(kind_)) return std::nullopt;
  if (!boxed()) return std::nullopt;
  const StoredFacts& f = *FactsOf(ptr());
  if ((f.bits & kFactsHeld) == 0) return std::nullopt;
  return ReadFacts{f.compact_size, f.depth, f.longest_integer, (f.bits & kShortestNumbers) != 0};
}

void Value::set_read_facts(const ReadFacts& facts) {
  if (!IsContainer(kind_) || !boxed()) return;
  *FactsOf(ptr()) = StoredFacts{
      facts.compact_size, facts.depth, facts.longest_integer,
      static_cast<uint8_t>(kFactsHeld | (facts.shortest_numbers ? kShortestNumbers : 0))};
}

void Value::BecomeEmpty(Kind k) {
  if (kind_ == k) return;
  // The ordered mark outlives a change of kind, so that set_ordered on a
  // null value still makes an ordered object of the first Append.
  Value old(std::move(*this));
  kind_ = k;
  flags_ = old.flags_ & kOrdered;
}

namespace {

// The children of a container with storage, for the walks below.
struct Children {
  Value* items = nullptr;
  Member* members = nullptr;
  size_t n = 0;
  Value& at(size_t i) const { return items != nullptr ? items[i] : members[i].value; }
};

}  // namespace

void Value::Release() noexcept {
  [[maybe_unused]] BatchedFrees batched;
  if (!IsContainer(kind_)) {
    DeleteBox(text());
    flags_ &= ~kBoxed;
    return;
  }
  // A container whose children hold no containers with storage is freed
  // directly; otherwise the tree is taken apart depth first, each
  // container freed once its children are (so their destructors have
  // nothing left to walk), with a stack as deep as the tree.
  auto children = [](Value& v) {
    Children c;
    if (v.kind_ == Kind::kArray) {
      c.items = v.array()->data();
      c.n = v.array()->size();
    } else {
      c.members = v.object()->data();
      c.n = v.object()->size();
    }
    return c;
  };
  auto free_storage = [&children](Value& v) {
    // Every child container is freed by now, so a child still holding
    // storage holds a text: freed here in one loop, the child's destructor
    // then has nothing to do.
    const Children c = children(v);
    for (size_t i = 0; i < c.n; ++i) {
      Value& child = c.at(i);
      if (child.boxed()) {
        DeleteBox(child.text());
        child.flags_ &= ~kBoxed;
      }
    }
    if (v.kind_ == Kind::kArray) {
      DeleteBox(v.array());
    } else {
      DeleteBox(v.object());
    }
    v.flags_ &= ~kBoxed;
  };
  auto deep_child = [](const Children& c, size_t from) -> size_t {
    for (size_t i = from; i < c.n; ++i) {
      const Value& child = c.at(i);
      if (IsContainer(child.kind_) && child.boxed()) return i;
    }
    return c.n;
  };
  const Children top = children(*this);
  size_t first = deep_child(top, 0);
  if (first == top.n) {
    free_storage(*this);
    return;
  }
  struct Frame {
    Value* v;
    Children c;
    size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({this, top, first});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const size_t i = deep_child(f.c, f.next);
    if (i == f.c.n) {
      free_storage(*f.v);
      stack.pop_back();
      continue;
    }
    f.next = i + 1;
    Value& child = f.c.at(i);
    const Children cc = children(child);
    stack.push_back({&child, cc, 0});
  }
}

Value Value::Clone() const {
  Value out;
  out.CopyBits(*this);
  if (!boxed()) return out;
  out.flags_ &= ~kBoxed;
  if (!IsContainer(kind_)) {
    out.SetBox(NewBox<std::string>(*text()));
    return out;
  }
  // Each container's copy is made with its exact size, so the addresses of
  // the copied children stay put while the stack points at them.
  struct Frame {
    const Value* src;
    Value* dst;
    size_t next;
  };
  auto open = [](const Value& src, Value& dst) {
    if (src.kind_ == Kind::kArray) {
      dst.SetBox(NewBox<Array>());
      dst.array()->reserve(src.array()->size());
    } else {
      dst.SetBox(NewBox<Object>());
      dst.object()->reserve(src.object()->size());
    }
  };
  auto shallow = [](const Value& src) {
    // A value without a box is all in its bits; a container's copy gets
    // its box when it is entered.
    Value v;
    v.CopyBits(src);
    if (!src.boxed()) return v;
    v.flags_ &= ~kBoxed;
    if (!IsContainer(src.kind_)) v.SetBox(NewBox<std::string>(*src.text()));
    return v;
  };
  open(*this, out);
  std::vector<Frame> stack;
  stack.push_back({this, &out, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.src->size()) {
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    const Value* child;
    Value* copy;
    if (f.src->kind_ == Kind::kArray) {
      child = &(*f.src->array())[i];
      copy = &f.dst->array()->emplace_back(shallow(*child));
    } else {
      const Member& m = (*f.src->object())[i];
      child = &m.value;
      copy = &f.dst->object()->emplace_back(Member{m.key, shallow(m.value)}).value;
    }
    if (IsContainer(child->kind_) && child->boxed()) {
      open(*child, *copy);
      stack.push_back({child, copy, 0});
    }
  }
  return out;
}

std::optional<int64_t> Value::ToInt64() const {
  int64_t n = 0;
  if (kind_ != Kind::kNumber || !ReadInt64(number_text(), &n)) return std::nullopt;
  return n;
}

std::optional<double> Value::ToDouble() const {
  double d = 0;
  if (kind_ != Kind::kNumber || !ReadDouble(number_text(), &d)) return std::nullopt;
  return d;
}

namespace {

// Whether `m` has the key `key`: the length and first byte settle most
// mismatches without a call to compare the rest.
inline bool HasKey(const Member& m, std::string_view key) {
  return m.key.size() == key.size() &&
         (key.empty() ||
          (m.key[0] == key[0] && std::memcmp(m.key.data(), key.data(), key.size()) == 0));
}

}  // namespace

const Value* Value::Find(std::string_view key) const {
  for (const Member& m : members()) {
    if (HasKey(m, key)) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  if (kind_ != Kind::kObject || !boxed()) return nullptr;
  FactsOf(ptr())->bits = 0;  // the value found may be changed
  for (Member& m : *object()) {
    if (HasKey(m, key)) return &m.value;
  }
  return nullptr;
}

Value& Value::Set(std::string_view key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  return Append(key, std::move(v));
}

Value& Value::Append(std::string_view key, Value v) {
  BecomeEmpty(Kind::kObject);
  Object& members = OwnMembers();
  members.push_back(Member{std::string(key), std::move(v)});
  return members.back().value;
}

bool Value::Erase(std::string_view key) {
  if (kind_ != Kind::kObject || !boxed()) return false;
  FactsOf(ptr())->bits = 0;
  Object& members = *object();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key == key) {
      members.erase(it);
      return true;
    }
  }
  return false;
}

Value& Value::Push(Value v) {
  BecomeEmpty(Kind::kArray);
  Array& items = OwnItems();
  items.push_back(std::move(v));
  return items.back();
}

bool operator==(const Value& a, const Value& b) {
  // Compares one pair without descending; true when both are containers of
  // the same kind and size, whose children are still to be compared.
  auto same_top = [](const Value& x, const Value& y) {
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
      case Kind::kNull:
        return true;
      case Kind::kBool:
        return x.as_bool() == y.as_bool();
      case Kind::kNumber:
      case Kind::kString:
        return x.TextView() == y.TextView();
      case Kind::kRaw: {
        if (x.TextView() != y.TextView()) return false;
        const std::optional<Value::Span> a = x.raw_span();
        const std::optional<Value::Span> b = y.raw_span();
        return a.has_value() == b.has_value() &&
               (!a || (a->offset == b->offset && a->size == b->size && a->kind == b->kind));
      }
      case Kind::kArray:
      case Kind::kObject:
        return x.size() == y.size();
    }
    return false;
  };
  if (!same_top(a, b)) return false;
  if (a.size() == 0) return true;
  struct Frame {
    const Value* a;
    const Value* b;
    size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({&a, &b, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.a->size()) {
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    const Value* x;
    const Value* y;
    if (f.a->is_array()) {
      x = &f.a->items()[i];
      y = &f.b->items()[i];
    } else {
      const Member& m = f.a->members()[i];
      x = &m.value;
      y = f.b->Find(m.key);
      if (y == nullptr) return false;
    }
    if (!same_top(*x, *y)) return false;
    if (x->size() > 0) stack.push_back({x, y, 0});
  }
  return true;
}

namespace {

// Calls `visit` on every value of the tree, parents before children, with a
// list of the containers still to enter instead of recursion. Stops at the
// first error `visit` returns.
template <class Visit>
base::Status ForEachValue(Value& root, Visit visit) {
  std::vector<Value*> pending{&root};
  while (!pending.empty()) {
    Value* cur = pending.back();
    pending.pop_back();
    TRY(visit(*cur));
    if (cur->size() == 0) continue;
    if (cur->is_array()) {
      for (Value& item : cur->items()) {
        if (item.is_array() || item.is_object()) {
          pending.push_back(&item);
        } else {
          TRY(visit(item));
        }
      }
    } else {
      for (Member& m : cur->members()) {
        if (m.value.is_array() || m.value.is_object()) {
          pending.push_back(&m.value);
        } else {
          TRY(visit(m.value));
        }
      }
    }
  }
  return base::Ok();
}

}  // namespace

void KeepMemberOrder(Value& v) {
  (void)ForEachValue(v, [](Value& x) {
    if (x.is_object()) x.set_ordered(true);
    return base::Ok();
  });
}

base::Status NormalizeFloatNumbers(Value& v) { return ForEachValue(v, NormalizeFloatNumber); }

}  // namespace tervak::json
