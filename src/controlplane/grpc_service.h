#pragma once

// The ControlPlaneService over the serving layer: the agent inventory,
// quarantine and release, agent-certificate checks, single commands run as
// batches of one, batches over a target, and the batch jobs. Command RPCs
// answer Unavailable until SetExecutor; VerifyAgent answers Unimplemented
// without a certificate verifier.
//
//   auto svc = NewGRPCServer(dispatcher, store, registry, log,
//                            NewIdentityCertVerifier(provider));  // or no verifier
//   services.control_plane = (*svc)->Table();
//   ...
//   (*svc)->SetExecutor(executor);

#include <memory>

#include "controlplane/batch_dispatcher.h"
#include "controlplane/batch_executor.h"
#include "controlplane/cert_verifier.h"
#include "controlplane/common.h"
#include "grpcserver/server.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "state/store.h"

namespace qmhub::controlplane {

inline constexpr int kDefaultMaxCommandCalls = 1000;

class GRPCServer : public std::enable_shared_from_this<GRPCServer> {
 public:
  GRPCServer(std::shared_ptr<BatchDispatcher> dispatcher, std::shared_ptr<state::AgentStore> store,
             std::shared_ptr<AgentController> controller, logging::Logger log,
             std::shared_ptr<AgentCertVerifier> verifier = nullptr);

  // Attaches the executor; calls running at that moment may still see none.
  void SetExecutor(std::shared_ptr<BatchExecutor> executor);
  // Command calls allowed at once (0 or less: the default); the next one
  // is answered ResourceExhausted "server busy: <n> command calls in
  // progress".
  void SetMaxCommandCalls(int n);
  // Attaches (or, with null, removes) the certificate verifier, likewise.
  void SetCertVerifier(std::shared_ptr<AgentCertVerifier> verifier);

  // The service's handlers, holding this server alive.
  grpcserver::ServiceTable Table();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "controlplane: GRPCServer requires a BatchDispatcher",
// "controlplane: GRPCServer requires an AgentStore".
Result<std::shared_ptr<GRPCServer>> NewGRPCServer(std::shared_ptr<BatchDispatcher> dispatcher,
                                                  std::shared_ptr<state::AgentStore> store,
                                                  std::shared_ptr<AgentController> controller,
                                                  logging::Logger log = {},
                                                  std::shared_ptr<AgentCertVerifier> verifier = nullptr);

}  // namespace qmhub::controlplane
