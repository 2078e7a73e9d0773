#pragma once

// The lease manager keeps the server's secret leases in the state store's
// lease table and keeps them alive: a background loop wakes at a jittered
// interval, marks the active leases past their expiry as expired, renews those
// that their strategy says are due through the renewer, and tells its
// listeners what it did. It is also the broker's lease directory.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/pcg.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "secrets/background_loop.h"
#include "secrets/lease.h"
#include "secrets/secret.h"
#include "state/store.h"

namespace qmhub::secrets {

struct LeaseManagerConfig {
  state::LeaseStore* Store = nullptr;  // required; outlives the manager
  RenewStrategy DefaultStrategy = RenewStrategy::kUnknown;  // 0: lazy
  qmhub::Duration PollInterval{0};                          // 0: 30 s
  double Jitter = 0;                                        // 0: 0.1; at most 0.5
  qmhub::Duration RenewTimeout{0};                          // 0: 15 s
  std::function<Time()> Clock{};                            // absent: the current UTC time
  std::optional<logging::Logger> Logger{};                  // absent: the process logger
  // The generator's first seed word; 0: the clock's reading in Unix
  // nanoseconds.
  uint64_t Seed = 0;
};

inline constexpr qmhub::Duration kDefaultLeasePollInterval = 30 * kSecond;
inline constexpr double kDefaultLeaseJitter = 0.1;
inline constexpr qmhub::Duration kDefaultRenewTimeout = 15 * kSecond;

// Renews one lease; an absent LeaseInfo means "renewed, nothing new known".
using LeaseRenewer =
    std::function<Result<std::optional<LeaseInfo>>(const Context&, const RenewLeaseRequest&)>;

// The stored record as the lease vocabulary's records.
LeaseInfo LeaseInfoFromRecord(const state::LeaseStoreRecord& r);
Lease LeaseFromRecord(const state::LeaseStoreRecord& r);

class LeaseManager final : public LeaseDirectory {
 public:
  ~LeaseManager() override;
  LeaseManager(const LeaseManager&) = delete;
  LeaseManager& operator=(const LeaseManager&) = delete;

  void SetRenewer(LeaseRenewer renewer);
  void OnLifecycle(LifecycleCallback callback);

  Status Start(const Context& ctx);
  Status Stop(const Context& ctx);

  // The directory, over a background context; failures are only logged.
  void Record(std::string_view lease_id, const LeaseRecord& record) override;
  std::optional<LeaseRecord> Lookup(std::string_view lease_id) override;
  void Forget(std::string_view lease_id) override;

  Status RecordWithError(const Context& ctx, std::string_view lease_id, const LeaseRecord& record);
  // Store errors come back unchanged (state::kErrNotFound is testable).
  Result<Lease> GetLease(const Context& ctx, std::string_view lease_id);
  Result<std::vector<Lease>> List(const Context& ctx, const state::LeaseFilter& filter);
  Status MarkRevoked(const Context& ctx, std::string_view lease_id);
  Result<int64_t> ExpireCleanup(const Context& ctx, Time before);
  Status SetStrategy(const Context& ctx, std::string_view lease_id, RenewStrategy strategy);

  // A renewal a caller asked for and the backend granted (renewed: what it
  // answered): records the new term as the loop records its own renewals
  // (expiry, duration, renewable, last renewal, count), tells the listeners,
  // and answers the lease as stored. Fails when the record cannot be read
  // or written.
  Result<LeaseInfo> RecordRenewal(const Context& ctx, std::string_view lease_id,
                                  const LeaseInfo& renewed);

  // One pass of the loop, now, on the calling thread.
  void RunPass(const Context& ctx);
  // The next jittered wait, drawn as the loop draws it.
  qmhub::Duration NextWait();

  const LeaseManagerConfig& Config() const { return cfg_; }

 private:
  friend Result<std::unique_ptr<LeaseManager>> NewLeaseManager(LeaseManagerConfig cfg);
  explicit LeaseManager(LeaseManagerConfig cfg);
  void loop(const Context& ctx);
  void evaluate(const Context& ctx, state::LeaseStoreRecord rec, Time now);
  void renew(const Context& ctx, state::LeaseStoreRecord rec);
  LeaseRenewer currentRenewer();
  // Writes a successful renewal into rec (read from the store) and stores it.
  Status recordRenewal(const Context& ctx, state::LeaseStoreRecord& rec,
                       const std::optional<LeaseInfo>& got, Time now);
  void markExpired(const Context& ctx, state::LeaseStoreRecord rec, const Error& cause);
  void markNotRenewable(const Context& ctx, state::LeaseStoreRecord rec, const Error& cause);
  void notify(const Context& ctx, std::string_view type, const state::LeaseStoreRecord& rec,
              std::shared_ptr<const LeaseInfo> info, Error err, Time at);

  LeaseManagerConfig cfg_;
  state::LeaseStore* store_;
  std::function<Time()> clock_;
  logging::Logger logger_;

  std::mutex mu_;
  LeaseRenewer renewer_;
  std::vector<LifecycleCallback> callbacks_;
  Pcg rng_;

  BackgroundLoop loop_{"LeaseManager"};
};

// Applies the defaults and refuses a missing store, a negative poll interval
// and a jitter outside [0, 0.5]. Every error wraps kErrInvalidBackend.
Result<std::unique_ptr<LeaseManager>> NewLeaseManager(LeaseManagerConfig cfg);

}  // namespace qmhub::secrets
