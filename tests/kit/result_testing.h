#pragma once

// The text of a result in test messages: "ok", or the error's message.

#include <string>

#include "kit/error.h"

namespace qmhub::testing {

inline std::string errText(const Status& st) {
  return st ? std::string("ok") : st.error().message();
}
template <class T>
std::string errText(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

}  // namespace qmhub::testing
