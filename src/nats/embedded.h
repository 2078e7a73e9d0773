#pragma once

// The embedded broker: the nats-server program run as a supervised child of
// the server with a generated configuration. The child lives in a process
// group of its own and is killed by the kernel when the server dies, so no
// broker outlives the server.
//
// Internal to the nats component; the Manager is its only user.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::nats {

inline constexpr std::string_view kEmbeddedServerName = "qmhub-embedded";
// The environment variable through which the broker receives its token, so
// the secret never lands in the generated file.
inline constexpr std::string_view kEmbeddedTokenEnv = "QMHUB_NATS_EMBEDDED_TOKEN";

struct EmbeddedOptions {
  std::string host = "127.0.0.1";
  int64_t port = 4222;
  int64_t max_connections = 0;  // 0: the broker's own limit
  bool jetstream = true;
  std::string store_dir;    // empty: the broker's default
  int64_t max_memory = 0;   // 0: the broker's default
  int64_t max_storage = 0;  // 0: the broker's default
  std::string token;        // non-empty: every client must present it
  // Without a token: non-empty makes the broker accept only the holder of
  // this user key (its public "U..." form).
  std::string user_nkey;
  std::string program = "nats-server";
  // Where the broker's run-time directory ("qmhub-nats-XXXXXX": its
  // configuration and ports file) is made; empty: the system's temporary
  // directory.
  std::string runtime_parent;
  // Called (on a thread of the supervisor's) when a broker that had become
  // ready exits without Shutdown asking it to. It must not stop or destroy
  // the broker itself.
  std::function<void()> on_exit;
};

// How long Start waits for readiness: 10 s, or the time left before ctx's
// deadline when that lies between zero and 10 s.
Duration EmbeddedReadyWait(const Context& ctx);

// The broker configuration file for opts; runtime_dir receives the broker's
// ports file.
std::string RenderBrokerConfig(const EmbeddedOptions& opts, const std::string& runtime_dir);

// The address the server's own client uses: a wildcard listen host becomes
// the loopback address of its family.
std::string EmbeddedConnectHost(const std::string& listen_host);

class EmbeddedBroker {
 public:
  // First removes the run-time directories in the parent directory that
  // brokers of servers which ended without cleaning up (kill -9, a crash)
  // left behind; a directory stays while the server that made it runs (it
  // holds a lock on a file inside for its whole life). Then starts the child and waits until it is alive, listening (its ports file
  // exists) and answering on its port with an INFO line naming
  // "qmhub-embedded". Errors: "nats: new embedded server: ..." when the
  // child cannot be set up or started; "nats: embedded server not ready
  // within <wait>" otherwise (the supervisor's account is its cause). No
  // child is left behind on failure.
  static Result<std::unique_ptr<EmbeddedBroker>> Start(const Context& ctx, EmbeddedOptions opts,
                                                       logging::Logger log);
  ~EmbeddedBroker();
  EmbeddedBroker(const EmbeddedBroker&) = delete;
  EmbeddedBroker& operator=(const EmbeddedBroker&) = delete;

  // SIGTERM, then SIGKILL at the deadline; returns once the child is gone.
  Status Shutdown(Context::Clock::time_point deadline);

  // "nats://<connect host>:<port>".
  const std::string& ClientURL() const { return client_url_; }
  const EmbeddedOptions& options() const { return opts_; }
  pid_t Pid() const;
  bool Running() const;

 private:
  struct Impl;
  EmbeddedBroker(EmbeddedOptions opts);
  EmbeddedOptions opts_;
  std::string client_url_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmhub::nats
