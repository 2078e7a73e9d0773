#pragma once

#include "app/cli.h"

namespace qmhub::app {

// The server's run: start-up, wait for the run context to end, shutdown.
Status Run(const cli::RunRequest& req);

}  // namespace qmhub::app
