// The broker's read from the encrypted file backend with the server's whole
// auditor chain (log, ring, the event bridge storing each event in SQLite,
// the store bridge writing each entry to the SQLite audit trail) beside the
// same read with the log auditor alone.

#include <benchmark/benchmark.h>

#include <string>

#include "app/secrets_startup.h"
#include "audit/auditor.h"
#include "events/store.h"
#include "kit/proc_testing.h"
#include "secrets/broker.h"
#include "secrets/file/backend.h"
#include "state/store.h"

namespace qmhub::app {
namespace {

constexpr char kKey[] =
    "inline:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Publishing is storing, as the bus does before it hands an event to NATS.
class StoringPublisher : public events::EventPublisher {
 public:
  explicit StoringPublisher(events::EventStore* s) : store_(s) {}
  Status Publish(const Context& ctx, const events::Event& e) override { return store_->Store(ctx, e); }
  Status PublishAsync(const Context& ctx, const events::Event& e) override { return Publish(ctx, e); }
  Status Start(const Context&) override { return Ok(); }
  Status Stop(const Context&) override { return Ok(); }

 private:
  events::EventStore* store_;
};

void run(benchmark::State& state, bool full) {
  qmhub::testing::TempDir dir;
  state::Config c;
  c.Backend = state::kBackendSQLite;
  c.SQLite.Path = dir.path() + "/state.db";
  auto store = std::move(*state::NewStore(&c));
  Context ctx;
  auto log = logging::Logger::Discard();
  auto audit_rt = audit::startAudit(ctx, store.get(), nullptr, &log);
  auto event_store = std::move(*events::NewSQLEventStore(store.get()));
  StoringPublisher publisher(event_store.get());
  auto emitter = std::make_shared<events::AuditEmitter>(&publisher, log);

  std::shared_ptr<secrets::Auditor> bus, trail;
  if (full) {
    bus = std::make_shared<secretsAuditEventBridge>(emitter, log);
    trail = std::make_shared<secretsAuditStoreBridge>((*audit_rt)->FanOut);
  }
  auto chain = std::move(*buildAuditor(full ? 1000 : 0, bus, trail, &log, 0));
  std::shared_ptr<secrets::SecretBackend> file = std::move(*secrets::file::NewBackend(
      {.Path = dir.path() + "/s.db", .MasterKeySource = kKey, .Logger = log}));
  auto broker = std::move(*secrets::NewBroker(
      {.Backends = {file}, .DefaultBackend = "file", .Auditor = chain.Auditor, .Logger = log}));
  (void)broker->Start(ctx);
  (void)broker->WriteSecret(ctx, {.Path = "app/db", .Data = secrets::DataMap{{"password", "x"}}});
  for (auto _ : state) {
    auto s = broker->GetSecret(ctx, {.Path = "app/db"});
    if (!s) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  (void)broker->Stop(ctx);
  (*audit_rt)->Stop();
}

void BM_GetSecretLogOnly(benchmark::State& state) { run(state, false); }
void BM_GetSecretFullChain(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_GetSecretLogOnly);
BENCHMARK(BM_GetSecretFullChain);

}  // namespace
}  // namespace qmhub::app
