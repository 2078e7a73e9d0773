/*
 * Turns the stored lifecycle state into the error that blocks a start or a call, or Ok if none.
 */
#include "cluster/errors.h"

namespace qmhub::cluster {

Status Lifecycle::CheckStart() const {
  switch (Get()) {
    case kStarted:
      return Unexpected(kErrAlreadyStarted);
    case kStopped:
      return Unexpected(kErrAlreadyStopped);
    default:
      return Ok();
  }
}

Status Lifecycle::CheckRunning() const {
  if (!Running()) return Unexpected(kErrNotStarted);
  return Ok();
}

}  // namespace qmhub::cluster
