#pragma once

// Redelivery of live events. A handler that fails on an event gets it
// again after a delay that grows with the delivery count (1 s, 5 s, then
// 15 s), up to the subscription's number of deliveries (four by default);
// then the event is dropped, nothing is dead-lettered. On a consumer of
// the subscription's own the broker redelivers (a negative acknowledgement
// with the delay); on the shared feed the subscription keeps the event and
// hands it over again itself.
//
// The broker also redelivers an event whose acknowledgement wait ran out
// while a handler held it. A plain consumer of the subscription's own
// (made by it, delivering in stream order) drops such a redelivery by its
// stream sequence unless its handler failed on it: HandedSequences tells
// them apart. Queue groups and durable consumers of one's own take every
// redelivery (another member, or an earlier subscription of the name, may
// have been handed the event).

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "kit/time.h"

namespace qmhub::events {

// Redelivery delay of a failed live event by its delivery count: 1 s, 5 s,
// then 15 s; an unreadable count (none) gives 1 s.
Duration RedeliveryDelay(std::optional<uint64_t> delivered);

// The stream sequences a subscription handed over, and those whose handler
// failed (their redelivery is handed over again; the latest 4096 are
// remembered). Safe for use from several threads.
class HandedSequences {
 public:
  // True when seq was handed over already and its handler did not fail on
  // it.
  bool Before(uint64_t seq);
  // seq was handed over; ok: its handler succeeded.
  void Note(uint64_t seq, bool ok);

 private:
  std::mutex mu_;
  uint64_t through_ = 0;
  std::set<uint64_t> retrying_;
};

}  // namespace qmhub::events
