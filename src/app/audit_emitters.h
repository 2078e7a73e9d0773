#pragma once

// The two producers of the audit trail that live at the server's edge: one
// entry per command that reaches a terminal status, and one per
// authorisation decision of the authentication chain (gRPC and REST). They
// live here rather than in the audit library, so that audit links neither
// the authentication part nor the control plane.

#include <memory>

#include "audit/auditor.h"
#include "auth/auth.h"
#include "controlplane/dispatcher.h"

namespace qmhub::app {

// A hook writing one "command.exec" entry per terminal command; with no
// auditor the hook does nothing.
controlplane::TerminalCommandFunc newCommandTerminalEmitter(std::shared_ptr<audit::Auditor> auditor);

// A decision hook writing one "rpc" entry per decision, named by the method
// key; with no auditor the hook does nothing.
auth::AuthDecisionFunc newAuthDecisionEmitter(std::shared_ptr<audit::Auditor> auditor);

}  // namespace qmhub::app
