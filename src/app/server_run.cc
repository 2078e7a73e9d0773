/*
 * Unpacks the run request for RunServer and returns its status; the request's config pointer must
 * be set, since it is dereferenced unchecked.
 */
#include "app/server_run.h"

#include "app/run.h"

namespace qmhub::app {

Status Run(const cli::RunRequest& req) { return RunServer(req.ctx, *req.config, req.logger); }

}  // namespace qmhub::app
