#pragma once

// Keeps the event store and the stream in step behind the publisher.
//
// The publisher stores an event as not yet published, then publishes it.
// Two things follow, each on a thread of the backlog's own:
//   - marks: the ids the stream took are queued (Published) and written in
//     groups, one statement for the ids of a short while (kMarkGather), so
//     that no event pays a write of its own for its mark, and the write
//     joins the commits the publishes make anyway (it waits for no flush);
//   - passes: the events stored and never taken (broker down, disk full, a
//     crash between the two steps) are read from the store, oldest first,
//     and sent again. A pass runs at Start and again after every failure
//     (Failed), first after a short wait that doubles up to a few seconds,
//     and at once when the bus takes an event again (Published), until a
//     pass finds nothing left that failed before it began. A pass goes past
//     an event the stream refuses and ends after a few refusals in a row.
// Events that callers are publishing, and those whose mark is still to be
// written, are left out of passes. Sending one event twice is harmless all
// the same: the sender gives the event id as the stream's message id, and
// the stream drops the second copy within its duplicate window.
//
// Published and Failed never wait for I/O. Stop writes the marks still
// queued (bounded by its context) and ends both threads; a pass under way is
// abandoned (the next start does it again).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "events/event.h"
#include "events/store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::events {

// The first wait before a pass is tried again, and the longest.
inline constexpr Duration kBacklogRetryFirst = 500 * kMillisecond;
inline constexpr Duration kBacklogRetryMax = 5 * kSecond;
// Events read from the store per step of a pass.
inline constexpr int64_t kBacklogPage = 200;
// How long the first mark of a group waits for more, and the most marks
// of one write.
inline constexpr Duration kMarkGather = 100 * kMillisecond;
inline constexpr std::size_t kMarksPerWrite = 500;
// Sends failed in a row that end a pass early.
inline constexpr int kBacklogFailuresInRow = 3;

class PublishBacklog {
 public:
  // Sends one stored event to the stream (not to the store).
  using SendFunc = std::function<Status(const Context&, const Event&)>;

  PublishBacklog(EventStore* store, SendFunc send, logging::Logger log);
  ~PublishBacklog();
  PublishBacklog(const PublishBacklog&) = delete;
  PublishBacklog& operator=(const PublishBacklog&) = delete;

  // Starts both threads; the first pass runs at once.
  void Start();
  // The marks still queued are written, then both threads end; ctx ending
  // first abandons the rest and returns its error.
  Status Stop(const Context& ctx);

  // A caller is about to store and publish this event: passes leave it to
  // the caller until Published or Failed (or Abandoned when it was not
  // stored), and until its mark is written.
  void Begin(const std::string& id);
  // The stream took this event: its mark is queued, and a pass that waits
  // for the bus goes on at once.
  void Published(std::string id);
  // An event stored was not taken: a pass is due, and sends it.
  void Failed(const std::string& id);
  // The event of a Begin was not stored.
  void Abandon(const std::string& id);

  // Passes done that found and sent events, and events sent by passes.
  struct Counts {
    int64_t passes = 0;
    int64_t sent = 0;
  };
  Counts counts() const;

 private:
  void markLoop();
  void releaseLocked(const std::string& id);
  void passLoop();
  // One pass: true when it reached the end of the stored backlog.
  bool pass();

  EventStore* store_;
  SendFunc send_;
  logging::Logger log_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable marks_cv_;
  std::condition_variable pass_cv_;
  std::vector<std::string> marks_;
  // Ids a caller is publishing, or whose mark is not yet written, with the
  // number of holds on each: a pass passes them over.
  std::unordered_map<std::string, int> busy_;
  bool marking_ = false;  // a mark statement is being written
  bool stopping_ = false;
  bool started_ = false;
  uint64_t failures_ = 0;      // Failed calls so far
  uint64_t cleared_ = 0;       // failures_ as the last complete pass began
  bool pass_waiting_ = false;  // a failed pass waits to be tried again
  bool bus_back_ = false;      // Published while it waited
  bool first_pass_ = true;     // the pass of Start is still due
  Counts counts_;
  bool failing_ = false;  // the last pass failed (its thread only)
  std::thread marker_;
  std::thread passer_;
};

}  // namespace qmhub::events
