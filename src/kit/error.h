#pragma once

// Errors are values: an Error carries its full message text, an optional
// sentinel identity, and the causes it wraps. Result<T> and Status are the
// std::expected forms every component returns.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qmhub {

// A fixed error value. Declare as
//   inline const qmhub::Sentinel kErrNotFound{"state: not found"};
// and test with Is(err, kErrNotFound): the test is by identity, not text.
class Sentinel {
 public:
  explicit constexpr Sentinel(const char* text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  const char* text() const { return text_; }

 private:
  const char* text_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  // A sentinel converts implicitly so `return std::unexpected(Error(kErrX))`
  // and `Errorf("op: {}", kErrX)` both keep the identity reachable.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)
  // A message with explicit causes (reachable through Is).
  Error(std::string message, std::vector<Error> causes);

  const std::string& message() const;
  const char* what() const { return message().c_str(); }
  bool empty() const { return node_ == nullptr; }
  // The sentinel this error is, if it is one (not searching causes).
  const Sentinel* sentinel() const;
  const std::vector<Error>& causes() const;
  // The first wrapped cause, or an empty error.
  Error Unwrap() const;

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// std::expected<T, Error> that may not be dropped unseen: discarding a
// returned Result or Status is a compile warning (an error in this project's
// own targets). Where ignoring one is right, `(void)` it and say why.
// Everything of std::expected works on it unchanged, and it converts to and
// from std::expected<T, Error>.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& b) : Base(b) {}  // NOLINT(google-explicit-constructor)
  constexpr Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// Whether err is target or wraps it anywhere in its cause tree.
bool Is(const Error& err, const Sentinel& target);
inline bool Is(const Status& st, const Sentinel& target) {
  return !st.has_value() && Is(st.error(), target);
}

// "<prefix>: <cause message>", keeping cause reachable.
Error Wrap(Error cause, std::string_view prefix);
// Go's errors.Join: messages joined by newlines, every cause reachable.
// Empty errors are skipped; joining nothing gives an empty Error.
Error Join(std::vector<Error> errs);

namespace detail {
inline void collectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void collectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (!a.empty()) out.push_back(a);
  } else if constexpr (std::is_same_v<std::decay_t<A>, Sentinel>) {
    out.emplace_back(a);
  }
  collectCauses(out, rest...);
}
}  // namespace detail

// Formats with fmt; every Error or Sentinel argument is printed as its message
// and kept as a cause (the %w of the system's message formats).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::collectCauses(causes, args...);
  return Error(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace qmhub

template <>
struct fmt::formatter<qmhub::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qmhub::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<qmhub::Sentinel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qmhub::Sentinel& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.text(), ctx);
  }
};
