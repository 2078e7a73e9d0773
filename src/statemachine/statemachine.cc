/*
 * Prints the reason for a fatal re-entrant call or failed build to stderr, then aborts the
 * process, so neither function returns to the machine or builder templates.
 */
#include "statemachine/statemachine.h"

#include <cstdio>
#include <cstdlib>

namespace qmhub::statemachine::detail {

void AbortReentrant(const char* op) {
  std::fprintf(stderr,
               "fatal: statemachine: re-entrant call to %s from a guard, callback or "
               "checkpointer of the same machine; the machine's lock is not re-entrant and "
               "this call would deadlock\n",
               op);
  // abort() need not flush stdio buffers, so a buffered stderr could otherwise lose the message.
  std::fflush(stderr);
  std::abort();
}

void AbortBuild(const Error& err) {
  std::fprintf(stderr, "fatal: statemachine: MustBuild: %s\n", err.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qmhub::statemachine::detail
