#include "app/server_run.h"

namespace qmhub::app {

Status Run(const cli::RunRequest& req) {
  // The start-up sequence joins here as its components land; until then the
  // run returns at once.
  (void)req;
  return Ok();
}

}  // namespace qmhub::app
