// Envelopes published per second through the manager (publish rule, prefix
// check, de-duplication, encoding) against bare client publishes of the same
// bytes, both on one embedded broker in one run.

#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "nats/manager.h"
#include "kit/proc_testing.h"

namespace {

using qmhub::Context;
namespace nats = qmhub::nats;
namespace envelope = qmhub::envelope;

// One broker for the whole program, started on first use.
struct Bench {
  std::string dir;
  int port = 0;
  std::unique_ptr<nats::Manager> manager;
  natsConnection* raw = nullptr;
  std::string subject;

  Bench() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qmhub-nats-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    port = qmhub::testing::FreePort();
    auto cfg = qmhub::config::defaultConfig().NATS;
    cfg.Embedded.Port = port;
    cfg.JetStream.StoreDir = dir + "/js";
    auto m = nats::Manager::New(qmhub::logging::Logger::Discard(), cfg);
    if (!m) std::abort();
    manager = std::move(*m);
    if (!manager->Start(Context::Background())) std::abort();
    if (natsConnection_ConnectTo(&raw, manager->ClientURL().c_str()) != NATS_OK) std::abort();
    // Not captured by a stream, so no storage work is measured.
    subject = manager->Subjects().AgentResponse("bench-agent");
  }
  ~Bench() {
    natsConnection_Destroy(raw);
    (void)manager->Shutdown(Context::Background());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

const std::string kPayload =
    R"({"command":"uptime","args":["-p"],"timeout":30,"signature":"0123456789abcdef"})";

void BM_PublishEnvelopeWithDedup(benchmark::State& state) {
  Bench& b = bench();
  const Context ctx = Context::Background();
  static uint64_t n = 0;  // ids stay unique across the repeated runs
  const std::string run = std::to_string(::getpid());
  // One envelope, a fresh message id per publish: building envelopes is not
  // what is measured.
  auto env = envelope::New(kPayload, b.manager->Subjects().Prefix());
  for (auto _ : state) {
    env.MessageID = run + "-" + std::to_string(n++);
    auto st = b.manager->PublishEnvelope(ctx, b.subject, env);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PublishEnvelopeWithDedup);

void BM_BareClientPublish(benchmark::State& state) {
  Bench& b = bench();
  auto env = envelope::New(kPayload, b.manager->Subjects().Prefix(),
                           envelope::WithMessageID("bench-000000000000"));
  const std::string wire = *env.Marshal();
  for (auto _ : state) {
    natsStatus s = natsConnection_Publish(b.raw, b.subject.c_str(), wire.data(),
                                          static_cast<int>(wire.size()));
    if (s != NATS_OK) state.SkipWithError(natsStatus_GetText(s));
  }
  natsConnection_Flush(b.raw);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareClientPublish);

}  // namespace
