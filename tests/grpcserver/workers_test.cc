// The serving layer's bounds: the worker pool that runs the handlers (its
// threads are made once and reused, a call past the bound waits briefly and
// is then refused), server streams that leave workers for unary calls, and
// the threads of the process over many calls.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "grpcserver/test_support.h"
#include "grpcserver/workers.h"
#include "kit/proc_testing.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace qmhub::grpcserver {
namespace {

namespace v1 = ::quillmar::hub::v1;
using namespace testing;  // NOLINT(google-build-using-namespace)

std::set<long> threadIds() {
  std::set<long> ids;
  if (DIR* d = ::opendir("/proc/self/task"); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    }
    ::closedir(d);
  }
  return ids;
}

TEST(WorkerPool, RunsJobsOnThreadsItMadeOnceAndRefusesPastItsLine) {
  detail::WorkerPool pool({.min_threads = 1, .max_threads = 3, .max_queue = 2,
                           .max_wait = std::chrono::seconds(30)});
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  std::atomic<int> ran{0}, refused{0};
  for (int round = 0; round < 2; ++round) {
    Flag release;
    std::atomic<int> started{0};
    // Three block the three workers, two wait in line, the sixth is refused.
    for (int i = 0; i < 6; ++i) {
      pool.Submit(
          [&] {
            {
              std::lock_guard lock(mu);
              ran_on.insert(std::this_thread::get_id());
            }
            started.fetch_add(1);
            release.Wait();
            ran.fetch_add(1);
          },
          [&] { refused.fetch_add(1); });
    }
    EXPECT_EQ(refused.load(), round + 1);
    // All three workers at work at once.
    EXPECT_TRUE(qmhub::testing::Eventually([&] { return started.load() == 3; },
                                           std::chrono::seconds(30)));
    EXPECT_EQ(pool.Threads(), 3);
    release.Set();
    ASSERT_TRUE(qmhub::testing::Eventually([&] { return ran.load() == 5 * (round + 1); },
                                           std::chrono::seconds(30)));
  }
  // Both rounds ran on the same three threads.
  EXPECT_EQ(ran_on.size(), 3u);
  EXPECT_EQ(pool.Threads(), 3);
}

TEST(WorkerPool, AJobThatWaitsTooLongIsRefusedAndStopRefusesTheRest) {
  detail::WorkerPool pool({.min_threads = 1, .max_threads = 1, .max_queue = 10,
                           .max_wait = std::chrono::milliseconds(100)});
  Flag release, refused_late;
  pool.Submit([&] { release.Wait(); }, [] {});
  std::atomic<bool> late_ran{false};
  pool.Submit([&] { late_ran = true; }, [&] { refused_late.Set(); });
  // Nothing else happens: the pool's own clock refuses the waiting job.
  EXPECT_TRUE(refused_late.Wait());
  release.Set();
  pool.Stop();
  EXPECT_FALSE(late_ran.load());
  std::atomic<bool> after_stop{false};
  pool.Submit([] {}, [&] { after_stop = true; });
  EXPECT_TRUE(after_stop.load());
}

// Many submitters outpacing a few workers, with the look-ahead of a worker
// that has just finished and without it: every job runs once, none is
// refused, none is left waiting for a wake-up that never comes.
TEST(WorkerPool, EveryJobRunsWhenSubmittersOutpaceTheWorkers) {
  for (auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(50),
                    std::chrono::microseconds(2000)}) {
    SCOPED_TRACE(spin.count());
    detail::WorkerPool pool({.min_threads = 1, .max_threads = 3, .max_queue = 100000,
                             .max_wait = std::chrono::seconds(60), .spin = spin});
    constexpr int kSubmitters = 4, kJobs = 3000;
    std::atomic<int> ran{0}, refused{0};
    std::vector<std::thread> submitters;
    for (int i = 0; i < kSubmitters; ++i) {
      submitters.emplace_back([&, i] {
        for (int j = 0; j < kJobs; ++j) {
          pool.Submit([&] { ran.fetch_add(1); }, [&] { refused.fetch_add(1); });
          // Now and then a pause, so that workers go to sleep between jobs.
          if ((j + i) % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      });
    }
    for (auto& t : submitters) t.join();
    EXPECT_TRUE(qmhub::testing::Eventually([&] { return ran.load() == kSubmitters * kJobs; },
                                           std::chrono::seconds(30)))
        << ran.load() << " of " << kSubmitters * kJobs << " ran";
    EXPECT_EQ(refused.load(), 0);
    EXPECT_LE(pool.Threads(), 3);
    pool.Stop();
  }
}

TEST(ConnectionGuard, PeerTextIsTheTransportsSpelling) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  a.sin_addr.s_addr = htonl(0x7f000001);
  EXPECT_EQ(detail::ConnectionGuard::PeerText(reinterpret_cast<sockaddr*>(&a), sizeof a),
            "ipv4:127.0.0.1:5000");
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(6000);
  b.sin6_addr = in6addr_loopback;
  EXPECT_EQ(detail::ConnectionGuard::PeerText(reinterpret_cast<sockaddr*>(&b), sizeof b),
            "ipv6:[::1]:6000");
  // An IPv4 client of a dual-stack socket is named as the transport names it.
  b.sin6_addr = in6_addr{};
  b.sin6_addr.s6_addr[10] = 0xff;
  b.sin6_addr.s6_addr[11] = 0xff;
  b.sin6_addr.s6_addr[12] = 10;
  b.sin6_addr.s6_addr[15] = 7;
  EXPECT_EQ(detail::ConnectionGuard::PeerText(reinterpret_cast<sockaddr*>(&b), sizeof b),
            "ipv4:10.0.0.7:6000");
}

// Streams up to their share of the workers, the next refused, unary calls
// still answered beside them; and many unary calls made no new threads once
// the pool had grown.
TEST(ServerBounds, StreamsLeaveWorkersForUnaryCallsAndCallsMakeNoThreads) {
  std::atomic<int> open{0};
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
      "ExecuteCommand", [&](const Context& ctx, const v1::ExecuteCommandRequest&,
                            ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
        open.fetch_add(1);
        (void)out.Send(v1::ExecuteCommandResponse());
        ctx.WaitFor(std::chrono::seconds(60));
        open.fetch_sub(1);
        return RpcStatus(Code::kCanceled, "ended");
      });
  cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
      "ListAgents", [](const Context&, const v1::ListAgentsRequest&)
                        -> RpcResult<v1::ListAgentsResponse> { return v1::ListAgentsResponse(); });
  ServerOptions opts = Local();
  opts.max_workers = 8;  // streams may take 7
  auto created = Server::New(std::move(opts));
  ASSERT_TRUE(created.has_value());
  std::unique_ptr<Server> server = std::move(*created);
  ASSERT_TRUE(server->Register(std::move(cp)).has_value());
  ASSERT_TRUE(server->Start().has_value());
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

  struct Open {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReader<v1::ExecuteCommandResponse>> reader;
  };
  std::vector<Open> streams;
  for (int i = 0; i < 7; ++i) {
    Open o{CallContext(), nullptr};
    o.reader = stub->ExecuteCommand(o.ctx.get(), v1::ExecuteCommandRequest());
    v1::ExecuteCommandResponse m;
    ASSERT_TRUE(o.reader->Read(&m)) << "stream " << i;
    streams.push_back(std::move(o));
  }
  EXPECT_EQ(open.load(), 7);
  {
    auto ctx = CallContext();
    auto reader = stub->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
    v1::ExecuteCommandResponse m;
    EXPECT_FALSE(reader->Read(&m));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  }

  // A burst of unary calls from four callers; the thread ids of this
  // process seen while it ran, and the callers' own.
  std::mutex ids_mu;
  std::set<long> callers_ids;
  std::map<long, std::string> names_of;
  auto burst = [&](std::set<long>& seen) {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      {
        std::lock_guard lock(ids_mu);
        callers_ids.insert(static_cast<long>(::gettid()));
      }
      while (!done.load()) {
        for (long id : threadIds()) {
          if (!seen.insert(id).second) continue;
          // Named while it runs: a thread made for a call may be gone soon.
          std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
          std::getline(comm, names_of[id]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        {
          std::lock_guard lock(ids_mu);
          callers_ids.insert(static_cast<long>(::gettid()));
        }
        for (int j = 0; j < 50; ++j) {
          auto ctx = CallContext();
          v1::ListAgentsResponse resp;
          if (!stub->ListAgents(ctx.get(), v1::ListAgentsRequest(), &resp).ok()) failed++;
        }
      });
    }
    for (auto& c : callers) c.join();
    done.store(true);
    sampler.join();
    return failed.load();
  };
  std::set<long> first;
  EXPECT_EQ(burst(first), 0);  // the pool and the client reach their size
  const std::set<long> before = threadIds();
  std::set<long> seen;
  EXPECT_EQ(burst(seen), 0);
  std::set<long> made;
  for (long id : seen) {
    if (!before.contains(id) && !callers_ids.contains(id)) made.insert(id);
  }
  // The library's timer threads come and go with its timers, not with the
  // calls; its executor's and its callback queue's threads are a set of its
  // own, bounded by the cores, that it fills in its own time (a run of this
  // case alone sees some of them start now). Any other thread made by the
  // second burst is one too many.
  std::string names;
  for (long id : made) {
    const std::string& name = names_of[id];
    if (name.starts_with("grpc_global_tim") || name.starts_with("default-executo") ||
        name.starts_with("nexting_thread")) {
      continue;
    }
    names += " " + (name.empty() ? "(ended)" : name);
  }
  EXPECT_TRUE(names.empty()) << "threads made by the second burst:" << names;

  for (auto& o : streams) o.ctx->TryCancel();
  for (auto& o : streams) (void)o.reader->Finish();
  EXPECT_TRUE(qmhub::testing::Eventually([&] { return open.load() == 0; }, kLongWait));
  server->Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace qmhub::grpcserver
