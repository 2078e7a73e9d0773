#pragma once

// Names the calling thread, so that ps, top, a debugger and /proc show whose
// it is. The kernel keeps 15 bytes; a longer name is cut.

#include <pthread.h>

#include <string>
#include <string_view>

namespace qmhub {

inline void SetThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace qmhub
