// Secrets at start-up: the auditor chain, the two audit bridges (over
// doubles, then over the real emitter and the real audit trail on SQLite),
// and startSecrets over file backends and the fake Vault.

#include "app/secrets_startup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../secrets/fake_vault.h"
#include "audit/auditor.h"
#include "auth/auth.h"
#include "config/secrets.h"
#include "kit/proc_testing.h"
#include "secrets/vault/backend.h"
#include "state/store.h"

namespace qmhub::app {
namespace {

using secrets::SecretAccessEvent;
using secrets::vault::testing::FakeVault;

// Shared by each file backend the fixture builds, so two of them can differ in name and path but
// not in key.
constexpr char kKey[] = "inline:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Keeps each event it receives. Emit and count() both take mu, so events may arrive from several
// threads while a test asks for the count; code that reads the vector directly has to hold mu
// itself.
class CountingAuditor : public secrets::Auditor {
 public:
  void Emit(const Context&, const SecretAccessEvent& e) override {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return events.size();
  }
  std::mutex mu;
  std::vector<SecretAccessEvent> events;
};

// Appends without a lock, so it suits tests where the bridge is called on the test's own thread
// and the entries are read after Emit returns.
class RecordingAuditTrail : public audit::Auditor {
 public:
  void Emit(const Context&, const audit::AuditEntry& e) override { entries.push_back(e); }
  std::vector<audit::AuditEntry> entries;
};

// A publisher that keeps what it is given, or fails.
class RecordingPublisher : public events::EventPublisher {
 public:
  Status Publish(const Context&, const events::Event& e) override {
    // A refused event returns before the push, so published holds accepted events only.
    if (fail) return Unexpected(Error("bus down"));
    published.push_back(e);
    return Ok();
  }
  // Delivers on the caller's thread, so an event is already in published when the call returns and
  // tests need no wait.
  Status PublishAsync(const Context& c, const events::Event& e) override { return Publish(c, e); }
  Status Start(const Context&) override { return Ok(); }
  Status Stop(const Context&) override { return Ok(); }
  bool fail = false;
  std::vector<events::Event> published;
};

// Baseline event with a path, a backend and a duration but no lease ID, principal or error reason;
// tests fill in those they need. The 5 ns in the timestamp and the 7 µs duration make nanosecond
// precision visible in the output.
SecretAccessEvent event(bool allowed = true) {
  SecretAccessEvent e;
  e.Timestamp = Time::Date(2026, 5, 1, 10, 0, 0).Add(std::chrono::nanoseconds(5));
  e.Action = std::string(secrets::kActionWriteSecret);
  e.Path = "app/db";
  e.Backend = "file";
  e.Allowed = allowed;
  e.Duration = std::chrono::microseconds(7);
  return e;
}

TEST(SecretsAuditorChainTest, SamplingThinsOnlyTheLog) {
  auto mem = std::make_shared<logging::MemoryWriter>();
  auto log = *logging::New("info", "json", mem);
  auto bus = std::make_shared<CountingAuditor>();
  auto trail = std::make_shared<CountingAuditor>();
  // The first argument bounds the ring and the last is the sampling rate for the log. The 1000
  // events below must reach bus and trail in full, leave 100 in the ring and put only a share in
  // the log.
  auto built = buildAuditor(100, bus, trail, &log, 0.5);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(built->Ring);
  for (int i = 0; i < 1000; ++i) built->Auditor->Emit(Context(), event());
  EXPECT_EQ(bus->count(), 1000u);
  EXPECT_EQ(trail->count(), 1000u);
  EXPECT_EQ(built->Ring->Len(), 100u);
  // At a rate of 0.5 about 500 of the 1000 lines are expected. The limits leave 150 on either side
  // so that chance in the sampling does not fail the test.
  size_t logged = mem->Lines().size();
  EXPECT_GT(logged, 350u);
  EXPECT_LT(logged, 650u);

  // Both ends of the range write every line: 0.0 means that sampling is off, not that all lines
  // are dropped. A ring size of 0 leaves Ring null.
  for (double f : {0.0, 1.0}) {
    mem->Clear();
    auto unsampled = buildAuditor(0, bus, nullptr, &log, f);
    ASSERT_TRUE(unsampled);
    for (int i = 0; i < 20; ++i) unsampled->Auditor->Emit(Context(), event());
    EXPECT_EQ(mem->Lines().size(), 20u) << f;
    EXPECT_FALSE(unsampled->Ring);
  }
  // With the log as the only sink, the result is that sink itself and not a wrapper around
  // several, which is why the casts can check its concrete type. A rate of 0.5 gives the sampler,
  // a rate of 0 the bare log auditor.
  auto alone = buildAuditor(0, nullptr, nullptr, &log, 0.5);
  ASSERT_TRUE(alone);
  EXPECT_NE(dynamic_cast<secrets::SamplingAuditor*>(alone->Auditor.get()), nullptr);
  auto plain = buildAuditor(0, nullptr, nullptr, &log, 0);
  EXPECT_NE(dynamic_cast<secrets::LogAuditor*>(plain->Auditor.get()), nullptr);
}

TEST(SecretsBridgeTest, EventBridgeInput) {
  std::vector<events::AuditEventInput> got;
  auto mem = std::make_shared<logging::MemoryWriter>();
  bool fail = false;
  // The callback holds got and fail by reference, so setting fail later changes what this same
  // bridge meets. It records the input before it checks fail, so got also contains the refused
  // attempt.
  secretsAuditEventBridge bridge(
      [&](const Context&, const events::AuditEventInput& in) -> Status {
        got.push_back(in);
        if (fail) return Unexpected(Error("bus down"));
        return Ok();
      },
      *logging::New("info", "json", mem));

  SecretAccessEvent e = event();
  e.Principal = {.AgentID = "agent-1", .SPIFFEID = "spiffe://hub/agent/agent-1", .User = "key-1"};
  bridge.Emit(Context(), e);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source, "secrets-broker");
  EXPECT_EQ(got[0].ResourceType, "secret");
  EXPECT_EQ(got[0].Resource, "app/db");
  EXPECT_EQ(got[0].Outcome, events::kAuditAllowed);
  // The event carries an agent ID, a SPIFFE ID and a user; the SPIFFE ID wins as actor.
  EXPECT_EQ(got[0].Actor, "spiffe://hub/agent/agent-1");
  // The bridge leaves the type blank. With the real emitter behind it, the last test sees an
  // allowed write published as policy.pass.
  EXPECT_TRUE(got[0].Type.String().empty());
  // The whole map is compared, so this also shows that an empty lease ID adds no tag.
  EXPECT_EQ(got[0].ExtraTags, (events::Tags{{"backend", "file"}}));
  // 7 µs becomes the integer 7000 here, while the store bridge writes the same value as a string.
  EXPECT_EQ(got[0].Data->at("duration_ns"), Dynamic(int64_t{7000}));
  EXPECT_EQ(got[0].Data->at("secret_op_timestamp"), Dynamic("2026-05-01T10:00:00.000000005Z"));

  // A lease operation without a path: the lease ID moves up to be the resource and is then not
  // repeated as a tag. The zero duration is still reported as 0, but the zero timestamp is left
  // out.
  SecretAccessEvent lease = event(false);
  lease.Path = "";
  lease.LeaseID = "lease-9";
  lease.Duration = Duration::zero();
  lease.Timestamp = Time();
  lease.ErrorReason = "nope";
  bridge.Emit(Context(), lease);
  EXPECT_EQ(got[1].Resource, "lease-9");
  EXPECT_EQ(got[1].Outcome, events::kAuditDenied);
  EXPECT_EQ(got[1].Reason, "nope");
  EXPECT_EQ(got[1].ExtraTags.count("lease_id"), 0u);
  EXPECT_EQ(got[1].Data->at("duration_ns"), Dynamic(int64_t{0}));
  EXPECT_EQ(got[1].Data->count("secret_op_timestamp"), 0u);
  EXPECT_EQ(got[1].Actor, "");

  // With both a path and a lease ID set, the lease ID is kept as a tag.
  SecretAccessEvent both = event();
  both.LeaseID = "lease-1";
  bridge.Emit(Context(), both);
  EXPECT_EQ(got[2].ExtraTags.at("lease_id"), "lease-1");

  // Emit returns nothing, so the caller cannot learn of a failed publish; the log line is the only
  // trace of the lost event.
  fail = true;
  bridge.Emit(Context(), e);
  EXPECT_NE(mem->Contents().find("events: secrets audit bridge publish failed (compliance gap)"),
            std::string::npos);
}

TEST(SecretsBridgeTest, StoreBridgeEntry) {
  auto trail = std::make_shared<RecordingAuditTrail>();
  secretsAuditStoreBridge bridge(trail);
  SecretAccessEvent e = event();
  e.Principal = {.AgentID = "agent-1", .SPIFFEID = "spiffe://hub/agent/agent-1"};
  bridge.Emit(Context(), e);
  // Denied with no reason given: the severity rises to high, but no violation is recorded, because
  // there would be no message to put in it.
  SecretAccessEvent failedEmpty = event(false);
  failedEmpty.Duration = Duration::zero();
  bridge.Emit(Context(), failedEmpty);
  SecretAccessEvent failedReason = event(false);
  failedReason.ErrorReason = "secrets: secret not found";
  bridge.Emit(Context(), failedReason);
  ASSERT_EQ(trail->entries.size(), 3u);

  const auto& ok = trail->entries[0];
  EXPECT_EQ(ok.ResourceType, "secret");
  EXPECT_EQ(ok.Action, "write_secret");
  EXPECT_TRUE(ok.Allowed);
  EXPECT_EQ(ok.Severity, audit::kSeverityLow);
  EXPECT_EQ(ok.EnforcementMode, audit::kEnforcementModeAudit);
  EXPECT_EQ(ok.User, "spiffe://hub/agent/agent-1");
  EXPECT_EQ(ok.Timestamp, e.Timestamp);
  // Metadata values are strings, so 7 µs appears as "7000". Comparing the whole map proves that no
  // key is added for the missing lease ID.
  EXPECT_EQ(ok.Metadata, (audit::Metadata{{"backend", "file"}, {"path", "app/db"}, {"duration_ns", "7000"}}));

  EXPECT_EQ(trail->entries[1].Severity, audit::kSeverityHigh);
  EXPECT_TRUE(trail->entries[1].Violations.empty());
  // A zero duration drops the key here, unlike the event bridge, which reports 0.
  EXPECT_EQ(trail->entries[1].Metadata.count("duration_ns"), 0u);
  ASSERT_EQ(trail->entries[2].Violations.size(), 1u);
  EXPECT_EQ(trail->entries[2].Violations[0].Rule, "secret.denied");
  EXPECT_EQ(trail->entries[2].Violations[0].Message, "secrets: secret not found");
  EXPECT_EQ(trail->entries[2].Violations[0].Severity, audit::kSeverityHigh);

  // Without backend, path, lease ID or duration the result is no metadata at all, not an empty
  // map. The action does not count, since it has its own field in the entry.
  SecretAccessEvent bare;
  bare.Action = "get_secret";
  EXPECT_FALSE(secretsAuditMetadata(bare).has_value());
}

TEST(SecretsBridgeTest, PrincipalFromTheAPIContext) {
  // A context without an authenticated caller gives an empty principal, not an error.
  EXPECT_TRUE(extractSecretsPrincipal(Context()).Empty());
  auth::Principal p;
  p.ID = "key-1";
  p.Metadata = {{"agent_id", "a-1"}, {"spiffe_id", "spiffe://hub/agent/a-1"}};
  auto got = extractSecretsPrincipal(auth::WithPrincipal(Context(), p));
  // The API principal's ID becomes User, while the agent and SPIFFE IDs come from its metadata.
  // When the metadata is cleared below, User is still filled in.
  EXPECT_EQ(got, (secrets::Principal{"a-1", "spiffe://hub/agent/a-1", "key-1"}));
  p.Metadata.clear();
  EXPECT_EQ(extractSecretsPrincipal(auth::WithPrincipal(Context(), p)).User, "key-1");
}

// ---- startSecrets ----

class SecretsStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::Config c;
    c.Backend = state::kBackendSQLite;
    // The path is kept as well so that the last test can open the same database directly through
    // SQLite.
    c.SQLite.Path = dbPath_ = dir_.path() + "/state.db";
    auto s = state::NewStore(&c);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    log_ = *logging::New("info", "json", mem_);
  }
  config::SecretsBackendConfig fileBackend(std::string name, std::string path) {
    config::SecretsBackendConfig b;
    b.Name = std::move(name);
    b.Type = std::string(config::kBackendEncryptedFile);
    b.File = config::SecretsFileBackendConfig{std::move(path), kKey};
    return b;
  }
  // Every backend built here talks to the same fake server, so request counts taken from fake_ add
  // up over all Vault backends in a test.
  config::SecretsBackendConfig vaultBackend(std::string name) {
    config::SecretsBackendConfig b;
    b.Name = std::move(name);
    b.Type = std::string(config::kBackendVault);
    b.Vault = config::SecretsVaultBackendConfig{};
    b.Vault->Address = fake_.Address();
    b.Vault->AuthMethod = "approle";
    b.Vault->AppRole = config::SecretsVaultAppRoleConfig{"role-1", "secret-1", false, ""};
    return b;
  }
  // Returns the first line, in the order Lines() gives them, whose msg equals the argument, or
  // JSON null if there is none; callers test for that with is_null(). Each line must be valid
  // JSON, because parse throws otherwise.
  nlohmann::json lastLog(std::string_view msg) {
    for (auto& l : mem_->Lines()) {
      auto j = nlohmann::json::parse(l);
      if (j["msg"] == msg) return j;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so dir_ outlives store_, whose database file lies
  // inside it. Runtimes are locals of the test bodies and go before either, which keeps the raw
  // store pointer they were given valid.
  qmhub::testing::TempDir dir_;
  std::string dbPath_;
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<logging::MemoryWriter> mem_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_;
  FakeVault fake_;
  Context ctx_;
};

TEST_F(SecretsStartupTest, DisabledBuildsNothing) {
  config::SecretsConfig cfg;
  auto rt = startSecrets(ctx_, store_.get(), nullptr, nullptr, nullptr, cfg, log_);
  ASSERT_TRUE(rt);
  // Disabled is a success with a null runtime, so callers have to check the pointer as well as the
  // result.
  EXPECT_EQ(*rt, nullptr);
  EXPECT_FALSE(lastLog("secrets: disabled in config; skipping").is_null());
}

TEST_F(SecretsStartupTest, TwoVaultBackendsFirstServesTransit) {
  config::SecretsConfig cfg;
  cfg.Enabled = true;
  // The order matters: the runtime keeps backends in config order, so index 1 below is v1, the
  // first backend of the Vault type.
  cfg.Backends = {fileBackend("file", dir_.path() + "/s.db"), vaultBackend("v1"), vaultBackend("v2")};
  cfg.DefaultBackend = "file";
  auto rt = startSecrets(ctx_, store_.get(), nullptr, nullptr, nullptr, cfg, log_);
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_TRUE(*rt);
  // The static_cast is valid only because index 1 is a Vault backend. The dynamic_cast then yields
  // the TransitBackend pointer of that same object, so the comparison tells v1 from v2.
  EXPECT_EQ((*rt)->Transit.get(),
            dynamic_cast<secrets::TransitBackend*>(
                static_cast<secrets::vault::Backend*>((*rt)->Backends[1].get())));
  auto line = lastLog("secrets: enabled");
  EXPECT_EQ(line["backends"], 3);
  EXPECT_EQ(line["transit_enabled"], true);
  EXPECT_EQ(line["cache_enabled"], false);
  (*rt)->stop(ctx_, log_);
  // Stopping revokes one token for each Vault backend; the file backend sends nothing to the
  // server, so three backends give two requests.
  EXPECT_EQ(fake_.RequestsTo("auth/token/revoke-self").size(), 2u);
  EXPECT_TRUE(lastLog("secrets: broker stop").is_null());
}

TEST_F(SecretsStartupTest, SameFileTwiceIsRefused) {
  config::SecretsConfig cfg;
  cfg.Enabled = true;
  // Both paths name one file once "x/.." is folded away, though the strings differ and the test
  // never creates x. The error quotes the path as configured and names both entries by index and
  // name.
  cfg.Backends = {fileBackend("a", dir_.path() + "/s.db"), fileBackend("b", dir_.path() + "/x/../s.db")};
  auto rt = startSecrets(ctx_, store_.get(), nullptr, nullptr, nullptr, cfg, log_);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().message(), "secrets: backends[1] \"b\": file.path \"" + dir_.path() +
                                      "/x/../s.db\" is the file of backends[0] \"a\"");
}

TEST_F(SecretsStartupTest, FailingCacheStartStopsTheBroker) {
  config::SecretsConfig cfg;
  cfg.Enabled = true;
  cfg.Backends = {vaultBackend("v")};
  cfg.Cache.Enabled = true;
  auto rt = startSecrets(ctx_, store_.get(), nullptr, nullptr, nullptr, cfg, log_);
  ASSERT_TRUE(rt && *rt);
  (*rt)->stop(ctx_, log_);
  // Fresh parts over the same backends, with a cache that runs already.
  secretsRuntime again;
  // Built by hand so that the test keeps its own reference to the backend and can ask for its
  // health after the broker has been stopped.
  auto vb = buildVaultBackend(cfg.Backends[0], logging::Logger::Discard());
  ASSERT_TRUE(vb);
  std::shared_ptr<secrets::SecretBackend> backend = std::move(*vb);
  again.Broker = std::move(*secrets::NewBroker({.Backends = {backend}, .Logger = log_}));
  again.Cache = std::move(*secrets::NewSecretCache({.Logger = log_}));
  again.LeaseMgr = std::move(*secrets::NewLeaseManager({.Store = store_.get(), .Logger = log_}));
  // The cache is already running, so the second start inside startSecretsParts fails. That happens
  // after the broker is up, which is the case where the broker must be stopped again.
  ASSERT_TRUE(again.Cache->Start(ctx_));
  // Drops the requests of the first runtime, including its own revoke, so that the count of 1
  // below belongs to the failed start alone.
  fake_.ClearRequests();
  auto st = startSecretsParts(ctx_, again);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // cache's own message open.
  EXPECT_EQ(st.error().message().rfind("secrets: cache start: ", 0), 0u) << st.error().message();
  // The two checks work together: the health error shows that the backend is down again, and the
  // revoke shows that it had logged in before, so it was stopped and not merely never started.
  EXPECT_TRUE(Is(backend->Health(ctx_), secrets::kErrBackendNotStarted));
  EXPECT_EQ(fake_.RequestsTo("auth/token/revoke-self").size(), 1u);
  (void)again.Cache->Stop(ctx_);
}

TEST_F(SecretsStartupTest, BrokerWriteLandsInTheAuditTrail) {
  auto audit_rt = audit::startAudit(ctx_, store_.get(), nullptr, nullptr);
  ASSERT_TRUE(audit_rt && *audit_rt);
  // The emitter holds a plain pointer to the bus, so the bus is declared first and is destroyed
  // after it.
  RecordingPublisher bus;
  auto emitter = std::make_shared<events::AuditEmitter>(&bus, log_);
  config::SecretsConfig cfg;
  cfg.Enabled = true;
  cfg.Backends = {fileBackend("file", dir_.path() + "/s.db")};
  cfg.DefaultBackend = "file";
  auto rt = startSecrets(ctx_, store_.get(), std::make_shared<secretsAuditEventBridge>(emitter, log_),
                         std::make_shared<secretsAuditStoreBridge>((*audit_rt)->FanOut), nullptr,
                         cfg, log_);
  ASSERT_TRUE(rt && *rt) << (rt ? "" : rt.error().message());
  auth::Principal p;
  p.ID = "key-1";
  p.Metadata = {{"spiffe_id", "spiffe://hub/agent/a"}, {"agent_id", "a"}};
  // The caller travels only in the context. The broker's audit event picks it up from there, and
  // the SPIFFE ID must come out unchanged at both ends: the bus and the database.
  auto w = (*rt)->Broker->WriteSecret(auth::WithPrincipal(ctx_, p),
                                      {.Path = "app/db", .Data = secrets::DataMap{{"k", "v"}}});
  ASSERT_TRUE(w) << w.error().message();
  (*rt)->stop(ctx_, log_);

  ASSERT_EQ(bus.published.size(), 1u);
  EXPECT_EQ(bus.published[0].Type.String(), "policy.pass");
  EXPECT_EQ(bus.published[0].Source, "secrets-broker");
  EXPECT_EQ(bus.published[0].Tags->at("actor"), "spiffe://hub/agent/a");

  // A second connection reads the file itself, so the check sees what was really stored and not
  // what the store object holds in memory.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "select action,resource_type,allowed,severity,user from audit_entries "
                               "where action='write_secret'",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Columns are read as text, so the allowed flag shows up as "1" in the joined row.
    rows.push_back(fmt::format("{}|{}|{}|{}|{}", (const char*)sqlite3_column_text(stmt, 0),
                               (const char*)sqlite3_column_text(stmt, 1),
                               (const char*)sqlite3_column_text(stmt, 2),
                               (const char*)sqlite3_column_text(stmt, 3), (const char*)sqlite3_column_text(stmt, 4)));
  }
  // The statement has to be finalized first: sqlite3_close refuses with SQLITE_BUSY while one is
  // still open, and the connection would leak.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Comparing the whole vector also proves that one write leaves exactly one row, with no
  // duplicate from the event path.
  EXPECT_EQ(rows, (std::vector<std::string>{"write_secret|secret|1|low|spiffe://hub/agent/a"}));
}

}  // namespace
}  // namespace qmhub::app
