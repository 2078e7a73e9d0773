/*
 * Runs a CARotator on its own thread against a real CA manager, with a clock set by hand and
 * storage that can refuse to save a signing CA. SetUp builds the storage, manager and logger, and
 * rotator() adds a rotator wired to the fixture's counters. A test moves the clock or the fail
 * flag, then waits on a counter instead of sleeping, and only then looks at the signing
 * certificate and the log. The clock, the flag and the counters are shared between the two
 * threads, so each has a lock or is atomic.
 */
#include "identity/rotator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "identity/errors.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;
using testing::TempDir;

const Time kStart = Time::Date(2026, 3, 1, 12, 0, 0);

// Real file storage whose signing saves can be made to fail.
class FlakyStorage : public CAStorage {
 public:
  explicit FlakyStorage(std::unique_ptr<CAStorage> inner) : inner_(std::move(inner)) {}
  Result<bool> HasRootCA() override { return inner_->HasRootCA(); }
  Result<bool> HasSigningCA() override { return inner_->HasSigningCA(); }
  Result<CAPair> LoadRootCA() override { return inner_->LoadRootCA(); }
  Result<CAPair> LoadSigningCA() override { return inner_->LoadSigningCA(); }
  Status SaveRootCA(const Certificate& c, const PrivateKey& k) override {
    return inner_->SaveRootCA(c, k);
  }
  Status SaveSigningCA(const Certificate& c, const PrivateKey& k) override {
    // Refuses before the inner storage is touched, so the signing CA saved earlier stays as it
    // was. Root saves are never refused.
    if (fail.load()) return Unexpected(Error("disk full"));
    return inner_->SaveSigningCA(c, k);
  }
  // Atomic because a test clears it while the rotator's thread may be inside SaveSigningCA.
  std::atomic<bool> fail{false};

 private:
  std::unique_ptr<CAStorage> inner_;
};

// A clock the test sets by hand, read from the rotator's thread.
class ManualClock {
 public:
  void store(const Time& t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  Time load() {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  std::mutex mu_;
  // Starts at kStart so that SetUp can initialise the CA before any test has stored a time.
  Time now_ = kStart;
};

// Counts events and lets the test wait for a number of them.
class Counter {
 public:
  void Bump() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Waits (generously) until the count reaches n.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    // The predicate is tested under the lock before sleeping, so a count already reached returns
    // at once. The count never goes down: n is a total since construction, not a number of further
    // events. False means the 60 seconds ran out.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class CARotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inner = NewFileCAStorage(dir_.Path());
    ASSERT_TRUE(inner.has_value()) << ErrText(inner);
    storage_ = std::make_shared<FlakyStorage>(std::move(*inner));
    CAConfig cfg;
    cfg.TrustDomain = "example.org";
    // The lambda takes its own copy of the shared pointer, so the clock lives as long as the
    // manager's configuration does, whatever happens to the fixture.
    auto now = now_;
    cfg.Clock = [now] { return now->load(); };
    // The fixture keeps its share of the storage so a test can still flip the fail flag once the
    // manager is using it.
    auto ca = NewCAManager(cfg, storage_);
    ASSERT_TRUE(ca.has_value()) << ErrText(ca);
    ca_ = std::shared_ptr<CAManager>(std::move(*ca));
    ASSERT_TRUE(ca_->Initialize(Context::Background()));
    auto log = logging::New("debug", "json", log_);
    ASSERT_TRUE(log.has_value());
    logger_ = *log;
  }

  // A rotator checking every few milliseconds on the test's clock.
  std::unique_ptr<CARotator> rotator(std::function<void()> on_tick = nullptr) {
    CARotatorConfig cfg;
    cfg.Manager = ca_;
    cfg.Interval = 2 * kMillisecond;
    auto now = now_;
    cfg.Clock = [now] { return now->load(); };
    cfg.Logger = logger_;
    // A caller's on_tick replaces the default, so ticks_ stands still for such a rotator and
    // settle() would time out. The callbacks capture the fixture, which outlives a rotator held by
    // the test body.
    cfg.OnTick = on_tick ? std::move(on_tick) : [this] { ticks_.Bump(); };
    cfg.OnRotateSuccess = [this] { rotations_.Bump(); };
    auto r = NewCARotator(std::move(cfg));
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? std::move(*r) : nullptr;
  }
  // Waits for two more checks, so at least one ran entirely on the clock as
  // it is now.
  void settle() { ASSERT_TRUE(ticks_.WaitFor(ticks_.Count() + 2)); }
  static Status stopWithin(CARotator& r, Duration d) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    auto st = r.Stop(ctx);
    // Cancelling after Stop has returned releases the timeout without affecting the result.
    cancel();
    return st;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> now_ = std::make_shared<ManualClock>();
  std::shared_ptr<FlakyStorage> storage_;
  std::shared_ptr<CAManager> ca_;
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger logger_;
  Counter ticks_;
  Counter rotations_;
};

TEST_F(CARotatorTest, ConfigurationIsChecked) {
  auto none = NewCARotator({});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), kErrInvalidCARotator));
  EXPECT_EQ(none.error().message(), "identity: invalid CARotator: Manager is required");

  CARotatorConfig cfg;
  cfg.Manager = ca_;
  cfg.Interval = -1500 * kMillisecond;
  auto negative = NewCARotator(cfg);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(),
            "identity: invalid CARotator: Interval must be ≥ 0, got -1.5s");

  // Zero is not an error: it selects the default of one hour, and an empty Clock is filled in as
  // well.
  cfg.Interval = Duration::zero();
  auto hourly = NewCARotator(cfg);
  ASSERT_TRUE(hourly.has_value());
  EXPECT_EQ((*hourly)->Config().Interval, kHour);
  EXPECT_TRUE((*hourly)->Config().Clock);
}

TEST_F(CARotatorTest, RotatesAtTheFirstCheckOnceDue) {
  const Certificate first = ca_->SigningCA().Cert;
  auto r = rotator();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Start(Context::Background()));

  // The defaults: due 30 days before a 365-day signing CA expires.
  now_->store(kStart + 335 * 24 * kHour - kSecond);
  // With 5 ticks counted this waits for the seventh, since the sixth may belong to a check already
  // under way when the clock moved.
  settle();
  EXPECT_TRUE(ca_->SigningCA().Cert.Equal(first));
  EXPECT_EQ(rotations_.Count(), 0);
  EXPECT_TRUE(log_->Lines().empty()) << log_->Contents();  // nothing due, nothing logged

  // 365 - 30 = 335 days after kStart. The bound is inclusive: one second earlier nothing was due,
  // at this instant it is.
  now_->store(kStart + 335 * 24 * kHour);
  ASSERT_TRUE(rotations_.WaitFor(1));
  settle();
  EXPECT_FALSE(ca_->SigningCA().Cert.Equal(first));
  EXPECT_EQ(rotations_.Count(), 1);  // the new signing CA is not due again
  // Stopping before the log is read ensures that no check can add a line between the size test and
  // the lookups.
  ASSERT_TRUE(stopWithin(*r, 60 * kSecond));

  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u) << log_->Contents();
  EXPECT_NE(lines[0].find(R"("level":"INFO","msg":"ca rotation succeeded","now":)"),
            std::string::npos)
      << lines[0];
}

TEST_F(CARotatorTest, FailedRotationIsLoggedAndRetried) {
  const Certificate first = ca_->SigningCA().Cert;
  storage_->fail = true;
  // Day 400 is past the 335-day mark and past the 365-day expiry too, so the first check already
  // finds a rotation due, and it meets a storage that refuses.
  now_->store(kStart + 400 * 24 * kHour);
  auto r = rotator();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Start(Context::Background()));
  settle();
  settle();
  EXPECT_TRUE(ca_->SigningCA().Cert.Equal(first));
  EXPECT_EQ(rotations_.Count(), 0);
  auto lines = log_->Lines();
  ASSERT_GE(lines.size(), 2u);  // one per check: retried every time
  EXPECT_NE(lines[0].find(R"("level":"ERROR","msg":"ca rotation failed; will retry at next tick")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("err":"identity: invalid CA config: save signing: disk full")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("interval":)"), std::string::npos) << lines[0];

  // Clearing the flag is enough. The clock stays put and the rotator is not restarted, so the
  // success must come from a later check retrying by itself.
  storage_->fail = false;
  ASSERT_TRUE(rotations_.WaitFor(1));
  EXPECT_FALSE(ca_->SigningCA().Cert.Equal(first));
  ASSERT_TRUE(stopWithin(*r, 60 * kSecond));
}

TEST_F(CARotatorTest, StartAndStopRules) {
  auto idle = rotator();
  ASSERT_NE(idle, nullptr);
  EXPECT_TRUE(stopWithin(*idle, kMillisecond));  // never started: at once

  // A check that hangs until released stands for a slow rotation.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Counter entered;
  // The callback refers to locals of this test. They are declared before r, so they are destroyed
  // after it.
  auto r = rotator([&] {
    entered.Bump();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Start(Context::Background()));
  auto again = r->Start(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "identity: invalid CARotator: already started");

  // Stop must find the thread blocked inside the callback; called earlier, it might end the
  // rotator before any check and succeed.
  ASSERT_TRUE(entered.WaitFor(1));
  // A zero timeout is already expired, so Stop gives up immediately. Its error matches both the
  // rotator's own sentinel and the deadline one.
  auto [expired, cancel] = WithTimeout(Context::Background(), Duration::zero());
  auto st = r->Stop(expired);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrInvalidCARotator));
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
  EXPECT_EQ(st.error().message(),
            "identity: invalid CARotator: stop wait: context deadline exceeded");

  {
    // Changing the flag under the mutex keeps the wakeup from falling between the waiter's
    // predicate test and its sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // A Stop that timed out is not final: once the check is released, a second call waits for the
  // end and succeeds.
  EXPECT_TRUE(stopWithin(*r, 60 * kSecond));
  EXPECT_TRUE(stopWithin(*r, kMillisecond));  // ended: at once
}

TEST_F(CARotatorTest, EndsWithTheStartContext) {
  auto r = rotator();
  ASSERT_NE(r, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(r->Start(ctx));
  settle();
  // The rotator's context ends before Stop is called; Stop must still report success, not the
  // cancellation.
  cancel();
  EXPECT_TRUE(stopWithin(*r, 60 * kSecond));
}

}  // namespace
}  // namespace qmhub::identity
