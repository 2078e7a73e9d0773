// The lease manager over the state store, on SQLite and on PostgreSQL.

#include "secrets/lease_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "kit/result_testing.h"
#include "secrets/broker.h"
#include "secrets/fake_backend.h"
#include "secrets/fake_clock.h"
#include "state/store_fixture.h"

namespace qmhub::secrets {
namespace {

using qmhub::testing::errText;
using state::LeaseStoreRecord;

// Rows built by active() are placed relative to this instant, and clock_ starts on it, so a
// lease's "left" is its true remaining time until a test advances the clock.
const Time kT0 = Time::Date(2026, 8, 1, 12, 0, 0);

// The real store, with failures that a test can switch on per operation.
class FaultyStore : public state::LeaseStore {
 public:
  // The wrapped store is held by reference and not owned, so it has to outlive this wrapper.
  explicit FaultyStore(state::LeaseStore& inner) : inner_(inner) {}
  // Both switches are read on each call, so a test can flip them between two passes of the same
  // manager.
  bool fail_list = false;
  bool fail_update = false;

  Status CreateLease(const Context& c, const LeaseStoreRecord* l) override {
    return inner_.CreateLease(c, l);
  }
  Result<int64_t> DeleteExpiredLeases(const Context& c, Time t) override {
    return inner_.DeleteExpiredLeases(c, t);
  }
  Status DeleteLease(const Context& c, std::string_view id) override {
    return inner_.DeleteLease(c, id);
  }
  Result<LeaseStoreRecord> GetLease(const Context& c, std::string_view id) override {
    return inner_.GetLease(c, id);
  }
  Result<std::vector<LeaseStoreRecord>> ListLeases(const Context& c,
                                                   const state::LeaseFilter& f) override {
    // The failure returns before the inner store is reached, which leaves the rows as they were
    // for a later pass.
    if (fail_list) return Unexpected(Error("state: ListLeases: database is locked"));
    return inner_.ListLeases(c, f);
  }
  Status UpdateLease(const Context& c, const LeaseStoreRecord* l) override {
    if (fail_update) return Unexpected(Error("state: UpdateLease: disk I/O error"));
    return inner_.UpdateLease(c, l);
  }

 private:
  state::LeaseStore& inner_;
};

class LeaseManagerTest : public state::testing::DialectStoreTest {
 protected:
  // If the base class skipped the test or failed fatally, the rest is not built and mgr_ stays
  // null. The wrapper and the logger come before make(), which reads both.
  void SetUp() override {
    DialectStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    faulty_ = std::make_unique<FaultyStore>(store());
    log_ = *logging::New("debug", "json", mem_);
    mgr_ = make({});
    // The hook goes on this manager alone. One that a test builds later through make() adds
    // nothing to events_.
    mgr_->OnLifecycle([this](const Context&, const LifecycleEvent& e) { events_.push_back(e); });
  }

  // Store, Clock, Logger and Seed are overwritten whatever the caller passed; other fields go
  // through untouched, so a test names just the setting it is about. A refused config is recorded
  // as a test failure and gives null.
  std::unique_ptr<LeaseManager> make(LeaseManagerConfig cfg) {
    cfg.Store = faulty_.get();
    cfg.Clock = clock_.AsClock();
    cfg.Logger = log_;
    cfg.Seed = 7;
    auto m = NewLeaseManager(std::move(cfg));
    EXPECT_TRUE(m) << errText(m);
    return m ? std::move(*m) : nullptr;
  }
  // An active lease issued `age` ago with `left` to run.
  LeaseStoreRecord active(const std::string& id, Duration length, Duration left,
                          const char* strategy = "lazy", bool renewable = true) {
    LeaseStoreRecord r;
    r.ID = id;
    r.Backend = "vault";
    r.SecretPath = "database/creds/" + id;
    // The issue time is worked back from the time left: a length of 100 s with 9 s left gives an
    // issue 91 s before kT0. A negative left makes a lease that has already run out but is still
    // stored as active: a minute with -1 s was issued 61 s ago and ended 1 s ago.
    r.IssuedAt = kT0 - (length - left);
    r.ExpiresAt = kT0 + left;
    r.Duration = length;
    r.Renewable = renewable;
    r.State = "active";
    r.Strategy = strategy;
    // The row is written straight to the real store, past both the manager and the failure
    // switches.
    auto st = store().CreateLease(ctx(), &r);
    EXPECT_TRUE(st) << errText(st);
    return r;
  }
  // Reads past the manager and the failure switches, so it shows what was really persisted. A
  // missing row fails the test and yields an empty record, which lets the remaining checks run.
  LeaseStoreRecord stored(const std::string& id) {
    auto r = store().GetLease(ctx(), id);
    EXPECT_TRUE(r) << id << ": " << errText(r);
    return r ? *r : LeaseStoreRecord{};
  }
  void renewWith(std::function<Result<std::optional<LeaseInfo>>(const RenewLeaseRequest&)> fn) {
    // The wrapper notes each call before handing over to fn, so failed renewals are listed too.
    // renew_ctx_done_ holds the state seen by the latest call, while renewals_ grows until a test
    // clears it. fn is captured by value because the renewer outlives this call.
    mgr_->SetRenewer([this, fn](const Context& c, const RenewLeaseRequest& req) {
      renew_ctx_done_ = c.Done();
      renewals_.push_back(req.LeaseID);
      return fn(req);
    });
  }
  // Searches all output since the last Clear(), so a message from an earlier pass of the same test
  // still counts.
  bool logged(std::string_view msg) { return mem_->Contents().find(msg) != std::string::npos; }

  std::unique_ptr<FaultyStore> faulty_;
  testing::FakeClock clock_{kT0};
  std::shared_ptr<logging::MemoryWriter> mem_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_;
  // Declared after the store wrapper, clock and logger it was built on, so it is destroyed before
  // them.
  std::unique_ptr<LeaseManager> mgr_;
  std::vector<LifecycleEvent> events_;
  std::vector<std::string> renewals_;
  bool renew_ctx_done_ = false;
};

TEST_P(LeaseManagerTest, DefaultsAndRefusals) {
  const auto& c = mgr_->Config();
  EXPECT_EQ(c.PollInterval, 30 * kSecond);
  EXPECT_EQ(c.Jitter, 0.1);
  EXPECT_EQ(c.RenewTimeout, 15 * kSecond);
  EXPECT_EQ(c.DefaultStrategy, RenewStrategy::kLazy);
  // Called directly because make() would fill in the Store whose absence is being checked.
  EXPECT_EQ(errText(NewLeaseManager({})),
            "secrets: invalid backend: LeaseManager: Store is required");
  const std::pair<LeaseManagerConfig, std::string> cases[] = {
      {{.Jitter = 0.6}, "secrets: invalid backend: LeaseManager: Jitter must be in [0, 0.5]"},
      {{.Jitter = -0.1}, "secrets: invalid backend: LeaseManager: Jitter must be in [0, 0.5]"},
      {{.PollInterval = -kSecond},
       "secrets: invalid backend: LeaseManager: PollInterval must be positive"},
  };
  for (auto [cfg, want] : cases) {
    // With a Store in place the config gets past that check and is refused for its own bad field.
    cfg.Store = faulty_.get();
    EXPECT_EQ(errText(NewLeaseManager(cfg)), want);
  }
}

TEST_P(LeaseManagerTest, NegativeRenewTimeoutIsKept) {
  // This replaces the manager from SetUp(), so it has to come before renewWith(), which installs
  // the renewer on whatever mgr_ holds at that moment.
  mgr_ = make({.RenewTimeout = -kSecond});
  EXPECT_EQ(mgr_->Config().RenewTimeout, -kSecond);
  active("due", 100 * kSecond, 5 * kSecond);
  renewWith([](const RenewLeaseRequest&) -> Result<std::optional<LeaseInfo>> {
    return std::optional<LeaseInfo>();
  });
  mgr_->RunPass(ctx());
  ASSERT_EQ(renewals_.size(), 1u);
  EXPECT_TRUE(renew_ctx_done_);  // the renewer's context has already ended
  // Renewed without news: counted, the term left as it was.
  EXPECT_EQ(stored("due").RenewCount, 1);
  EXPECT_EQ(stored("due").ExpiresAt, kT0 + 5 * kSecond);
}

TEST_P(LeaseManagerTest, JitteredWaits) {
  // The wait is spread by the jitter fraction to both sides of the interval: 30 s with 0.5 gives
  // 15 s up to, but not including, 45 s.
  auto m = make({.PollInterval = 30 * kSecond, .Jitter = 0.5});
  // The extremes start outside the permitted range, so the first draw sets both.
  Duration lo = kHour, hi{0};
  for (int i = 0; i < 10000; ++i) {
    Duration w = m->NextWait();
    ASSERT_GE(w, 15 * kSecond);
    ASSERT_LT(w, 45 * kSecond);
    lo = std::min(lo, w);
    hi = std::max(hi, w);
  }
  // One second at either end is a thirtieth of the 30 s range, so an even spread would put about
  // 333 of the 10000 draws in each.
  EXPECT_LT(lo, 16 * kSecond);  // spread over the whole range
  EXPECT_GT(hi, 44 * kSecond);
  // Taking up to half off a single nanosecond would leave less than the unit can hold, so the wait
  // has a floor of 1 ns and does not drop to zero.
  auto tiny = make({.PollInterval = kNanosecond, .Jitter = 0.5});
  for (int i = 0; i < 100; ++i) ASSERT_GE(tiny->NextWait(), kNanosecond);
}

TEST_P(LeaseManagerTest, RenewsDueLeases) {
  // A lazy lease falls due when a tenth of its term is left, here 10 s of 100 s: 9 s is inside and
  // 11 s is not. An on-demand lease is passed over even with 1 s to go.
  active("due", 100 * kSecond, 9 * kSecond);
  active("not-yet", 100 * kSecond, 11 * kSecond);
  active("on-demand", 100 * kSecond, kSecond, "on_demand");
  renewWith([](const RenewLeaseRequest& req) -> Result<std::optional<LeaseInfo>> {
    return LeaseInfo{.ID = req.LeaseID, .Duration = 100 * kSecond, .Renewable = true};
  });
  mgr_->RunPass(ctx());
  EXPECT_EQ(renewals_, std::vector<std::string>{"due"});
  EXPECT_FALSE(renew_ctx_done_);
  // Read with plain SQL so that the column values themselves are checked, apart from the store's
  // own mapping.
  auto rows = sql("SELECT state, renew_count FROM secret_leases WHERE id = 'due'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].bytes(), "active");
  EXPECT_EQ(rows[0][1].int_value(), 1);
  auto r = stored("due");
  EXPECT_EQ(r.LastRenewedAt, kT0);
  EXPECT_EQ(r.ExpiresAt, kT0 + 100 * kSecond);  // no expiry answered: now + duration
  // The two leases that were not due leave no event behind.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Type, "renewed");
  EXPECT_EQ(events_[0].LeaseID, "due");
  EXPECT_EQ(events_[0].Path, "database/creds/due");
  EXPECT_TRUE(events_[0].Err.empty());
  ASSERT_TRUE(events_[0].Info);
  // The event carries the lease as it stands after the renewal, with the same expiry as the row.
  EXPECT_EQ(events_[0].Info->ExpiresAt, r.ExpiresAt);

  // An answered expiry is taken as it is.
  renewWith([](const RenewLeaseRequest&) -> Result<std::optional<LeaseInfo>> {
    return LeaseInfo{.ExpiresAt = kT0 + kHour, .Renewable = false};
  });
  // The renewed term ends at kT0 + 100 s, so 5 s are left and the lease is due again. The other
  // two have run past their expiry by now, and the checks below leave them aside.
  clock_.Advance(95 * kSecond);
  mgr_->RunPass(ctx());
  r = stored("due");
  EXPECT_EQ(r.ExpiresAt, kT0 + kHour);
  EXPECT_FALSE(r.Renewable);
  EXPECT_EQ(r.RenewCount, 2);
}

TEST_P(LeaseManagerTest, ExpiryAndRenewerFailures) {
  // One lease for each outcome: "past" has run out by the clock, and the other three, each with 5
  // s of 100 s left, are due and get a different error from the renewer.
  active("past", kMinute, -kSecond);
  active("gone", 100 * kSecond, 5 * kSecond);
  active("fixed", 100 * kSecond, 5 * kSecond);
  active("flaky", 100 * kSecond, 5 * kSecond);
  renewWith([](const RenewLeaseRequest& req) -> Result<std::optional<LeaseInfo>> {
    // The known errors arrive wrapped in a "vault:" text, so the manager has to recognise them
    // through the wrapping and cannot compare whole messages.
    if (req.LeaseID == "gone") return Unexpected(Errorf("vault: {}", kErrLeaseExpired));
    if (req.LeaseID == "fixed") return Unexpected(Errorf("vault: {}", kErrLeaseNotRenewable));
    return Unexpected(Error("vault: connection refused"));
  });
  mgr_->RunPass(ctx());
  EXPECT_EQ(stored("past").State, "expired");
  EXPECT_EQ(stored("gone").State, "expired");
  // A refusal to renew does not end the lease. It loses its renewable flag and stays active until
  // its term runs out.
  EXPECT_EQ(stored("fixed").State, "active");
  EXPECT_FALSE(stored("fixed").Renewable);
  // The count covers successful renewals, so a failed attempt leaves it at zero.
  EXPECT_EQ(stored("flaky").RenewCount, 0);
  std::map<std::string, LifecycleEvent> by_id;
  // Keyed by lease, so the checks do not depend on the order in which the pass visits the rows.
  for (const auto& e : events_) by_id[e.LeaseID] = e;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["past"].Type, "expired");
  EXPECT_EQ(by_id["past"].Err.message(), "local expiry check: lease has expired");
  EXPECT_EQ(by_id["gone"].Type, "expired");
  EXPECT_TRUE(Is(by_id["gone"].Err, kErrLeaseExpired));
  EXPECT_EQ(by_id["fixed"].Type, "not_renewable");
  EXPECT_EQ(by_id["flaky"].Type, "renewal_failed");
  EXPECT_EQ(by_id["flaky"].Err.message(), "vault: connection refused");
  EXPECT_TRUE(logged("lease_manager: renewal failed (transient)"));

  // The transient one is tried again; the not-renewable one is no longer due.
  events_.clear();
  // Emptied so that the list shows the second pass alone.
  renewals_.clear();
  mgr_->RunPass(ctx());
  EXPECT_EQ(renewals_, std::vector<std::string>{"flaky"});
  // Past its expiry the not-renewable lease is marked expired.
  clock_.Advance(6 * kSecond);
  // The clock now stands 1 s past the shared expiry of kT0 + 5 s.
  mgr_->RunPass(ctx());
  EXPECT_EQ(stored("fixed").State, "expired");
}

TEST_P(LeaseManagerTest, NoRenewerAndStoreFailures) {
  active("due", 100 * kSecond, 5 * kSecond);
  active("past", kMinute, -kSecond);
  // Without a renewer the pass still does its local expiry check: the overdue lease is closed and
  // the due one is left alone.
  mgr_->RunPass(ctx());
  EXPECT_TRUE(logged("lease_manager: no renewer configured; skipping"));
  EXPECT_EQ(stored("due").RenewCount, 0);
  EXPECT_EQ(stored("past").State, "expired");

  active("later", kMinute, -kSecond);
  faulty_->fail_list = true;
  // RunPass() hands back no error, so the log is where a failed listing shows.
  mgr_->RunPass(ctx());
  EXPECT_TRUE(logged("lease_manager: list active leases failed"));
  faulty_->fail_list = false;
  faulty_->fail_update = true;
  // Listing works again but the write fails, so the row stays active and the next pass can pick it
  // up.
  mgr_->RunPass(ctx());
  EXPECT_TRUE(logged("lease_manager: failed to mark expired"));
  EXPECT_EQ(stored("later").State, "active");
  faulty_->fail_update = false;
  // Cleared so that the count below covers just the pass in which the write succeeds.
  events_.clear();
  mgr_->RunPass(ctx());
  EXPECT_EQ(stored("later").State, "expired");
  ASSERT_EQ(events_.size(), 1u);
}

TEST_P(LeaseManagerTest, DirectoryAndQueries) {
  mgr_->Record("l1", {.Backend = "vault", .Path = "db/creds/a"});
  auto r = stored("l1");
  EXPECT_EQ(r.State, "active");
  EXPECT_EQ(r.Strategy, "lazy");  // the default strategy
  EXPECT_EQ(r.ExpiresAt, kT0);    // no known term: expires at once
  r.IssuedFor = "agent-7";
  r.RenewCount = 4;
  // Record() takes neither of these two fields. They are set through the store to show that
  // recording the same id again replaces backend, path and strategy and keeps the rest of the row.
  ASSERT_TRUE(store().UpdateLease(ctx(), &r));
  mgr_->Record("l1", {.Backend = "other", .Path = "db/creds/b", .Strategy = RenewStrategy::kEager});
  auto again = stored("l1");
  EXPECT_EQ(again.Backend, "other");
  EXPECT_EQ(again.SecretPath, "db/creds/b");
  EXPECT_EQ(again.Strategy, "eager");
  EXPECT_EQ(again.IssuedFor, "agent-7");
  EXPECT_EQ(again.RenewCount, 4);
  EXPECT_EQ(again.IssuedAt, r.IssuedAt);
  EXPECT_EQ(errText(mgr_->RecordWithError(ctx(), "", {})),
            "secrets: invalid backend: LeaseManager.Record: leaseID is required");

  auto look = mgr_->Lookup("l1");  // expired leases are found too
  ASSERT_TRUE(look);
  EXPECT_EQ(look->Strategy, RenewStrategy::kEager);
  ASSERT_TRUE(mgr_->MarkRevoked(ctx(), "l1"));
  // Revoking hides the lease from Lookup(), while GetLease() still returns the row with its
  // revocation time taken from the clock.
  EXPECT_FALSE(mgr_->Lookup("l1"));
  auto lease = mgr_->GetLease(ctx(), "l1");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->Info.State, LeaseState::kRevoked);
  EXPECT_EQ(lease->RevokedAt, kT0);
  EXPECT_EQ(lease->IssuedFor, "agent-7");
  auto unknown = mgr_->GetLease(ctx(), "nope");
  ASSERT_FALSE(unknown);
  // Compares the address of the sentinel, which is stricter than the message: the store's own
  // not-found error has to be identifiable through the manager.
  EXPECT_TRUE(unknown.error().sentinel() == &state::kErrNotFound);
  EXPECT_TRUE(Is(mgr_->MarkRevoked(ctx(), "nope"), state::kErrNotFound));
  EXPECT_TRUE(Is(mgr_->SetStrategy(ctx(), "nope", RenewStrategy::kEager), state::kErrNotFound));
  // The id exists here, so the refusal can come from nothing but the strategy.
  EXPECT_EQ(errText(mgr_->SetStrategy(ctx(), "l1", RenewStrategy::kUnknown)),
            "secrets: invalid backend: LeaseManager.SetStrategy: strategy is required");

  // The logger writes at debug level, so an empty buffer shows that forgetting an unknown id is
  // silent.
  mem_->Clear();
  mgr_->Forget("nope");
  EXPECT_EQ(mem_->Contents(), "");
  mgr_->Forget("l1");
  EXPECT_FALSE(mgr_->GetLease(ctx(), "l1"));

  active("a1", kMinute, -kSecond);
  active("a2", kMinute, kSecond);
  ASSERT_TRUE(mgr_->SetStrategy(ctx(), "a2", RenewStrategy::kOnDemand));
  // Recorded without a term, so it expires at kT0. With "l1" forgotten, the table now holds a1, a2
  // and x1.
  mgr_->Record("x1", {.Backend = "vault", .Path = "p"});
  ASSERT_TRUE(mgr_->MarkRevoked(ctx(), "x1"));
  state::LeaseFilter everything;
  everything.IncludeRevoked = true;
  // A fixed order makes the index check below meaningful: a1, a2, x1 puts "a2" at index 1.
  everything.SortColumn = "id";
  auto all = mgr_->List(ctx(), everything);
  ASSERT_TRUE(all) << errText(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].Info.ID, "a2");
  EXPECT_EQ(stored("a2").Strategy, "on_demand");
  state::LeaseFilter bad;
  bad.SortColumn = "nope";
  EXPECT_TRUE(mgr_->List(ctx(), bad).error().message().starts_with(
      "secrets: invalid backend: LeaseManager.List: "));
  // Only leases that are not active go: an expired "active" row stays.
  auto n = mgr_->ExpireCleanup(ctx(), kT0 + kHour);
  ASSERT_TRUE(n);
  // The one removed is x1, which was revoked and expired at kT0. Both a1 and a2 also expire before
  // the cutoff of kT0 + 1 h but are still active.
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(mgr_->GetLease(ctx(), "a1"));
}

TEST_P(LeaseManagerTest, Lifecycle) {
  // With an hour between polls, Stop() has to cut a wait short and not sit it out.
  auto m = make({.PollInterval = kHour});
  ASSERT_TRUE(m->Start(ctx()));
  EXPECT_EQ(errText(m->Start(ctx())), "secrets: invalid backend: LeaseManager: already started");
  EXPECT_TRUE(m->Stop(ctx()));
  EXPECT_TRUE(m->Stop(ctx()));
  EXPECT_EQ(errText(m->Start(ctx())),
            "secrets: invalid backend: LeaseManager: cannot Start after Stop");
  auto never = make({});
  // Stopping a manager that was never started succeeds, and it still rules out a later Start().
  EXPECT_TRUE(never->Stop(ctx()));
  EXPECT_FALSE(never->Start(ctx()));
}

TEST_P(LeaseManagerTest, StopDeadlineWhileARenewalBlocks) {
  active("due", 100 * kSecond, 5 * kSecond);
  auto m = make({.PollInterval = kMillisecond});
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future, because the renewer may be called again on a later pass and each call has to
  // be able to wait on it.
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  m->SetRenewer([&](const Context&, const RenewLeaseRequest&) -> Result<std::optional<LeaseInfo>> {
    // A promise can be set once and throws the second time, so just the first call signals.
    if (first.exchange(false)) entered.set_value();
    // The wait ignores the context, which makes this a renewal that Stop() cannot interrupt.
    released.wait();
    return std::optional<LeaseInfo>();
  });
  ASSERT_TRUE(m->Start(ctx()));
  // Without this wait Stop() could run before any renewal had begun and end the loop normally.
  entered.get_future().wait();
  auto [ended, cancel] = WithCancel(ctx());
  // Cancelled before the call, so the deadline is already over and the test needs no real delay.
  cancel();
  auto st = m->Stop(ended);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "secrets: invalid backend: LeaseManager: stop deadline:"))
      << st.error().message();
  // This has to come before the reset, or the loop would still be held in the renewer. The reset
  // is explicit because m is declared before the promises that the renewer captures by reference,
  // and at the end of the scope it would be destroyed after them.
  release.set_value();
  m.reset();  // the loop ends once the renewal returns
}

TEST_P(LeaseManagerTest, IssuedLeasesKeepTheirTerm) {
  auto backend = std::make_shared<testing::FakeBackend>("dyn");
  // The broker shares the manager, so ownership moves out of the fixture. From here mgr_ is null
  // and renewWith() cannot be used.
  std::shared_ptr<LeaseManager> mgr = std::move(mgr_);
  auto broker = *NewBroker({.Backends = {backend},
                            .DefaultBackend = "dyn",
                            .Leases = mgr,
                            .Logger = logging::Logger::Discard()});
  mgr->SetRenewer([&](const Context& c, const RenewLeaseRequest& req)
                      -> Result<std::optional<LeaseInfo>> {
    // The renewal goes back through the broker that issued the lease and ends at the fake backend,
    // where the renew count sees it.
    auto info = broker->RenewLease(c, req);
    if (!info) return Unexpected(info.error());
    return std::optional<LeaseInfo>(*info);
  });
  auto issued = broker->IssueDynamicSecret(ctx(), {.Path = "database/creds/app"});
  ASSERT_TRUE(issued) << errText(issued);
  auto rows = sql("SELECT state, duration_ns, renewable FROM secret_leases WHERE id = ?",
                  {issued->LeaseID});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].bytes(), "active");
  // One hour in nanoseconds, the unit of the column.
  EXPECT_EQ(rows[0][1].int_value(), 3600000000000);
  EXPECT_EQ(rows[0][2].int_value(), 1);
  EXPECT_EQ(stored(issued->LeaseID).ExpiresAt, kT0 + kHour);

  // Half the hour is left. An eager lease would be due now, but a lazy one waits for the last
  // tenth, 6 minutes.
  clock_.Advance(30 * kMinute);
  mgr->RunPass(ctx());
  EXPECT_EQ(stored(issued->LeaseID).State, "active");
  EXPECT_EQ(backend->count("renew"), 0);
  // At 55 minutes 5 are left, which is inside those 6.
  clock_.Advance(25 * kMinute);
  mgr->RunPass(ctx());
  EXPECT_EQ(backend->count("renew"), 1);
  auto r = stored(issued->LeaseID);
  EXPECT_EQ(r.RenewCount, 1);
  // The new term runs from the moment of renewal and is not added to the old expiry: 1 h 55 min
  // after kT0, not 2 h.
  EXPECT_EQ(r.ExpiresAt, kT0 + 55 * kMinute + kHour);
}

// TEST_P bodies do not run until the suite is instantiated with parameters, here the store
// dialects.
QMHUB_STORE_DIALECTS(LeaseManagerTest);

}  // namespace
}  // namespace qmhub::secrets
