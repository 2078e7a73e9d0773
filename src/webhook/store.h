#pragma once

// The outbound webhook store: subscriptions (where to send which events,
// and how) and one row per delivery, updated after each attempt, in their
// own SQLite file apart from the state store. Operations run side by side:
// reads on the handle's read connections, writes grouped into shared
// commits on its one write connection. Every query of the delivery path is
// served by an index, so that the cost of a delivery does not grow with the
// rows stored.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/sqlite.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::webhook {

inline const Sentinel kErrSubscriptionNotFound{"outbound: subscription not found"};

// The longest per-attempt time-out a subscription may ask for, in seconds:
// an endpoint that never answers holds a delivery slot no longer than this.
inline constexpr int64_t kMaxTimeoutSec = 60;

struct Subscription {
  std::string ID;
  std::string Name;
  std::string URL;
  // Signing secret; every request is signed when it is set.
  std::string Secret;
  // Event-type patterns.
  std::vector<std::string> Events;
  bool Enabled = false;
  // Extra request headers.
  std::map<std::string, std::string> Headers;
  // Retries after the first attempt.
  int64_t MaxRetries = 0;
  // Per-attempt time-out in seconds; 0 or less: the dispatcher's default;
  // at most kMaxTimeoutSec (a larger stored value counts as that).
  int64_t TimeoutSec = 0;
  Time CreatedAt;
  Time UpdatedAt;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// "pending", "success", "failed" or "retrying"; the store does not check it.
struct DeliveryStatus {
  std::string value;

  bool Valid() const;
  // "success" or "failed": the delivery has ended.
  bool Final() const;
  friend bool operator==(const DeliveryStatus&, const DeliveryStatus&) = default;
};
inline const DeliveryStatus kDeliveryPending{"pending"};
inline const DeliveryStatus kDeliverySuccess{"success"};
inline const DeliveryStatus kDeliveryFailed{"failed"};
inline const DeliveryStatus kDeliveryRetrying{"retrying"};

struct DeliveryRecord {
  // Also sent to the endpoint.
  std::string ID;
  // Empty for an event refused as oversize.
  std::string SubscriptionID;
  std::string EventType;
  std::string EventID;
  DeliveryStatus Status;
  // HTTP status of the last attempt, 0 when none arrived.
  int64_t StatusCode = 0;
  // Number of the last attempt, from 1 (0 in an oversize row).
  int64_t Attempt = 0;
  // Text of the last failure.
  std::string Error;
  // Time of the last change.
  Time DeliveredAt;

  friend bool operator==(const DeliveryRecord&, const DeliveryRecord&) = default;
};

class SubscriptionStore {
 public:
  virtual ~SubscriptionStore() = default;
  virtual Status CreateSubscription(const Context& ctx, const Subscription& sub) = 0;
  // Deliveries that have ended ("success", "failed") and whose time sorts
  // before `before`, the oldest first, at most limit of them when it is
  // above 0; how many went. Deliveries still "pending" or "retrying" are
  // never deleted.
  virtual Result<int64_t> DeleteOldDeliveries(const Context& ctx, Time before,
                                              int64_t limit) = 0;
  virtual Status DeleteSubscription(const Context& ctx, std::string_view id) = 0;
  // None (and no error) when the id is not stored.
  virtual Result<std::optional<DeliveryRecord>> GetDelivery(const Context& ctx,
                                                            std::string_view id) = 0;
  virtual Result<std::optional<Subscription>> GetSubscription(const Context& ctx,
                                                              std::string_view id) = 0;
  // Oldest first; only those of subscription_id when it is not empty; at
  // most limit when it is above 0.
  virtual Result<std::vector<DeliveryRecord>> ListDeliveries(const Context& ctx,
                                                             std::string_view subscription_id,
                                                             int64_t limit) = 0;
  // In creation order.
  virtual Result<std::vector<Subscription>> ListSubscriptions(const Context& ctx) = 0;
  // Inserts the row, or replaces every value of the stored one but its
  // place in the creation order. A final status ("success", "failed") also
  // drops the body stored with the row: an ended delivery is never sent
  // again.
  virtual Status SaveDelivery(const Context& ctx, const DeliveryRecord& rec) = 0;
  // SaveDelivery of each row in turn; the SQLite store writes them in one
  // transaction (all or none). The default saves them one by one, going on
  // after a failure; the first error.
  virtual Status SaveDeliveries(const Context& ctx, const std::vector<DeliveryRecord>& recs);
  virtual Status UpdateSubscription(const Context& ctx, const Subscription& sub) = 0;

  // Inserts a new row together with the body its attempts send, in one
  // transaction, unless a row of the same subscription and event is already
  // stored (an event the bus handed over twice): false then, and nothing is
  // written. The wait for other operations to end is bounded by ctx too.
  // Errors: "outbound: create delivery %q: %w".
  virtual Result<bool> CreateDelivery(const Context& ctx, const DeliveryRecord& rec,
                                      std::string_view body) = 0;
  // As CreateDelivery for many rows at once: each row's outcome, in order.
  // The SQLite store writes them in one transaction, so that either every
  // row has its outcome or all fail with the same error; the default
  // writes them one by one.
  struct NewDelivery {
    DeliveryRecord rec;
    std::string_view body;
  };
  virtual std::vector<Result<bool>> CreateDeliveries(const Context& ctx,
                                                     const std::vector<NewDelivery>& rows);
  // The body stored with a delivery that has not ended; none when there is
  // none (an ended delivery, a row written before bodies were stored).
  // Errors: "outbound: get delivery payload %q: %w".
  virtual Result<std::optional<std::string>> GetDeliveryPayload(const Context& ctx,
                                                                std::string_view id) = 0;
  // The rows still "pending" or "retrying", oldest first: deliveries a stop
  // or a crash cut short. Errors: "outbound: list unfinished deliveries: %w".
  virtual Result<std::vector<DeliveryRecord>> ListUnfinishedDeliveries(const Context& ctx) = 0;
};

class SQLiteStore final : public SubscriptionStore {
 public:
  explicit SQLiteStore(std::unique_ptr<dbutil::SQLiteDB> db);
  ~SQLiteStore() override;

  Status CreateSubscription(const Context& ctx, const Subscription& sub) override;
  Result<int64_t> DeleteOldDeliveries(const Context& ctx, Time before, int64_t limit) override;
  Status DeleteSubscription(const Context& ctx, std::string_view id) override;
  Result<std::optional<DeliveryRecord>> GetDelivery(const Context& ctx,
                                                    std::string_view id) override;
  Result<std::optional<Subscription>> GetSubscription(const Context& ctx,
                                                      std::string_view id) override;
  Result<std::vector<DeliveryRecord>> ListDeliveries(const Context& ctx,
                                                     std::string_view subscription_id,
                                                     int64_t limit) override;
  Result<std::vector<Subscription>> ListSubscriptions(const Context& ctx) override;
  Status SaveDelivery(const Context& ctx, const DeliveryRecord& rec) override;
  Status SaveDeliveries(const Context& ctx, const std::vector<DeliveryRecord>& recs) override;
  Status UpdateSubscription(const Context& ctx, const Subscription& sub) override;
  Result<bool> CreateDelivery(const Context& ctx, const DeliveryRecord& rec,
                              std::string_view body) override;
  std::vector<Result<bool>> CreateDeliveries(const Context& ctx,
                                             const std::vector<NewDelivery>& rows) override;
  Result<std::optional<std::string>> GetDeliveryPayload(const Context& ctx,
                                                        std::string_view id) override;
  Result<std::vector<DeliveryRecord>> ListUnfinishedDeliveries(const Context& ctx) override;

  // Closes the database (once); its error.
  Status Close();

 private:
  // Waits for mu_ until ctx ends; false then.
  bool lockUntil(const Context& ctx, std::shared_lock<std::shared_timed_mutex>& lock);

  // Held shared by every operation and exclusively by Close: operations
  // run side by side on the database handle, whose writes share commits.
  std::shared_timed_mutex mu_;
  std::unique_ptr<dbutil::SQLiteDB> db_;
};

// Opens (creating it, readable by the owner only, when it is missing) the
// SQLite file at path and lays out its tables. Errors:
// "outbound: open sqlite: %w", "outbound: apply schema: %w".
Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(
    std::string_view path, const std::vector<dbutil::Option>& options = {});

// The statements of the delivery path as the store runs them (accepting a
// delivery, saving its outcome, reading its body back), with those of the
// retention and of one subscription's delivery log; for tests of their
// query plans.
std::vector<std::string> DeliveryPathStatements();

}  // namespace qmhub::webhook
