/*
 * Exercises the broker over two fake backends with a real router, cache, lease directory, ring
 * auditor and metrics registry. A request is resolved to a backend by route, default or recorded
 * lease, carried out there or answered from the cache, and then reported as an audit event and a
 * metric. The tests read those side effects through the shared fixture objects and not just the
 * returned results. Faults are injected by putting an error under an operation's name in a fake
 * backend, where it stays until erased.
 */
#include "secrets/broker.h"

#include <gtest/gtest.h>

#include "kit/result_testing.h"
#include "metrics/registry.h"
#include "secrets/cache.h"
#include "secrets/fake_backend.h"

namespace qmhub::secrets {
namespace {

using qmhub::testing::errText;
using testing::FakeBackend;

// Brokers built by make() share these backends, cache, ring and leases, so state left by one is
// visible to the next within a test. The clock closure also points back to the fixture, so such a
// broker must not outlive it.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_shared<FakeBackend>("a");
    // This backend declares only the key-value capability, so listing and lease operations routed
    // to it must be refused.
    kvonly_ = std::make_shared<FakeBackend>("kvonly", std::vector{BackendCapability::kKV});
    ring_ = std::shared_ptr<BufferedAuditor>(*NewBufferedAuditor(100));
    cache_ = std::shared_ptr<SecretCache>(*NewSecretCache({}));
    metrics_ = *NewMetrics(&registry_);
  }

  // Builds a broker on the fixture's parts. By default there is no fallback backend, so a path
  // outside "app/" and "kv/" cannot be resolved.
  std::unique_ptr<Broker> make(std::vector<Route> routes = {{"app/", "a"}, {"kv/", "kvonly"}},
                               std::string default_backend = "") {
    auto b = NewBroker({.Router = *NewRouter(std::move(routes)),
                        .Backends = {a_, kvonly_},
                        .DefaultBackend = std::move(default_backend),
                        .Cache = cache_,
                        .Auditor = ring_,
                        .Leases = leases_,
                        .ExtractPrincipal = [](const Context&) { return Principal{.User = "alice"}; },
                        .Clock = [this] { return now_ = now_ + kMillisecond; },
                        .Logger = logging::Logger::Discard(),
                        .Metrics = metrics_});
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // reported here and a null pointer is returned.
    EXPECT_TRUE(b) << errText(b);
    return b ? std::move(*b) : nullptr;
  }
  SecretAccessEvent last() {
    auto events = ring_->Snapshot();
    EXPECT_FALSE(events.empty());
    // An empty ring yields a blank event, which keeps the caller from reading past the end after
    // the failed check.
    return events.empty() ? SecretAccessEvent{} : events.back();
  }
  std::string exposition() { return registry_.Gatherer().Expose(); }

  std::shared_ptr<FakeBackend> a_, kvonly_;
  std::shared_ptr<BufferedAuditor> ring_;
  std::shared_ptr<SecretCache> cache_;
  std::shared_ptr<InMemoryLeaseDirectory> leases_ = std::make_shared<InMemoryLeaseDirectory>();
  // The registry is declared before metrics_, so it already exists when SetUp registers the
  // metrics and is destroyed after the fixture's handle to them.
  metrics::Registry registry_ = metrics::NewRegistry({.skip_collectors = true});
  std::shared_ptr<Metrics> metrics_;
  Time now_ = Time::Date(2026, 6, 1);
  Context ctx_;
};

TEST_F(BrokerTest, Construction) {
  auto other_a = std::make_shared<FakeBackend>("a");
  // Each row breaks one rule and expects the exact message. In the row with three routes both "x/"
  // and "long/" name unknown backends, and "long/" is the one reported although it is listed last.
  const std::pair<BrokerOptions, std::string> cases[] = {
      {{}, "secrets: invalid backend: broker: at least one backend is required"},
      {{.Backends = {a_, nullptr}}, "secrets: invalid backend: broker: backends[1] is nil"},
      {{.Backends = {std::make_shared<FakeBackend>("")}},
       "secrets: invalid backend: broker: backends[0] has empty Name()"},
      {{.Backends = {a_, kvonly_, other_a}},
       R"(secrets: invalid backend: broker: duplicate backend name(s): ["a"])"},
      {{.Backends = {a_}, .DefaultBackend = "zz"},
       R"(secrets: invalid backend: broker: default_backend "zz" does not name a registered backend)"},
      {{.Router = *NewRouter({{"y/", "a"}, {"x/", "zz"}, {"long/", "yy"}}), .Backends = {a_}},
       R"(secrets: invalid backend: broker: route "long/" references unknown backend "yy")"},
      {{.Router = *NewRouter({{"x/", "zz"}}), .Backends = {a_}},
       R"(secrets: invalid backend: broker: route "x/" references unknown backend "zz")"},
  };
  for (const auto& [opts, want] : cases) {
    auto b = NewBroker(opts);
    ASSERT_FALSE(b) << want;
    EXPECT_EQ(b.error().message(), want);
    EXPECT_TRUE(Is(b.error(), kErrInvalidBackend));
  }
  // Defaults for everything absent.
  auto b = NewBroker({.Backends = {a_}, .DefaultBackend = "a"});
  ASSERT_TRUE(b);
  a_->seed("p", 1, {{"k", "v"}});
  // No router was given, so the path "p" can only reach backend a as the default.
  EXPECT_TRUE((*b)->GetSecret(ctx_, {.Path = "p"}));
}

TEST_F(BrokerTest, EveryOperationGivesOneEvent) {
  auto b = make();
  a_->seed("app/x", 1, {{"pw", "s"}});
  a_->fail["delete"] = Error(kErrSecretNotFound);
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::string action, path, backend;
    bool allowed;
  };
  // The rows run in order and build on each other: "issue" creates app/db/lease-1, which "renew"
  // and "revoke" then use. Those two requests carry no path, so the path and backend expected in
  // their events come from the lease directory.
  const Case cases[] = {
      {"get", [&] { return b->GetSecret(ctx_, {.Path = "app/x"}).has_value(); }, "get_secret",
       "app/x", "a", true},
      {"write", [&] { return b->WriteSecret(ctx_, {.Path = "app/y", .Data = DataMap{{"k", 1}}}).has_value(); },
       "write_secret", "app/y", "a", true},
      {"list", [&] { return b->ListSecrets(ctx_, {.Prefix = "app/"}).has_value(); },
       "list_secrets", "app/", "a", true},
      {"delete fails", [&] { return b->DeleteSecret(ctx_, {.Path = "app/x"}).has_value(); },
       "delete_secret", "app/x", "a", false},
      {"issue", [&] { return b->IssueDynamicSecret(ctx_, {.Path = "app/db"}).has_value(); },
       "issue_dynamic_secret", "app/db", "a", true},
      {"issue without capability",
       [&] { return b->IssueDynamicSecret(ctx_, {.Path = "kv/db"}).has_value(); },
       "issue_dynamic_secret", "kv/db", "kvonly", false},
      {"renew", [&] { return b->RenewLease(ctx_, {.LeaseID = "app/db/lease-1"}).has_value(); },
       "renew_lease", "app/db", "a", true},
      {"revoke", [&] { return b->RevokeLease(ctx_, {.LeaseID = "app/db/lease-1"}).has_value(); },
       "revoke_lease", "app/db", "a", true},
      {"unroutable", [&] { return b->GetSecret(ctx_, {.Path = "q"}).has_value(); }, "get_secret",
       "q", "", false},
  };
  for (const auto& c : cases) {
    size_t before = ring_->Len();
    EXPECT_EQ(c.run(), c.allowed) << c.name;
    // The ring holds 100 events, far more than the rows produce, so its length still grows with
    // each one and a missing or doubled event is caught.
    ASSERT_EQ(ring_->Len(), before + 1) << c.name;
    auto e = last();
    EXPECT_EQ(e.Action, c.action) << c.name;
    EXPECT_EQ(e.Path, c.path) << c.name;
    EXPECT_EQ(e.Backend, c.backend) << c.name;
    EXPECT_EQ(e.Allowed, c.allowed) << c.name;
    // A reason must be present exactly when the operation was refused or failed.
    EXPECT_EQ(e.ErrorReason.empty(), c.allowed) << c.name;
    EXPECT_EQ(e.Principal.User, "alice") << c.name;
    // The start and end readings must be neighbours; one more clock read between them would give
    // two milliseconds.
    EXPECT_EQ(e.Duration, kMillisecond) << c.name;  // the fake clock ticks once per read
  }
  auto events = ring_->Snapshot();
  // Indexes follow the table: 1 is the write, 4 the successful issue and 6 the renewal. Masking
  // keeps the keys and replaces the values, even the number 1.
  EXPECT_EQ(events[1].MaskedPayload, (DataMap{{"k", "***"}}));
  EXPECT_EQ(events[4].LeaseID, "app/db/lease-1");
  EXPECT_EQ(events[4].MaskedPayload, (DataMap{{"password", "***"}, {"username", "***"}}));
  EXPECT_EQ(events[6].LeaseID, "app/db/lease-1");
  EXPECT_NE(exposition().find(
                R"(qmhub_secrets_access_total{backend="a",op="delete_secret",result="error"} 1)"),
            std::string::npos);
}

TEST_F(BrokerTest, ResolutionAndCapabilities) {
  auto b = make();
  // The path "q" fits neither route prefix and there is no default, so the request fails before a
  // backend is chosen.
  auto r = b->GetSecret(ctx_, {.Path = "q"});
  EXPECT_EQ(errText(r),
            R"(secrets: invalid backend: no route matched path "q" and no default_backend configured)");
  EXPECT_NE(exposition().find(
                R"(qmhub_secrets_access_total{backend="_unresolved",op="get_secret",result="error"} 1)"),
            std::string::npos);
  auto l = b->ListSecrets(ctx_, {.Prefix = "kv/"});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().ends_with("does not support capability list")) << errText(l);
  EXPECT_EQ(errText(l), R"(secrets: invalid backend: backend "kvonly" does not support capability list)");
  // The refusal comes from the broker's capability check, so the backend never sees the call.
  EXPECT_EQ(kvonly_->count("list"), 0);

  // The default backend takes what no route matches.
  auto d = make({{"kv/", "kvonly"}}, "a");
  a_->seed("q", 1, {});
  EXPECT_TRUE(d->GetSecret(ctx_, {.Path = "q"}));
  EXPECT_EQ(last().Backend, "a");
}

TEST_F(BrokerTest, CacheSteps) {
  auto b = make();
  a_->seed("app/x", 1, {{"pw", "one"}});
  ASSERT_TRUE(b->GetSecret(ctx_, {.Path = "app/x"}));
  auto hit = b->GetSecret(ctx_, {.Path = "app/x"});
  ASSERT_TRUE(hit);
  EXPECT_EQ(last().Backend, "cache");
  EXPECT_TRUE(last().Allowed);
  // The count stays at 1 after two reads, so the second was answered without touching the backend.
  EXPECT_EQ(a_->count("get"), 1);
  EXPECT_NE(exposition().find(
                R"(qmhub_secrets_access_total{backend="cache",op="get_secret",result="success"} 1)"),
            std::string::npos);

  // A refresh reads the backend and refills the cache.
  a_->seed("app/x", 2, {{"pw", "two"}});
  // The cache still holds version 1 at this point; a plain read would return that and not the
  // newly seeded 2.
  EXPECT_EQ(b->GetSecret(ctx_, {.Path = "app/x", .Refresh = true})->Version, 2u);
  EXPECT_EQ(cache_->Get("app/x")->Version, 2u);

  // A failed write leaves the cache alone; a successful one invalidates.
  a_->fail["write"] = Errorf("{}: disk full", kErrInvalidBackend);
  EXPECT_FALSE(b->WriteSecret(ctx_, {.Path = "app/x", .Data = DataMap{{"pw", "x"}}}));
  // The entry may stay because nothing changed at the backend.
  EXPECT_TRUE(cache_->Get("app/x"));
  a_->fail.erase("write");
  EXPECT_TRUE(b->WriteSecret(ctx_, {.Path = "app/x", .Data = DataMap{{"pw", "three"}}}));
  EXPECT_FALSE(cache_->Get("app/x"));
  // Reading again refills the cache, so the delete that follows has an entry to remove; otherwise
  // the last check would hold by itself.
  ASSERT_TRUE(b->GetSecret(ctx_, {.Path = "app/x"}));
  EXPECT_TRUE(b->DeleteSecret(ctx_, {.Path = "app/x"}));
  EXPECT_FALSE(cache_->Get("app/x"));
}

TEST_F(BrokerTest, VersionedReadsBypassTheCache) {
  auto b = make();
  a_->seed("app/x", 3, {{"pw", "current"}});
  ASSERT_EQ(b->GetSecret(ctx_, {.Path = "app/x"})->Version, 3u);  // cached
  // Version 3 is already cached, so an answer from the cache would be the wrong version for this
  // request.
  auto v1 = b->GetSecret(ctx_, {.Path = "app/x", .Version = 1});
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->Version, 1u);
  EXPECT_EQ(last().Backend, "a");
  EXPECT_EQ(a_->count("get"), 2);
  auto plain = b->GetSecret(ctx_, {.Path = "app/x"});
  // The versioned answer was not stored either. Had it replaced the cached entry, this plain read
  // would return version 1.
  EXPECT_EQ(plain->Version, 3u);
  EXPECT_EQ(last().Backend, "cache");
}

TEST_F(BrokerTest, Leases) {
  auto b = make();
  auto unknown = b->RenewLease(ctx_, {.LeaseID = "l1"});
  EXPECT_EQ(errText(unknown), R"(secrets: lease not found: lease "l1")");
  EXPECT_TRUE(Is(unknown.error(), kErrLeaseNotFound));
  // With no lease record there is nothing to take a backend or path from, so the event carries
  // just the lease ID that was asked for.
  EXPECT_EQ(last().Backend, "");
  EXPECT_EQ(last().Path, "");
  EXPECT_EQ(last().LeaseID, "l1");

  auto issued = b->IssueDynamicSecret(ctx_, {.Path = "app/db"});
  ASSERT_TRUE(issued);
  auto rec = leases_->Lookup(issued->LeaseID);
  ASSERT_TRUE(rec);
  // Issuing stores what a later renewal or revocation needs to find its way back, since those
  // requests give only the ID.
  EXPECT_EQ(*rec, (LeaseRecord{.Backend = "a", .Path = "app/db", .Duration = kHour, .Renewable = true}));

  // Expired at the backend: forgotten, so the next renewal is not found.
  a_->fail["renew"] = Errorf("{}: gone", kErrLeaseExpired);
  EXPECT_TRUE(Is(b->RenewLease(ctx_, {.LeaseID = issued->LeaseID}).error(), kErrLeaseExpired));
  // The injected expiry error is still in place, so getting "not found" instead shows that the
  // directory ended the request before the backend was asked.
  EXPECT_TRUE(Is(b->RenewLease(ctx_, {.LeaseID = issued->LeaseID}).error(), kErrLeaseNotFound));

  // Another failure keeps the lease.
  leases_->Record("l2", {.Backend = "a", .Path = "app/x"});
  a_->fail["renew"] = Error("transient");
  EXPECT_FALSE(b->RenewLease(ctx_, {.LeaseID = "l2"}));
  EXPECT_TRUE(leases_->Lookup("l2"));

  // A failed revocation keeps the lease; a good one forgets it and drops the path.
  a_->seed("app/x", 1, {});
  // The read puts the path into the cache, so the checks below can tell a kept entry from a
  // dropped one.
  ASSERT_TRUE(b->GetSecret(ctx_, {.Path = "app/x"}));
  a_->fail["revoke"] = Error("refused");
  EXPECT_FALSE(b->RevokeLease(ctx_, {.LeaseID = "l2"}));
  EXPECT_TRUE(leases_->Lookup("l2"));
  // The failed revocation must leave both the lease and the cached secret, so the caller can try
  // again.
  EXPECT_TRUE(cache_->Get("app/x"));
  a_->fail.erase("revoke");
  EXPECT_TRUE(b->RevokeLease(ctx_, {.LeaseID = "l2"}));
  EXPECT_FALSE(leases_->Lookup("l2"));
  EXPECT_FALSE(cache_->Get("app/x"));

  // An empty recorded path: forgotten, nothing invalidated.
  ASSERT_TRUE(b->GetSecret(ctx_, {.Path = "app/x"}));
  // The record names a backend but no path, so the revocation can proceed there without a cache
  // entry to drop.
  leases_->Record("l3", {.Backend = "a"});
  EXPECT_TRUE(b->RevokeLease(ctx_, {.LeaseID = "l3"}));
  EXPECT_FALSE(leases_->Lookup("l3"));
  EXPECT_TRUE(cache_->Get("app/x"));

  leases_->Record("l4", {.Backend = "gone", .Path = "p"});
  EXPECT_EQ(errText(b->RenewLease(ctx_, {.LeaseID = "l4"})),
            R"(secrets: invalid backend: lease "l4" references unknown backend "gone")");
  // The event shows the recorded name although no such backend is registered, which tells an
  // operator what the lease pointed to.
  EXPECT_EQ(last().Backend, "gone");
  // Revocation checks the capability of the recorded backend in the same way as routed requests
  // do.
  leases_->Record("l5", {.Backend = "kvonly", .Path = "p"});
  EXPECT_EQ(errText(b->RevokeLease(ctx_, {.LeaseID = "l5"})),
            R"(secrets: invalid backend: backend "kvonly" does not support capability lease_revoke)");
}

TEST_F(BrokerTest, Lifecycle) {
  auto one = std::make_shared<FakeBackend>("one");
  auto two = std::make_shared<FakeBackend>("two");
  auto three = std::make_shared<FakeBackend>("three");
  two->fail["start"] = Error("no file");
  auto b = *NewBroker({.Backends = {one, two, three}, .Logger = logging::Logger::Discard()});
  EXPECT_EQ(errText(b->Start(ctx_)),
            R"(secrets: invalid backend: broker: backend "two" failed to start: no file)");
  // Startup goes in list order and is rolled back on failure: "one" was up and is stopped, "two"
  // failed and is not stopped, and "three" is never reached.
  EXPECT_EQ(one->calls(), (std::vector<std::string>{"start:", "stop:"}));
  EXPECT_EQ(two->calls(), (std::vector<std::string>{"start:"}));
  EXPECT_TRUE(three->calls().empty());
  // A failed start still uses up the broker's one chance to start; trying again is refused and
  // does not retry the backends.
  EXPECT_EQ(errText(b->Start(ctx_)), "secrets: invalid backend: broker: already started");

  auto c = *NewBroker({.Backends = {one, three}, .Logger = logging::Logger::Discard()});
  // Before Start the health check reports the broker itself as not started.
  EXPECT_TRUE(Is(c->Health(ctx_), kErrBackendNotStarted));
  ASSERT_TRUE(c->Start(ctx_));
  EXPECT_TRUE(c->Health(ctx_));
  three->fail["health"] = Errorf("{}", kErrBackendNotStarted);
  // The error names the failing backend and still wraps its cause.
  EXPECT_EQ(errText(c->Health(ctx_)), R"(backend "three" unhealthy: secrets: backend not started)");
  ASSERT_TRUE(c->Stop(ctx_));
  ASSERT_TRUE(c->Stop(ctx_));
  // The second Stop succeeds without reaching the backend again. The earlier broker never touched
  // "three", so this single call belongs to c.
  EXPECT_EQ(three->count("stop"), 1);
  EXPECT_EQ(errText(c->Start(ctx_)), "secrets: invalid backend: broker: cannot Start after Stop");

  auto never = std::make_shared<FakeBackend>("never");
  never->fail["stop"] = Error("stop failed");
  auto d = *NewBroker({.Backends = {never, std::make_shared<FakeBackend>("other")},
                       .Logger = logging::Logger::Discard()});
  // Stopping a broker that was never started still stops its backends once, and the backend's
  // "stop failed" error does not reach the caller.
  EXPECT_TRUE(d->Stop(ctx_));
  EXPECT_EQ(never->count("stop"), 1);
}

}  // namespace
}  // namespace qmhub::secrets
