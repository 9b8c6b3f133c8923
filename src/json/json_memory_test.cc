// Memory of the reader, measured by counting every operator new of the
// process; a binary of its own so the count sees no other test.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "json/reader.h"

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void Count(void* p) {
  const size_t now = live_bytes += malloc_usable_size(p);
  size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// These replace the global operators on top of malloc, which GCC takes for
// a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Count(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new(size_t n, std::align_val_t align) {
  void* p = std::aligned_alloc(static_cast<size_t>(align), n);
  if (p == nullptr) throw std::bad_alloc();
  Count(p);
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }

namespace tervak::json {
namespace {

// Allocated bytes from now on: the peak above the start, and what is left.
struct Usage {
  size_t start = live_bytes.load();
  Usage() { peak_bytes = start; }
  size_t peak() const { return peak_bytes.load() - start; }
  size_t now() const { return live_bytes.load() - start; }
};

TEST(JsonMemoryTest, EmptyContainersAllocateNothing) {
  Usage u;
  {
    Value arr = Value::MakeArray();
    Value obj = Value::MakeObject();
    Value ordered = Value::MakeOrderedObject();
    Value copy = obj.Clone();
    Value text("");
    EXPECT_EQ(arr.size() + obj.size() + copy.size() + ordered.size(), 0u);
  }
  EXPECT_EQ(u.peak(), 0u);
}

// A 5 MiB line of empty objects: the line, the reader's peak and the tree
// it leaves must stay under 32 times the line.
TEST(JsonMemoryTest, LineOfEmptyObjectsStaysUnder32TimesItsSize) {
  constexpr size_t kLine = 5 * 1024 * 1024;
  Usage u;
  std::string line = "[";
  line.reserve(kLine);
  while (line.size() + 3 < kLine) line += "{},";
  line += "{}]";
  const size_t line_bytes = u.now();
  base::Result<Value> v = Parse(line);
  ASSERT_TRUE(v.ok());
  const size_t peak = u.peak();
  const size_t after = u.now() - line_bytes;
  const double ratio = static_cast<double>(peak) / static_cast<double>(line.size());
  std::printf("line %zu bytes, %zu values: peak %zu bytes (%.1fx the line), tree %zu bytes\n",
              line.size(), v->size(), peak, ratio, after);
  EXPECT_LT(ratio, 32.0);
}

// Trees whose boxes come from many slabs, freed on this thread and on
// another one, whole or piece by piece: every slab goes back once the spare
// ones are released, but for the one the building thread still carves
// from; and the spare ones are what the next tree is built from.
TEST(JsonMemoryTest, FreedTreesGiveBackTheirSlabs) {
  std::string line = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) line += ',';
    line += "{\"a\":" + std::to_string(i) + ",\"b\":[\"x\",1.5,{\"c\":\"y\"}]}";
  }
  line += "]";
  // A slab, and the spare list's own bookkeeping once it exists.
  constexpr size_t kOneSlab = 4096 + 256;
  struct Row {
    const char* name;
    bool other_thread;
    bool piecewise;
  };
  const Row rows[] = {
      {"whole, here", false, false},
      {"whole, on another thread", true, false},
      {"item by item, here", false, true},
      {"item by item, on another thread", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Usage u;
    base::Result<Value> v = Parse(line);
    ASSERT_TRUE(v.ok());
    ASSERT_GT(u.now(), 100 * kOneSlab);
    auto release = [&] {
      if (row.piecewise) {
        for (Value& item : v->items()) item = Value();
      }
      *v = Value();
    };
    if (row.other_thread) {
      std::thread t(release);
      t.join();
    } else {
      release();
    }
    // The second tree takes what the first one left: it needs that much
    // less new storage.
    const size_t first_peak = u.peak();
    const size_t kept = u.now();
    Usage second;
    base::Result<Value> again = Parse(line);
    ASSERT_TRUE(again.ok());
    EXPECT_LE(second.peak() + kept / 2, first_peak) << "the spare slabs were not reused";
    *again = Value();
    ReleaseSpareStorage();
    EXPECT_LE(u.now(), kOneSlab);
  }
}

// Numbers and strings of up to 14 bytes live in the values themselves:
// making, cloning and moving them allocates nothing. A longer text takes a
// box.
TEST(JsonMemoryTest, ShortTextsAllocateNothing) {
  const struct {
    std::string text;
    bool boxed;
  } rows[] = {{"", false},
              {"1", false},
              {"-1234567.12345", false},
              {std::string("13 bytes\0text", 13), false},
              {std::string(14, 's'), false},
              {std::string(15, 's'), true},
              {std::string(60, 's'), true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.size());
    std::vector<Value> values;
    values.reserve(4000);
    ReleaseSpareStorage();  // a box must then come from a new slab
    Usage u;
    for (int i = 0; i < 1000; ++i) {
      Value n = Value::NumberTextOf(row.text);
      Value s = Value::StringOf(row.text);
      values.push_back(n.Clone());
      values.push_back(std::move(n));
      values.push_back(Value(row.text));
      values.push_back(std::move(s));
    }
    EXPECT_EQ(u.peak() > 0, row.boxed) << u.peak() << " bytes";
    EXPECT_EQ(values[3999].as_string(), row.text);
  }
}

}  // namespace
}  // namespace tervak::json
