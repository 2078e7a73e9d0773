// Server streams as a caller sees them: a handler that names its last
// message (SendLast) returns without waiting for it to be written, even
// while its caller reads nothing, and the caller then gets every message in
// order and the handler's status last; a caller that gives up instead sees
// the call cancelled, and the server lets the stream go. Plain sends keep
// their order before the status.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpcserver/test_support.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace qmhub::grpcserver {
namespace {

namespace v1 = ::quillmar::hub::v1;
using namespace testing;  // NOLINT(google-build-using-namespace)

// Larger than the transport's flow-control window: it cannot all be written
// before the caller reads.
constexpr size_t kBig = 3 << 20;

TEST(Stream, TheLastMessageGoesOutWithTheStatusAfterTheHandlerHasReturned) {
  struct Case {
    std::string name;
    RpcStatus returned;  // what the handler returns after its messages
    bool caller_cancels;  // instead of reading
    grpc::StatusCode want_code;
    std::string want_message;
  };
  const Case cases[] = {
      {"ok", RpcStatus(), false, grpc::StatusCode::OK, ""},
      {"error after the messages", RpcStatus(Code::kFailedPrecondition, "agent went away"), false,
       grpc::StatusCode::FAILED_PRECONDITION, "agent went away"},
      {"caller gives up", RpcStatus(), true, grpc::StatusCode::CANCELLED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flag returned;
    std::atomic<int> sends_ok{0};
    std::atomic<bool> send_after_last_failed{false};
    ServiceTable cp{std::string(kControlPlaneService)};
    cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
        "ExecuteCommand", [&](const Context&, const v1::ExecuteCommandRequest&,
                              ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
          v1::ExecuteCommandResponse first;
          first.set_command_id("id");
          if (out.Send(first)) sends_ok.fetch_add(1);
          v1::ExecuteCommandResponse last;
          last.set_command_id(std::string(kBig, 'z'));
          if (out.SendLast(last)) sends_ok.fetch_add(1);
          send_after_last_failed = !out.Send(first).has_value() && !out.SendLast(first).has_value();
          returned.Set();
          return c.returned;
        });
    auto server = StartServer(std::move(cp));
    ASSERT_NE(server, nullptr);
    auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

    auto ctx = CallContext();
    auto reader = stub->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
    // Nothing read yet: the handler has handed both messages over and is done.
    ASSERT_TRUE(returned.Wait()) << "the handler still waits for its caller";
    EXPECT_EQ(sends_ok.load(), 2);
    EXPECT_TRUE(send_after_last_failed.load());

    if (c.caller_cancels) {
      ctx->TryCancel();
    } else {
      std::vector<size_t> sizes;
      v1::ExecuteCommandResponse m;
      while (reader->Read(&m)) sizes.push_back(m.command_id().size());
      EXPECT_EQ(sizes, (std::vector<size_t>{2, kBig}));
    }
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.want_code) << st.error_message();
    if (!c.caller_cancels) {
      EXPECT_EQ(st.error_message(), c.want_message);
    }
    server->Stop(std::chrono::seconds(5));
  }
}

// Many small messages sent back to back: every one arrives, in order, and
// then the status; the handler's Sends all succeed.
TEST(Stream, MessagesSentBackToBackArriveInOrderBeforeTheStatus) {
  constexpr int kMessages = 500;
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
      "ExecuteCommand", [&](const Context& ctx, const v1::ExecuteCommandRequest&,
                            ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
        for (int i = 0; i < kMessages; ++i) {
          v1::ExecuteCommandResponse m;
          m.set_command_id(std::to_string(i));
          if (!out.Send(m)) return FromContextError(ctx);
        }
        return RpcStatus(Code::kAborted, "last word");
      });
  std::vector<ServiceTable> tables;
  tables.push_back(std::move(cp));
  auto server = StartServer(std::move(tables));
  ASSERT_NE(server, nullptr);
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));
  for (int round = 0; round < 3; ++round) {
    auto ctx = CallContext();
    auto reader = stub->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
    v1::ExecuteCommandResponse m;
    int next = 0;
    while (reader->Read(&m)) {
      ASSERT_EQ(m.command_id(), std::to_string(next)) << "round " << round;
      ++next;
    }
    EXPECT_EQ(next, kMessages);
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(st.error_message(), "last word");
  }
  server->Stop(std::chrono::seconds(5));
}


// Messages handed over ahead (SendAhead): the handler goes on without
// waiting for the write, even one the caller has not read yet, and whatever
// follows (a Send, another SendAhead, the last message, the status) goes out
// after it, in order.
TEST(Stream, MessagesSentAheadGoOutBeforeWhatFollowsThem) {
  struct Case {
    std::string name;
    // The handler's sends: 'a' SendAhead, 's' Send, 'l' SendLast; the first
    // message is big, the others name their place.
    std::string sends;
    RpcStatus returned;
    bool caller_cancels;
    grpc::StatusCode want_code;
  };
  const Case cases[] = {
      {"ahead, then the handler returns", "a", RpcStatus(), false, grpc::StatusCode::OK},
      {"ahead, send, ahead, last", "asal", RpcStatus(), false, grpc::StatusCode::OK},
      {"ahead, then an error", "a", RpcStatus(Code::kUnavailable, "agent gone"), false,
       grpc::StatusCode::UNAVAILABLE},
      {"caller gives up with the write pending", "a", RpcStatus(), true,
       grpc::StatusCode::CANCELLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flag first_handed;
    std::atomic<int> sends_ok{0};
    ServiceTable cp{std::string(kControlPlaneService)};
    cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
        "ExecuteCommand", [&](const Context&, const v1::ExecuteCommandRequest&,
                              ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
          for (size_t i = 0; i < c.sends.size(); ++i) {
            v1::ExecuteCommandResponse m;
            m.set_command_id(i == 0 ? std::string(kBig, 'z') : std::to_string(i));
            Status st = c.sends[i] == 'a'   ? out.SendAhead(m)
                        : c.sends[i] == 's' ? out.Send(m)
                                            : out.SendLast(m);
            if (st) sends_ok.fetch_add(1);
            if (i == 0) first_handed.Set();
          }
          return c.returned;
        });
    auto server = StartServer(std::move(cp));
    ASSERT_NE(server, nullptr);
    auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

    auto ctx = CallContext();
    auto reader = stub->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
    // Nothing read yet, and more than the transport's window to write.
    ASSERT_TRUE(first_handed.Wait()) << "SendAhead waited for its caller";
    if (c.caller_cancels) {
      ctx->TryCancel();
    } else {
      std::vector<std::string> got;
      v1::ExecuteCommandResponse m;
      while (reader->Read(&m)) {
        got.push_back(m.command_id().size() == kBig ? "big" : m.command_id());
      }
      std::vector<std::string> want{"big"};
      for (size_t i = 1; i < c.sends.size(); ++i) want.push_back(std::to_string(i));
      EXPECT_EQ(got, want);
      EXPECT_EQ(sends_ok.load(), static_cast<int>(c.sends.size()));
    }
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.want_code) << st.error_message();
    server->Stop(std::chrono::seconds(5));
  }
}

// Messages queued from another thread (SendQueued) while the caller reads
// nothing: past the limit they are refused, not waited on; the ones taken
// arrive in order, before what the handler sends after them and its status.
TEST(Stream, QueuedMessagesGoOutInOrderBeforeTheLastOne) {
  constexpr size_t kLimit = 4;
  constexpr int kOffered = 20;
  std::vector<std::string> taken;
  std::atomic<int> full{0};
  Flag queued;
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
      "ExecuteCommand", [&](const Context&, const v1::ExecuteCommandRequest&,
                            ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
        // More than the transport's window first, so that the rest waits.
        v1::ExecuteCommandResponse big;
        big.set_command_id(std::string(kBig, 'z'));
        if (!out.SendAhead(big)) return RpcStatus(Code::kInternal, "first send failed");
        std::thread other([&] {
          for (int i = 0; i < kOffered; ++i) {
            v1::ExecuteCommandResponse m;
            m.set_command_id(std::to_string(i));
            Status st = out.SendQueued(m, kLimit);
            if (st) {
              taken.push_back(m.command_id());
            } else if (Is(st.error(), kErrStreamFull)) {
              full.fetch_add(1);
            }
          }
        });
        other.join();
        queued.Set();
        v1::ExecuteCommandResponse last;
        last.set_command_id("last");
        if (!out.SendLast(last)) return RpcStatus(Code::kInternal, "last send failed");
        return RpcStatus(Code::kAborted, "done");
      });
  auto server = StartServer(std::move(cp));
  ASSERT_NE(server, nullptr);
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));
  auto ctx = CallContext();
  auto reader = stub->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
  ASSERT_TRUE(queued.Wait()) << "SendQueued waited for its caller";
  // The first queued message may start at once, the next kLimit wait.
  EXPECT_GE(full.load(), kOffered - static_cast<int>(kLimit) - 1);
  EXPECT_GE(taken.size(), kLimit);

  std::vector<std::string> got;
  v1::ExecuteCommandResponse m;
  while (reader->Read(&m)) got.push_back(m.command_id().size() == kBig ? "big" : m.command_id());
  std::vector<std::string> want{"big"};
  want.insert(want.end(), taken.begin(), taken.end());
  want.push_back("last");
  EXPECT_EQ(got, want);
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED) << st.error_message();
  server->Stop(std::chrono::seconds(5));
}

// A stream its handler leaves open (Defer): another thread ends it after
// the handler has returned, or before (then as soon as it returns), with
// what it queued first, its last message and its status; a caller that
// leaves first, or the server's stop, ends it with the Context's status,
// and the end's own Finish then does nothing. An interceptor's OnEnd work
// sees the status the call ended with, after the handler's return.
TEST(Stream, ADeferredStreamEndsFromAnotherThreadWithWhatItQueued) {
  struct Case {
    std::string name;
    bool end_before_return;
    bool caller_cancels;
    bool server_stops;
    grpc::StatusCode want_code;
    std::vector<std::string> want;  // what the caller reads
  };
  const Case cases[] = {
      {"ended after the handler returned", false, false, false, grpc::StatusCode::OK,
       {"queued", "last"}},
      {"ended before the handler returned", true, false, false, grpc::StatusCode::OK,
       {"queued", "last"}},
      {"caller leaves", false, true, false, grpc::StatusCode::CANCELLED, {"queued"}},
      {"server stops", false, false, true, grpc::StatusCode::CANCELLED, {"queued"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flag returned, ended_seen;
    std::mutex mu;
    std::optional<StreamEnd<v1::ExecuteCommandResponse>> end;
    std::optional<RpcStatus> hook_status;
    bool hook_after_return = false;
    Interceptor watch = [&](const Context& ctx, Call& call, const Next& next) {
      call.OnEnd([&](const RpcStatus& st) {
        std::lock_guard lock(mu);
        hook_status = st;
        hook_after_return = returned.IsSet();
        ended_seen.Set();
      });
      return next(ctx);
    };
    ServiceTable cp{std::string(kControlPlaneService)};
    cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
        "ExecuteCommand", [&](const Context&, const v1::ExecuteCommandRequest&,
                              ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
          auto e = out.Defer();
          v1::ExecuteCommandResponse q;
          q.set_command_id("queued");
          EXPECT_TRUE(e.SendQueued(q, 4).has_value());
          if (c.end_before_return) {
            std::thread([e]() mutable {
              v1::ExecuteCommandResponse last;
              last.set_command_id("last");
              e.Finish(last);
            }).join();
          }
          {
            std::lock_guard lock(mu);
            end = e;
          }
          returned.Set();
          return RpcStatus(Code::kInternal, "not the call's status");
        });
    auto server = StartServer(std::move(cp), {watch});
    ASSERT_NE(server, nullptr);
    auto stub = v1::ControlPlaneService::NewStub(Dial(*server));
    auto ctx = CallContext();
    auto reader = stub->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
    std::vector<std::string> got;
    v1::ExecuteCommandResponse m;
    ASSERT_TRUE(reader->Read(&m));  // the queued one, while the call is open
    got.push_back(m.command_id());
    ASSERT_TRUE(returned.Wait());
    if (!c.end_before_return) {
      EXPECT_FALSE(ended_seen.IsSet()) << "the call ended with its handler";
    }
    if (c.caller_cancels) {
      ctx->TryCancel();
    } else if (c.server_stops) {
      server->Stop(std::chrono::seconds(5));
    } else if (!c.end_before_return) {
      std::thread([&] {
        std::unique_lock lock(mu);
        auto e = *end;
        lock.unlock();  // the OnEnd work runs on this thread
        v1::ExecuteCommandResponse last;
        last.set_command_id("last");
        e.Finish(last);
      }).join();
    }
    while (reader->Read(&m)) got.push_back(m.command_id());
    EXPECT_EQ(got, c.want);
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.want_code) << st.error_message();
    ASSERT_TRUE(ended_seen.Wait());
    std::unique_lock lock(mu);
    ASSERT_TRUE(hook_status.has_value());
    EXPECT_EQ(static_cast<int>(hook_status->code()), static_cast<int>(c.want_code));
    EXPECT_TRUE(hook_after_return) << "OnEnd ran before the handler returned";
    auto e = *end;
    lock.unlock();
    // Ended already: these do nothing.
    v1::ExecuteCommandResponse late;
    EXPECT_FALSE(e.SendQueued(late, 4).has_value());
    e.Finish(RpcStatus(Code::kAborted, "too late"));
    server->Stop(std::chrono::seconds(5));
  }
}

// Work an interceptor leaves to the handler (LeaveToHandler): a handler
// that takes such work gets it and does it; what it leaves is done before
// the call's first message, or before its status when it sends none; a
// method whose handler takes none has no place for it, and the interceptor
// does it at once.
TEST(Stream, WorkLeftToTheHandlerIsDoneOnceBeforeTheFirstAnswer) {
  struct Case {
    std::string name;
    bool marked;      // TakesLeftWork
    bool takes;       // the handler takes and does the work
    bool sends;       // the handler sends a message before it returns
    std::string want;  // the order of what happened, as seen by the server
  };
  const Case cases[] = {
      {"taken by the handler", true, true, true, "left;taken;work;sent;"},
      {"left, done before the first message", true, false, true, "left;work;sent;"},
      {"left, done before the status", true, false, false, "left;return;work;"},
      {"no place for it", false, false, true, "work;sent;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string seen;
    const auto note = [&](std::string_view what) {
      std::lock_guard lock(mu);
      seen += std::string(what) + ";";
    };
    Interceptor leave = [&](const Context& ctx, Call&, const Next& next) {
      const auto work = [&](const Context& wctx) {
        EXPECT_FALSE(wctx.Done());
        note("work");
      };
      if (LeaveToHandler(ctx, work)) {
        note("left");
      } else {
        work(ctx);
      }
      return next(ctx);
    };
    ServiceTable cp{std::string(kControlPlaneService)};
    cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
        "ExecuteCommand", [&](const Context& ctx, const v1::ExecuteCommandRequest&,
                              ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
          if (c.takes) {
            auto work = TakeLeftWork(ctx);
            EXPECT_EQ(work.size(), 1u);
            note("taken");
            for (auto& w : work) w(ctx);
          }
          if (c.sends) {
            v1::ExecuteCommandResponse m;
            m.set_command_id("id");
            EXPECT_TRUE(out.Send(m));
            note("sent");
          }
          note("return");
          return RpcStatus();
        });
    if (c.marked) cp.TakesLeftWork("ExecuteCommand");
    auto server = StartServer(std::move(cp), {leave});
    ASSERT_NE(server, nullptr);
    auto stub = v1::ControlPlaneService::NewStub(Dial(*server));
    auto ctx = CallContext();
    auto reader = stub->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
    v1::ExecuteCommandResponse m;
    while (reader->Read(&m)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
    server->Stop(std::chrono::seconds(5));
    std::string want = c.want;
    if (c.sends) want += "return;";
    EXPECT_EQ(seen, want);
  }
}

}  // namespace
}  // namespace qmhub::grpcserver
