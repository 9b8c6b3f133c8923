#include "json/discard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "json/reader.h"

namespace tervak::json {
namespace {

TEST(DiscardLater, FreesInOrderOffTheCallersThread) {
  std::vector<int> order;
  std::atomic<bool> other_thread{true};
  const std::thread::id caller = std::this_thread::get_id();
  for (int i = 0; i < 5; ++i) {
    DiscardLater(*Parse(R"({"a":[1,2,{"b":"text"}]})"));
    DiscardLater([&order, &other_thread, caller, i] {
      if (std::this_thread::get_id() == caller) other_thread = false;
      order.push_back(i);  // one thread runs every job, in turn
    });
  }
  DiscardLater(Value());
  DiscardLater(std::function<void()>());
  WaitForDiscards();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(other_thread);
}

// Inside a scope, discards wait for the outermost scope to close and are
// then freed in order on the scope's own thread; outside one they go to the
// discarding thread again.
TEST(DiscardLater, FreeDiscardsHereKeepsThemForTheScopesEnd) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  auto job = [&](int i) {
    return [&order, &threads, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    };
  };
  {
    FreeDiscardsHere outer;
    DiscardLater(job(0));
    {
      FreeDiscardsHere inner;
      DiscardLater(*Parse(R"({"a":[1,2,{"b":"a longer text than fits inline"}]})"));
      DiscardLater(job(1));
    }
    DiscardLater(job(2));
    WaitForDiscards();
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(threads, std::vector<std::thread::id>(3, caller));

  DiscardLater(job(3));
  WaitForDiscards();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_NE(threads.back(), caller);
}

TEST(DiscardLater, SpareStorageCanBeReleasedAfterwards) {
  for (int i = 0; i < 3; ++i) {
    Value big = Value::MakeArray();
    for (int k = 0; k < 20000; ++k) big.Push(*Parse(R"({"k":"some text","n":[1,2]})"));
    DiscardLater(std::move(big));
  }
  WaitForDiscards();
  ReleaseSpareStorage();
  // Values built after the release still work.
  Value v = *Parse(R"({"after":[1,2,3]})");
  EXPECT_EQ(v.Find("after")->size(), 3u);
}

}  // namespace
}  // namespace tervak::json
