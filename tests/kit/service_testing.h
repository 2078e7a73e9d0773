#pragma once

// What a test does when something it needs is missing: the test PostgreSQL
// or etcd, a program (nats-server, etcd, openssl), a loop device, a package
// scripts/install-deps.sh installs. On a developer's machine the test is
// skipped with the reason; in CI it fails, so that a missing service can
// never turn a run green by skipping. CI means the CI variable is set to
// anything but "", "0" or "false" (.ci/run sets CI=true when it is unset).
//
//   QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
//   QMHUB_NEED(fs.why().empty(), "no small file system: " << fs.why());
//
// Every test decides this through InCI and QMHUB_NEED, nowhere else.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace qmhub::testing {

inline bool InCI() {
  const char* v = std::getenv("CI");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return !s.empty() && s != "0" && s != "false";
}

}  // namespace qmhub::testing

// Ends the test (or the SetUp it is in) unless have holds: a failure under
// CI, a skip elsewhere; why is streamed into the message.
#define QMHUB_NEED(have, why)                                                            \
  if (have) {                                                                            \
  } else if (::qmhub::testing::InCI())                                                   \
    FAIL() << "missing in CI (scripts/install-deps.sh and .ci/run provide it): " << why; \
  else                                                                                   \
    GTEST_SKIP() << why
