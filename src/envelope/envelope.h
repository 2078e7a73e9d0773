#pragma once

// The envelope around every agent-protocol message that travels over NATS:
// routing and bookkeeping fields plus the message itself, carried untouched
// as an embedded JSON value.
//
//   Envelope env = New(command_json, "qmhub.default", WithMessageID(id),
//                      WithCorrelationID(id));
//   Result<std::string> wire = env.Marshal();
//   Result<Envelope> back = Unmarshal(*wire);

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::envelope {

// Published by the NATS layer (never by this component) when its
// de-duplication window already holds the same subject and message id.
inline const Sentinel kErrDuplicateMessage{"envelope: duplicate message"};

// The priority of a message: one of "low", "normal", "high", "critical",
// compared exactly. Any text can be held (a decoded message may carry
// anything); Validate tells whether it is one of the four.
class Priority {
 public:
  Priority() = default;
  Priority(std::string_view value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  Priority(const char* value) : value_(value) {}       // NOLINT(google-explicit-constructor)

  const std::string& str() const { return value_; }
  Status Validate() const;

  friend bool operator==(const Priority&, const Priority&) = default;

 private:
  std::string value_;
};

inline const Priority kPriorityLow{"low"};
inline const Priority kPriorityNormal{"normal"};
inline const Priority kPriorityHigh{"high"};
inline const Priority kPriorityCritical{"critical"};

struct Envelope {
  std::string MessageID;        // required; printable ASCII without space
  std::string CorrelationID;    // optional; same byte rule when set
  envelope::Priority Priority;  // required
  int64_t TTLMillis = 0;        // 0: no time to live; never negative
  std::string ClusterPrefix;    // required: "qmhub." + NATS cluster name
  std::string Payload;          // one JSON value; empty: none

  // The first broken rule, or Ok.
  Status Validate() const;
  // The wire form: one compact JSON object, members in field order, empty
  // correlation id, zero ttl and empty payload left out. The payload is only
  // compacted (its numbers and escapes stay as sent; '<', '>' and '&' inside
  // its strings become \u003c, \u003e, \u0026). Validation errors come back
  // unchanged; a payload that is not JSON gives "envelope: marshal: ...".
  Result<std::string> Marshal() const;
  // TTLMillis as a duration (0 gives the zero duration).
  Duration TTL() const;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Decodes and validates one wire envelope. Unknown members are ignored,
// missing ones stay empty or zero; the payload keeps its bytes exactly as
// they appeared in data. Decoding failures read "envelope: unmarshal: ...",
// validation failures are returned unchanged.
Result<Envelope> Unmarshal(std::string_view data);

// Edits an envelope under construction.
using Option = std::function<void(Envelope&)>;

Option WithMessageID(std::string id);
Option WithCorrelationID(std::string id);

// A fresh envelope: a new random UUID v4 as message id, priority "normal",
// no correlation id, no ttl, the given prefix and payload (neither checked),
// then the options applied in order. Nothing is validated here.
Envelope New(std::string payload, std::string cluster_prefix, std::span<const Option> options);

template <class... Opts>
requires(std::convertible_to<Opts, Option>&&...) Envelope
    New(std::string payload, std::string cluster_prefix, Opts&&... options) {
  const std::array<Option, sizeof...(Opts)> list{Option(std::forward<Opts>(options))...};
  return New(std::move(payload), std::move(cluster_prefix), std::span<const Option>(list));
}

}  // namespace qmhub::envelope
