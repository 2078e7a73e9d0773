/*
 * Exercises ObserverList with three kinds of observer: plain functions called through Notify, and
 * shared pointers to a callable struct or to an interface, which ForEach hands to a lambda that
 * makes the call. The tests record each call in order, so one comparison shows who was called, in
 * what sequence and who was left out.
 */
#include "kit/observer_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qmhub {
namespace {

struct Event {
  std::string name;
};

TEST(ObserverListTest, NotifiesInOrderAndRemoves) {
  ObserverList<std::function<void(const Event&)>> list;
  std::vector<std::string> seen;
  auto a = list.Add([&](const Event& e) { seen.push_back("a:" + e.name); });
  auto b = list.Add([&](const Event& e) { seen.push_back("b:" + e.name); });
  list.Add(nullptr);  // an empty function is skipped
  EXPECT_NE(a, b);
  list.Notify(Event{"1"});
  EXPECT_TRUE(list.Remove(a));
  EXPECT_FALSE(list.Remove(a));
  list.Notify(Event{"2"});
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:1", "b:2"}));
  // The two entries are b and the empty function: Notify skips the latter, but it still counts
  // towards the size.
  EXPECT_EQ(list.Size(), 2u);
}

TEST(ObserverListTest, RemoveFirstTakesOutOneEqualEntry) {
  struct Listener {
    std::vector<int>* seen;
    int tag;
    void operator()(int) const { seen->push_back(tag); }
  };
  ObserverList<std::shared_ptr<Listener>> list;
  std::vector<int> seen;
  auto a = std::make_shared<Listener>(Listener{&seen, 1});
  auto b = std::make_shared<Listener>(Listener{&seen, 2});
  list.Add(a);
  list.Add(b);
  list.Add(a);  // the same observer twice
  EXPECT_TRUE(list.RemoveFirst(a));
  list.ForEach([](const std::shared_ptr<Listener>& l) { (*l)(0); });
  // The list was a, b, a. RemoveFirst drops the front a only, which leaves b (tag 2) ahead of the
  // second a (tag 1).
  EXPECT_EQ(seen, (std::vector<int>{2, 1}));
  EXPECT_TRUE(list.RemoveFirst(a));
  EXPECT_FALSE(list.RemoveFirst(a));
  EXPECT_EQ(list.Size(), 1u);
}

TEST(ObserverListTest, ObserversMayChangeTheListWhileCalled) {
  // Calling outside the lock is what makes this work: each observer re-enters
  // the list it is called from.
  ObserverList<std::function<void(int)>> list;
  std::vector<std::string> seen;
  ObserverList<std::function<void(int)>>::ID self = 0;
  // The id exists only once Add has returned, so the lambda captures self by reference and reads
  // it when it is notified.
  self = list.Add([&](int n) {
    seen.push_back("once" + std::to_string(n));
    list.Remove(self);
  });
  list.Add([&](int n) {
    seen.push_back("adder" + std::to_string(n));
    // An observer added during a pass is not called in that pass: "late" is added in Notify(1) and
    // first runs in Notify(2), so there is no "late1".
    if (n == 1) list.Add([&](int m) { seen.push_back("late" + std::to_string(m)); });
  });
  list.Notify(1);
  list.Notify(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"once1", "adder1", "adder2", "late2"}));
}

TEST(ObserverListTest, ForEachServesInterfaceObservers) {
  struct Listener {
    virtual ~Listener() = default;
    virtual void OnEvent(const Event& e) = 0;
  };
  struct Recorder : Listener {
    std::vector<std::string> names;
    void OnEvent(const Event& e) override { names.push_back(e.name); }
  };
  ObserverList<std::shared_ptr<Listener>> list;
  auto r = std::make_shared<Recorder>();
  auto id = list.Add(r);
  list.ForEach([](const std::shared_ptr<Listener>& l) { l->OnEvent(Event{"x"}); });
  list.Remove(id);
  list.ForEach([](const std::shared_ptr<Listener>& l) { l->OnEvent(Event{"y"}); });
  EXPECT_EQ(r->names, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace qmhub
