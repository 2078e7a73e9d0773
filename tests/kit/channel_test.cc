/*
 * Tests a bounded queue between threads whose blocking calls take a context. Items go in by Send
 * or TrySend and come out in order; a blocked call ends when it can proceed, when the channel
 * closes or when its context is done. Closing refuses new items but leaves queued ones to be
 * received. The blocking tests run the operation on a second thread, and the last test checks
 * delivery under load.
 */
#include "kit/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qmhub {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, CloseDrainsQueuedItemsThenReportsClosed) {
  Channel<std::string> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  EXPECT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.Send(Context::Background(), "b").has_value());
  EXPECT_TRUE(ch.TrySend("c"));
  EXPECT_FALSE(ch.TrySend("d")) << "full";
  EXPECT_EQ(ch.Size(), 3u);

  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "closing is effective once";
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend("e"));
  Status st = ch.Send(Context::Background(), "e");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st, kErrChannelClosed));
  EXPECT_EQ(st.error().message(), "channel: closed");

  auto r1 = ch.Receive(Context::Background());
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(*r1, "a");
  // The blocking and the polling receive take from the same queue, so mixing them keeps the order
  // a, b, c even after closing.
  EXPECT_EQ(ch.TryReceive(), std::optional<std::string>("b"));
  auto r3 = ch.Receive(Context::Background());
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(*r3, "c");
  auto r4 = ch.Receive(Context::Background());
  ASSERT_FALSE(r4.has_value());
  EXPECT_TRUE(Is(r4.error(), kErrChannelClosed));
  // The polling form returns no item and gives no reason; only Receive reports that the channel is
  // closed.
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

// A capacity of zero is raised to one, so a send into an empty channel does not need a receiver
// waiting.
TEST(ChannelTest, ZeroCapacityHoldsOneItem) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.Capacity(), 1u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
}

TEST(ChannelTest, BlockedSendIsReleasedByCancel) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The launch policy forces a separate thread; a deferred call would run only inside get() and
  // wait_for would never report a timeout. The thread works on its own copy of the context.
  auto sent = std::async(std::launch::async, [&, ctx = ctx] { return ch.Send(ctx, 2); });
  EXPECT_EQ(sent.wait_for(20ms), std::future_status::timeout) << "send must wait while full";
  cancel();
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  Status st = sent.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st, kErrCanceled));
  EXPECT_EQ(ch.Size(), 1u) << "the cancelled send queued nothing";
}

// Each case blocks one operation on a channel and releases it one way.
TEST(ChannelTest, BlockedOperationsEndWithTheRightError) {
  struct Case {
    const char* name;
    bool send;  // else receive
    enum { kClose, kDeadline } release;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"send released by close", true, Case::kClose, &kErrChannelClosed},
      {"receive released by close", false, Case::kClose, &kErrChannelClosed},
      {"send past deadline", true, Case::kDeadline, &kErrDeadlineExceeded},
      {"receive past deadline", false, Case::kDeadline, &kErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(1);
    // A send blocks only on a full channel, so its single slot is filled first; a receive blocks
    // on the empty channel as it is.
    if (c.send) {
      ASSERT_TRUE(ch.TrySend(0));
    }
    auto [ctx, cancel] = c.release == Case::kDeadline ? WithTimeout(Context::Background(), 30ms)
                                                      : WithCancel(Context::Background());
    auto op = std::async(std::launch::async, [&, ctx = ctx]() -> Status {
      if (c.send) return ch.Send(ctx, 1);
      auto r = ch.Receive(ctx);
      // Drops the received item and keeps the error, so both directions end in a Status and share
      // the checks below.
      if (!r) return Unexpected(r.error());
      return Ok();
    });
    if (c.release == Case::kClose) {
      // Only the close cases check that the call is still blocked. A deadline case ends by itself
      // after 30 ms, too near this 20 ms wait for a dependable check.
      EXPECT_EQ(op.wait_for(20ms), std::future_status::timeout);
      ch.Close();
    }
    ASSERT_EQ(op.wait_for(30s), std::future_status::ready);
    Status st = op.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st, *c.want)) << st.error().message();
  }
}

TEST(ChannelTest, ReadyOperationsSucceedEvenWithADoneContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The queue is tried before the context is looked at: the send finds room and the first receive
  // finds an item. Only the second receive would have to wait, and it reports the cancellation.
  Channel<int> ch(1);
  EXPECT_TRUE(ch.Send(ctx, 5).has_value()) << "room was there: no need to wait";
  auto r = ch.Receive(ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
  auto empty = ch.Receive(ctx);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(empty.error(), kErrCanceled));
}

TEST(ChannelTest, MoveOnlyItems) {
  Channel<std::unique_ptr<int>> ch(2);
  ASSERT_TRUE(ch.Send(Context::Background(), std::make_unique<int>(4)).has_value());
  auto r = ch.Receive(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 4);
}

TEST(ChannelTest, ManyProducersAndConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  Channel<int> ch(8);
  // Each consumer appends to its own vector, so no lock is needed until the results are merged
  // after the joins.
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        auto r = ch.Receive(Context::Background());
        if (!r) {
          EXPECT_TRUE(Is(r.error(), kErrChannelClosed));
          return;
        }
        got[c].push_back(*r);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Gives each item a distinct number: producer 3 at i = 1999 sends 3 * 2000 + 1999 = 7999,
        // the highest.
        EXPECT_TRUE(ch.Send(Context::Background(), p * kPerProducer + i).has_value());
      }
    });
  }
  // The order matters: closing before the producers have finished would make their remaining sends
  // fail, and joining the consumers before closing would hang, as they leave their loop only on
  // the closed error.
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  // After sorting, item i must sit at index i; a lost or repeated item would shift the sequence or
  // change its size.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace qmhub
