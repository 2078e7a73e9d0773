/*
 * Keeps one server's record in etcd and passes on what happens to everyone else's. Register must
 * come first: it writes self_ and starts the heartbeat and watch threads, and until then the
 * look-ups, SetStatus and WatchMembers answer kErrNotRegistered. Each change to the record,
 * whether heartbeat, status or departure, edits self_ under mu_ and then puts the whole record
 * through writeSelfLocked, so two writers cannot interleave. Changes flow the other way through
 * watchLoop, which decodes them and hands them to deliver; a WatchMembers channel is just one more
 * observer there. Stop undoes it all in a fixed order.
 */
#include "cluster/membership.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "cluster/etcd_client.h"
#include "kit/files.h"
#include "kit/ids.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::cluster {

// ---- status ----

int StatusRank(std::string_view status) {
  if (status == kStatusHealthy) return 0;
  if (status == kStatusDegraded) return 1;
  if (status == kStatusUnhealthy) return 2;
  return -1;
}

bool TransitionAllowed(std::string_view from, std::string_view to) {
  // Repeating the current status has to pass, even for "leaving", because callers may set a status
  // that already holds. From "healthy", a drop to "unhealthy" is refused, so it takes two calls:
  // first "degraded", then "unhealthy".
  if (from == to) return true;
  if (from == kStatusHealthy) return to == kStatusDegraded || to == kStatusLeaving;
  if (from == kStatusDegraded || from == kStatusUnhealthy) {
    return to == kStatusHealthy || to == kStatusDegraded || to == kStatusUnhealthy ||
           to == kStatusLeaving;
  }
  // Reached from "leaving" and from any unknown text, the empty status of an unregistered member
  // included.
  return false;
}

// ---- the record ----

std::string EncodeMember(const Member& m) {
  JsonWriter w;
  w.BeginObject();
  w.Member("id", m.id);
  w.Member("name", m.name);
  w.Member("addr", m.addr);
  w.Member("status", m.status);
  // Left out when empty; DecodeMember then leaves the map empty, so the record still reads back
  // the same.
  if (!m.metadata.empty()) w.Key("metadata").StringMap(m.metadata);
  w.Member("started_at", FormatRFC3339Nano(m.started_at));
  w.Member("last_heartbeat", FormatRFC3339Nano(m.last_heartbeat));
  w.Member("lease_id", m.lease_id);
  w.EndObject();
  return w.Take();
}

Result<Member> DecodeMember(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Error("member record is not a JSON object"));
  Member m;
  // An absent or null key succeeds and leaves the field at its default; only a value of another
  // type makes the record malformed.
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return Ok();
    if (!it->is_string()) return Unexpected(Errorf("member record: {} is not a string", key));
    out = it->get<std::string>();
    return Ok();
  };
  // Goes through str first, so a missing, null or empty time leaves the zero Time, while a
  // non-empty text that does not parse fails the whole record.
  auto time = [&](const char* key, Time& out) -> Status {
    std::string s;
    if (auto st = str(key, s); !st) return st;
    if (s.empty()) return Ok();
    auto t = ParseRFC3339(s);
    if (!t) return Unexpected(Errorf("member record: {}: {}", key, t.error()));
    out = *t;
    return Ok();
  };
  for (auto [key, field] : {std::pair{"id", &m.id}, std::pair{"name", &m.name},
                            std::pair{"addr", &m.addr}, std::pair{"status", &m.status}}) {
    if (auto st = str(key, *field); !st) return Unexpected(st.error());
  }
  if (auto it = j->find("metadata"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected(Error("member record: metadata is not an object"));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        return Unexpected(Errorf("member record: metadata {} is not a string", Quote(k)));
      }
      m.metadata[k] = v.get<std::string>();
    }
  }
  if (auto st = time("started_at", m.started_at); !st) return Unexpected(st.error());
  if (auto st = time("last_heartbeat", m.last_heartbeat); !st) return Unexpected(st.error());
  if (auto it = j->find("lease_id"); it != j->end() && !it->is_null()) {
    // A fractional number such as 7.5 is refused here instead of being cut to 7 by the conversion
    // below.
    if (!it->is_number_integer()) {
      return Unexpected(Error("member record: lease_id is not an integer"));
    }
    m.lease_id = it->get<int64_t>();
  }
  return m;
}

// "/qmhub/cluster//" becomes "/qmhub/cluster", and "/" alone becomes the empty text, which puts
// the records under "/members/".
std::string TrimKeyPrefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix);
}

// ---- the manager ----

namespace {

// The observer behind one WatchMembers channel: sends without waiting, and
// never after the channel was closed.
class ChannelForwarder final : public MembershipObserver {
 public:
  ChannelForwarder(std::shared_ptr<Channel<MemberEvent>> ch, logging::Logger log)
      : ch_(std::move(ch)), log_(std::move(log)) {}

  void OnMembershipChange(const MemberEvent& event) override {
    // The lock makes the closed_ test and the send one step against Close. A delivery may have
    // picked up this forwarder just before it was removed from the observers, so a call can still
    // arrive after the channel was closed.
    std::lock_guard g(mu_);
    if (closed_) return;
    // Waiting here would hold up the watch thread, and with it every other observer.
    if (!ch_->TrySend(event)) {
      log_.Warn("cluster membership watch consumer slow; event dropped",
                logging::Str("type", event.type), logging::Str("member", event.member.id));
    }
  }

  // Closes the channel once no delivery is under way.
  void Close() {
    std::lock_guard g(mu_);
    closed_ = true;
    ch_->Close();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Channel<MemberEvent>> ch_;
  logging::Logger log_;
};

}  // namespace

// log_ and members_prefix_ are built from config_, not from the moved-from parameter, so config_
// must stay declared before them.
MembershipManager::MembershipManager(MembershipConfig config)
    : config_(std::move(config)),
      log_(config_.Logger),
      members_prefix_(TrimKeyPrefix(config_.KeyPrefix) + "/members/") {}

// The threads have to be joined before their std::thread members are destroyed, or the process
// terminates. After an earlier Stop this one finds nothing running and returns.
MembershipManager::~MembershipManager() { Stop(Context::Background()); }

Result<std::unique_ptr<MembershipManager>> MembershipManager::New(MembershipConfig c) {
  // Defaults are filled in before the checks, so a zero or negative duration is replaced, not
  // rejected, and the lease rule below compares the values that will really be used.
  if (c.KeyPrefix.empty()) c.KeyPrefix = std::string(kDefaultKeyPrefix);
  if (c.HeartbeatInterval <= Duration::zero()) c.HeartbeatInterval = kDefaultHeartbeatInterval;
  if (c.LeaseTTL <= Duration::zero()) c.LeaseTTL = kDefaultMemberLeaseTTL;
  if (c.Etcd == nullptr)
    return Unexpected(Errorf("{}: Etcd client is required", kErrInvalidConfig));
  if (c.MemberName.empty()) {
    return Unexpected(Errorf("{}: MemberName is required", kErrInvalidConfig));
  }
  if (c.MemberID.empty() && c.MemberIDFile.empty()) {
    return Unexpected(Errorf("{}: MemberID or MemberIDFile is required", kErrInvalidConfig));
  }
  // The defaults just pass: 15 s against 3 x 5 s. Raising only HeartbeatInterval to 10 s fails,
  // since the default lease of 15 s is below 30 s.
  if (c.LeaseTTL < 3 * c.HeartbeatInterval) {
    return Unexpected(Errorf("{}: LeaseTTL ({}) must be >= 3x HeartbeatInterval ({})",
                             kErrInvalidConfig, FormatDuration(c.LeaseTTL),
                             FormatDuration(c.HeartbeatInterval)));
  }
  return std::unique_ptr<MembershipManager>(new MembershipManager(std::move(c)));
}

// A configured id wins and the file is not touched. Otherwise the trimmed file content is the id,
// and a missing or blank file leads to a new one.
Result<std::string> MembershipManager::resolveID() {
  if (!config_.MemberID.empty()) return config_.MemberID;
  const std::string& path = config_.MemberIDFile;
  auto content = ReadFile(path);
  if (content) {
    std::string id(TrimSpace(*content));
    if (!id.empty()) return id;
  } else if (!IsNotExist(content.error())) {
    return Unexpected(Wrap(content.error(), "read member id file"));
  }
  std::string id = NewUUIDv7();
  if (id.empty()) return Unexpected(Error("generate member id: no random source"));
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, and then there is no directory to create.
  if (!dir.empty()) {
    if (auto st = MakeDirs(dir, 0750); !st) {
      return Unexpected(Wrap(st.error(), "create member id dir"));
    }
  }
  // Saved before it is used: an id that could not be kept would differ at the next start. The line
  // feed is trimmed away again on reading.
  if (auto st = WriteFile(path, id + "\n", 0600); !st) {
    return Unexpected(Wrap(st.error(), "persist member id"));
  }
  return id;
}

// The lease comes from self_, so whoever changes the lease must set self_.lease_id first. revision
// is filled in only when the put succeeded.
Status MembershipManager::writeSelfLocked(const Context& ctx, int64_t* revision) {
  auto put = config_.Etcd->Put(ctx, memberKey(self_.id), EncodeMember(self_),
                               OpOptions{.lease = self_.lease_id});
  if (!put) return Unexpected(put.error());
  if (revision) *revision = put->revision;
  return Ok();
}

// Holds mu_ to the end, so neither new thread can act on a half-made registration through the
// state it guards. The id is settled before the lease is granted, so an id failure leaves etcd
// untouched.
Status MembershipManager::Register(const Context& ctx) {
  std::lock_guard g(mu_);
  if (auto st = lifecycle_.CheckStart(); !st) return st;
  auto id = resolveID();
  if (!id) return Unexpected(id.error());
  auto lease = config_.Etcd->GrantLease(ctx, config_.LeaseTTL);
  if (!lease) return Unexpected(Wrap(lease.error(), "grant member lease"));
  if (auto st = config_.Etcd->KeepAlive(*lease); !st) {
    return Unexpected(Wrap(st.error(), "keepalive member lease"));
  }
  Time now = Time::Now();
  // Positional, so the values must follow the field order of Member; swapping two of the strings
  // would still compile. Both times take the same clock reading.
  self_ = Member{*id,
                 config_.MemberName,
                 config_.Addr,
                 std::string(kStatusHealthy),
                 config_.Metadata,
                 now,
                 now,
                 *lease};
  // Carries the revision of the first write to the watch. If that write got revision 120, the
  // watch starts at 121, so this member's own first record is not reported as "joined", and
  // members already present must be read with LoadMembers.
  int64_t revision = 0;
  if (auto st = writeSelfLocked(ctx, &revision); !st) {
    // Puts back the empty record that Self gives before registration.
    self_ = Member{};
    return Unexpected(Wrap(st.error(), "write member record"));
  }
  // Derived from the background context, not from ctx, so the threads outlive the call that
  // registered the member.
  auto [worker, cancel] = WithCancel(Context::Background());
  worker_ = worker;
  cancel_worker_ = cancel;
  // Set before mu_ is released, because heartbeatLoop leaves for good when it finds the lifecycle
  // not running.
  lifecycle_.MarkStarted();
  heartbeat_ = std::thread([this, worker] { heartbeatLoop(worker); });
  // The watch starts right after this member's own first write, so no
  // change between that write and the task's start is missed.
  watch_ = std::thread([this, worker, revision] { watchLoop(worker, revision + 1); });
  log_.Info("cluster member registered", logging::Str("id", self_.id),
            logging::Str("name", self_.name));
  return Ok();
}

// The wait is both the pause and the stop signal. It comes first because Register has just written
// the record.
void MembershipManager::heartbeatLoop(Context worker) {
  const Duration interval = config_.HeartbeatInterval;
  while (!worker.WaitFor(interval)) {
    std::lock_guard g(mu_);
    // Stop marks the end while holding mu_, so a heartbeat that was queued behind it leaves here
    // instead of writing the record once more.
    if (!lifecycle_.Running()) return;
    self_.last_heartbeat = Time::Now();
    // Each write is bounded by one interval, so SetStatus and Stop never
    // wait longer than that behind an etcd that does not answer.
    auto [wctx, cancel] = WithTimeout(worker, interval);
    Status st = writeSelfLocked(wctx);
    // Only a lost lease is repaired here; after any other error the next interval simply tries
    // again. The grant and the second write share wctx, so rejoining gets what is left of one
    // interval, not an interval of its own.
    if (!st && Is(st.error(), kErrEtcdLeaseNotFound) && !worker.Done()) {
      // The lease lapsed while etcd was out of reach: join again under a
      // new one rather than stay out of the roster.
      auto lease = config_.Etcd->GrantLease(wctx, config_.LeaseTTL);
      if (lease) {
        Status kept = config_.Etcd->KeepAlive(*lease);
        if (kept) {
          int64_t old = self_.lease_id;
          // Must be set before the write, which attaches this lease, and it is the one Stop
          // revokes. It is kept if the write fails, so the next heartbeat tries again under it. As
          // the old key is gone, watchers see "left" and then "joined".
          self_.lease_id = *lease;
          st = writeSelfLocked(wctx);
          if (st) {
            log_.Warn("cluster member lease lapsed; record written again under a new lease",
                      logging::Str("id", self_.id), logging::Int("old_lease_id", old),
                      logging::Int("lease_id", *lease));
          }
        } else {
          st = Unexpected(kept.error());
        }
      } else {
        st = Unexpected(lease.error());
      }
    }
    cancel();
    // Errors caused by the shutdown itself are not worth a warning.
    if (!st && !worker.Done()) {
      log_.Warn("cluster heartbeat write failed", logging::Err(st.error()));
    }
  }
}

// prev_kv is requested because a delete event carries no value of its own; without it there would
// be no record to put into a "left" event. Undecodable records are passed over so that one of them
// cannot end the watch.
void MembershipManager::watchLoop(Context worker, int64_t from_revision) {
  auto w =
      config_.Etcd->Watch(worker, members_prefix_,
                          OpOptions{.prefix = true, .prev_kv = true, .revision = from_revision});
  if (!w) {
    log_.Warn("cluster membership watch unavailable", logging::Err(w.error()));
    return;
  }
  for (;;) {
    auto resp = (*w)->Next();
    if (!resp || resp->canceled) return;
    for (const auto& ev : resp->events) {
      MemberEvent out;
      if (ev.type == WatchEvent::Type::kDelete) {
        if (!ev.prev_kv) continue;
        auto m = DecodeMember(ev.prev_kv->value);
        if (!m) continue;
        out = MemberEvent{std::string(kMemberLeft), std::move(*m)};
      } else {
        auto m = DecodeMember(ev.kv.value);
        if (!m) continue;
        // A key created at revision 50 has both numbers at 50 and counts as "joined"; its
        // heartbeat at 57 has 50 and 57 and counts as "updated". Observers therefore get an
        // "updated" for every heartbeat.
        bool first = ev.kv.create_revision == ev.kv.mod_revision;
        out = MemberEvent{std::string(first ? kMemberJoined : kMemberUpdated), std::move(*m)};
      }
      deliver(out);
    }
  }
}

// Runs on the watch thread, so a slow observer delays all later events. An observer must not call
// Stop from here, as Stop joins this very thread.
void MembershipManager::deliver(const MemberEvent& event) {
  for (const auto& obs : observers_.Snapshot()) {
    if (obs) obs->OnMembershipChange(event);
  }
}

// The order matters: announce, mark stopped, release the lock, end the threads, revoke the lease.
// ctx bounds the two etcd calls but not the joins.
void MembershipManager::Stop(const Context& ctx) {
  std::unique_lock g(mu_);
  if (!lifecycle_.Running()) {
    lifecycle_.MarkStopped();
    return;
  }
  if (TransitionAllowed(self_.status, kStatusLeaving)) self_.status = std::string(kStatusLeaving);
  if (auto st = writeSelfLocked(ctx); !st) {
    log_.Warn("cluster leaving announcement failed", logging::Err(st.error()));
  }
  lifecycle_.MarkStopped();
  int64_t lease = self_.lease_id;
  std::string id = self_.id;
  // heartbeatLoop takes mu_, so joining it with the lock held could wait forever. That is why
  // lease and id are copied first.
  g.unlock();

  // Ends the heartbeat wait and the watch, and through OnDone wakes every WatchMembers thread.
  cancel_worker_();
  if (heartbeat_.joinable()) heartbeat_.join();
  if (watch_.joinable()) watch_.join();
  std::vector<std::thread> watchers;
  {
    std::lock_guard wg(watchers_mu_);
    watchers.swap(watchers_);
  }
  for (auto& t : watchers) t.join();

  // By now the watch thread has ended, so this server's observers do not get a "left" for its own
  // record; other servers do.
  if (auto st = config_.Etcd->RevokeLease(ctx, lease); !st) {
    log_.Warn("cluster member lease revoke failed", logging::Err(st.error()));
  }
  log_.Info("cluster member deregistered", logging::Str("id", id));
}

Member MembershipManager::Self() const {
  std::lock_guard g(mu_);
  return self_;
}

// mu_ is held across the etcd write, so ctx also decides how long the heartbeat and Self may have
// to wait.
Status MembershipManager::SetStatus(const Context& ctx, std::string_view status) {
  std::lock_guard g(mu_);
  if (!lifecycle_.Running()) return Unexpected(kErrNotRegistered);
  if (!TransitionAllowed(self_.status, status)) {
    return Unexpected(Errorf("{}: {} → {}", kErrInvalidTransition, self_.status, status));
  }
  // The status changes only once etcd has it: a failed write leaves this
  // member's status as the health monitor last saw it succeed, so the next
  // heartbeat rewrites that status, not the refused step (which the monitor
  // would never take back).
  std::string previous = std::exchange(self_.status, std::string(status));
  Status st = writeSelfLocked(ctx);
  // Put back before mu_ is released, so nobody else sees the status that was not written.
  if (!st) self_.status = std::move(previous);
  return st;
}

Result<std::vector<Member>> MembershipManager::LoadMembers(const Context& ctx) {
  if (!lifecycle_.Running()) return Unexpected(kErrNotRegistered);
  auto got = config_.Etcd->Get(ctx, members_prefix_, OpOptions{.prefix = true});
  if (!got) return Unexpected(got.error());
  std::vector<Member> out;
  for (const auto& kv : got->kvs) {
    auto m = DecodeMember(kv.value);
    // One unreadable record costs only itself, so the list can be shorter than the number of keys.
    if (!m) {
      log_.Warn("skipping malformed member record", logging::Str("key", kv.key),
                logging::Err(m.error()));
      continue;
    }
    out.push_back(std::move(*m));
  }
  std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
  return out;
}

Result<Member> MembershipManager::GetMember(const Context& ctx, std::string_view id) {
  if (!lifecycle_.Running()) return Unexpected(kErrNotRegistered);
  auto got = config_.Etcd->Get(ctx, memberKey(id));
  if (!got) return Unexpected(got.error());
  // Kept apart from a failed read, so callers can tell an absent member from an etcd error. A
  // member whose lease lapsed looks the same as one that never existed. Unlike in LoadMembers, a
  // malformed record is an error here.
  if (got->kvs.empty()) return Unexpected(kErrMemberNotFound);
  auto m = DecodeMember(got->kvs[0].value);
  if (!m) return Unexpected(Errorf("decode member {}: {}", Quote(id), m.error()));
  return *m;
}

Result<std::shared_ptr<Channel<MemberEvent>>> MembershipManager::WatchMembers(const Context& ctx) {
  Context worker;
  {
    std::lock_guard g(mu_);
    if (!lifecycle_.Running()) return Unexpected(kErrNotRegistered);
    worker = worker_;
  }
  auto ch = std::make_shared<Channel<MemberEvent>>(kWatchMembersBuffer);
  auto fwd = std::make_shared<ChannelForwarder>(ch, log_);
  std::shared_ptr<MembershipObserver> obs = fwd;
  // Added before the channel is returned, so events that arrive before the caller's first read
  // wait in the buffer.
  observers_.Add(obs);
  std::lock_guard wg(watchers_mu_);
  watchers_.emplace_back([this, ctx, worker, fwd, obs] {
    // done ends when either the caller's ctx or the manager's worker does, so one wait covers
    // both.
    auto [done, cancel] = WithCancel(ctx);
    {
      auto on_stop = worker.OnDone(cancel);
      done.Wait();
    }
    // Removal first stops new deliveries; Close then waits for one under way before closing the
    // channel.
    observers_.RemoveFirst(obs);
    fwd->Close();
  });
  return ch;
}

void MembershipManager::AddObserver(std::shared_ptr<MembershipObserver> observer) {
  if (observer) observers_.Add(std::move(observer));
}

void MembershipManager::RemoveObserver(const std::shared_ptr<MembershipObserver>& observer) {
  observers_.RemoveFirst(observer);
}

}  // namespace qmhub::cluster
