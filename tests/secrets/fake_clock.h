#pragma once

// A settable clock for tests, safe to read from many threads.

#include "kit/clock_testing.h"

namespace qmhub::secrets::testing {

using FakeClock = qmhub::testing::SettableClock;

}  // namespace qmhub::secrets::testing
