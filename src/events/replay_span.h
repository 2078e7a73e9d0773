#pragma once

// What a replay window handed over, kept for the live feed that follows it.
//
// The live consumer of a replaying subscription starts at the beginning of
// the window, so it brings again every event the replay read from the
// store. Each id the replay handed over is remembered, however many, and
// the live copy of it is dropped once. The span ends when the live feed
// passes the last stream sequence there was once the replay had ended:
// what follows was published after the replay, and the ids are let go. An
// event stored before the replay's end and published after it is the
// subscription's bounded de-duplicator's to drop (the newest ids the replay
// handed over are in it).
//
//   ReplaySpan span;
//   span.Add(e.ID);                 // for each replayed event
//   span.Close(push.LastSequence(pattern));
//   if (span.Repeats(seq, id)) ...  // on each live event: acknowledge, skip
//
// Safe for use from several threads.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kit/error.h"

namespace qmhub::events {

class ReplaySpan {
 public:
  void Add(std::string_view id);
  // The stream's last sequence once the replay ended; unknown (an error):
  // the ids are kept for the subscription's life.
  void Close(const Result<uint64_t>& through);
  // True when the live event at stream sequence seq (none: unknown) is one
  // the replay handed over; that id is then forgotten. A live event past
  // the span ends it.
  bool Repeats(std::optional<uint64_t> seq, std::string_view id);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> ids_;
  std::optional<uint64_t> through_;
  bool ended_ = false;
};

}  // namespace qmhub::events
