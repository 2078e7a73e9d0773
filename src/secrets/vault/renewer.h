#pragma once

// The Vault token renewer: one background task that renews the backend's
// token (renew-self) after a share of its lifetime, and keeps the outcome
// of the last renewal for Health.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "kit/context.h"
#include "logging/logger.h"
#include "secrets/vault/client.h"

namespace qmhub::secrets::vault {

inline const Sentinel kErrRenewerNotRunning{"vault: token renewer not running"};

class tokenRenewer : public std::enable_shared_from_this<tokenRenewer> {
 public:
  tokenRenewer(std::shared_ptr<Client> client, double early_frac, logging::Logger logger,
               std::function<Time()> clock);

  // Called after every renewal attempt with its outcome; optional.
  std::function<void(bool, const Error&)> OnTick;
  // Maps a computed wait to the time waited; absent: as computed.
  std::function<qmhub::Duration(qmhub::Duration)> Delay;

  Status start(const Context& ctx, int64_t ttl);
  Status stop(const Context& ctx);
  bool isHealthy() const;

 private:
  void loop(Context ctx, int64_t ttl);

  std::shared_ptr<Client> client_;
  double earlyFrac_;
  logging::Logger logger_;
  std::function<Time()> clock_;
  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  bool started_ = false;
  bool stopped_ = false;
  bool healthy_ = true;
  bool done_ = false;
  CancelFunc stopFn_;
};

}  // namespace qmhub::secrets::vault
