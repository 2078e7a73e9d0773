/*
 * Runs managers that start a real nats-server as a child process on a loopback port, and checks
 * what their callers can rely on from start to shutdown. Fixture tests get a manager that is
 * already started, with its own store directory and captured log; the free-standing tests build
 * their own configuration where the start differs, fails, or is followed by the broker being
 * killed, stopped or robbed of a stream. Results are looked at from several sides: the returned
 * status, the captured log, a separate raw client, and the list of broker child processes.
 * Handlers run apart from the test body, so what they record is guarded by a mutex and awaited
 * with a time limit. A manager goes through New, Start, use and Shutdown; Shutdown may be
 * repeated, but Start is refused after it.
 */
#include "nats/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "kit/files.h"
#include "kit/ids.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "nats/embedded.h"
#include "nats/jetstream_publish.h"
#include "nats/nkey.h"
#include "kit/service_testing.h"

namespace qmhub::nats {
namespace {

using qmhub::testing::Eventually;
using qmhub::testing::ProcessRunning;
using qmhub::testing::FreePort;
using Captured = qmhub::testing::CapturedLog;
using qmhub::testing::TempDir;
using qmhub::testing::WaitGone;

// The nats-server processes whose parent is ppid.
std::vector<pid_t> brokerChildrenOf(pid_t ppid) {
  // Filtering by parent keeps brokers started by other processes on the machine out of the counts
  // below.
  return qmhub::testing::RunningChildrenNamed(ppid, "nats-server");
}

// Only mode, port and store directory differ from the defaults, so expectations elsewhere such as
// the prefix "qmhub.default", the stream name "QMHUB_COMMANDS_default" and the 10 GiB limits rest
// on the default configuration.
config::NATSConfig embeddedConfig(int port, const std::string& store_dir) {
  config::NATSConfig c = config::defaultConfig().NATS;
  c.Mode = "embedded";
  c.Embedded.Port = port;
  c.JetStream.StoreDir = store_dir;
  return c;
}

// A connection of the test's own, as an agent would have.
struct RawClient {
  // Stays null when the connection fails; destroying a null connection does nothing, so the
  // destructor needs no check.
  natsConnection* nc = nullptr;
  natsStatus status = NATS_OK;
  explicit RawClient(const std::string& url, const char* token = nullptr) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url.c_str());
    // With no reconnect attempts, a client whose broker goes away closes instead of trying again
    // in the background.
    natsOptions_SetMaxReconnect(o, 0);
    natsOptions_SetTimeout(o, 10000);  // a loaded machine answers slowly
    if (token != nullptr) natsOptions_SetToken(o, token);
    // The outcome is stored and not asserted, because the authentication tests expect some
    // connections to be refused.
    status = natsConnection_Connect(&nc, o);
    // The connection works on its own copy of the options, so they can be released here whether or
    // not it succeeded.
    natsOptions_Destroy(o);
  }
  ~RawClient() { natsConnection_Destroy(nc); }
};

// Collects what a handler receives.
struct Inbox {
  // Guards got, which the handler fills while the test body waits or reads; tests take it before
  // looking at got directly.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, envelope::Envelope>> got;

  // The returned handler holds a pointer to this Inbox, so the Inbox has to outlive the last
  // delivery made through it.
  MessageHandler Handler() {
    return [this](const Context& ctx, std::string_view subject, const envelope::Envelope& env) {
      EXPECT_FALSE(ctx.Deadline().has_value());
      std::lock_guard lk(mu);
      // The subject arrives as a view, so it is copied into a string that stays valid after the
      // call.
      got.emplace_back(std::string(subject), env);
      cv.notify_all();
      return Ok();
    };
  }
  // Waits for at least n messages and returns false after 30 seconds. It can return with more than
  // n present, so a test that wants an exact count checks the size afterwards.
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.size() >= n; });
  }
};

// Gives a test its own broker, port and store, so streams and remembered message ids do not carry
// over from one test to the next.
class EmbeddedManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    auto m = Manager::New(cap_.log, embeddedConfig(port_, store_.path() + "/js"));
    ASSERT_TRUE(m) << m.error().message();
    m_ = std::move(*m);
    auto st = m_->Start(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    // The pointer is null when New failed in SetUp or when a test reset it. A test that has
    // already shut the manager down can leave it here, since a repeated Shutdown succeeds.
    if (m_) {
      EXPECT_TRUE(m_->Shutdown(Context::Background()));
    }
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // The prefix is taken from the manager because publishing refuses an envelope with another one.
  // The id is given by the caller so that tests can repeat it on purpose and recognise it on
  // arrival.
  envelope::Envelope env(std::string id, std::string payload = R"({"k":1})") {
    return envelope::New(std::move(payload), m_->Subjects().Prefix(),
                         envelope::WithMessageID(std::move(id)));
  }

  // Members are destroyed in reverse order: the manager goes first, while the log it writes to and
  // the directory its broker uses still exist.
  TempDir store_;
  Captured cap_;
  int port_ = 0;
  std::unique_ptr<Manager> m_;
};

TEST_F(EmbeddedManagerTest, UnsubscribeAfterShutdownSucceeds) {
  // Whoever stops after the connection has closed (a router stopped after the
  // transport, say) finds its interest already gone, not a failure.
  auto sub = m_->Subscribe(m_->Subjects().AgentResponsePattern(), Inbox().Handler());
  ASSERT_TRUE(sub) << sub.error().message();
  ASSERT_TRUE(m_->Shutdown(Context::Background()));
  auto st = (*sub)->Unsubscribe();
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(EmbeddedManagerTest, StartLogsDetailAndStoreDirMode) {
  auto lines = cap_.Records("nats embedded server started");
  // SetUp has already started the manager, so its one start record is in the log before the test
  // body begins.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["host"], "127.0.0.1");
  EXPECT_EQ(lines[0]["port"], port_);
  EXPECT_EQ(lines[0]["jetstream"], true);
  // The default storage limit (10 GiB) cannot hold two default streams of
  // 10 GiB each; the broker gets enough to take both, without a word about
  // a limit nobody wrote.
  EXPECT_EQ(cap_.Records("nats embedded jetstream storage raised to hold the streams").size(), 0u);
  EXPECT_EQ(m_->Detail(), "connected (embedded, " + url() + ")");
  EXPECT_TRUE(m_->Connected());
  EXPECT_EQ(m_->ClientURL(), url());
  EXPECT_TRUE(m_->EndpointSnapshots().empty());

  struct stat sb {};
  ASSERT_EQ(::stat((store_.path() + "/js").c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(sb.st_mode & 0777, 0750u);

  // A second Start does nothing; Start after Shutdown is refused.
  EXPECT_TRUE(m_->Start(Context::Background()));
  // The count staying at one shows that the repeated Start did not launch another broker.
  EXPECT_EQ(cap_.Records("nats embedded server started").size(), 1u);
  ASSERT_TRUE(m_->Shutdown(Context::Background()));
  EXPECT_TRUE(m_->Shutdown(Context::Background()));
  EXPECT_EQ(m_->Start(Context::Background()).error().message(), "nats: manager already shut down");
  EXPECT_EQ(m_->Detail(), "nats: shut down");
  EXPECT_EQ(
      m_->PublishEnvelope(Context::Background(), "qmhub.default.x", env("m1")).error().message(),
      "nats: shut down");
  EXPECT_EQ(m_->Subscribe("qmhub.default.x", Inbox().Handler()).error().message(),
            "nats: shut down");
  // There is no polling here: after a Shutdown that succeeded, the broker process must already be
  // gone.
  EXPECT_TRUE(brokerChildrenOf(::getpid()).empty());
}

TEST_F(EmbeddedManagerTest, PatternSubscriptionGetsConcreteSubjectAndSkipsNonEnvelopes) {
  Inbox inbox;
  // The subscription uses the pattern "qmhub.default.agent.*.response", while the handler must be
  // told the subject the message was really sent to, here with "a1" in place of the star.
  auto sub = m_->Subscribe(m_->Subjects().AgentResponsePattern(), inbox.Handler());
  ASSERT_TRUE(sub) << sub.error().message();

  // Something that is no envelope arrives first, from another client.
  RawClient agent(url());
  ASSERT_EQ(agent.status, NATS_OK);
  const std::string bad_subject = m_->Subjects().AgentResponse("a0");
  ASSERT_EQ(natsConnection_PublishString(agent.nc, bad_subject.c_str(), "not json"), NATS_OK);
  // The bad message and the good one travel on different connections, which have no order between
  // them. Flush waits for the broker's answer, so the bad message has reached the broker before
  // the good one is published.
  ASSERT_EQ(natsConnection_Flush(agent.nc), NATS_OK);

  const std::string subject = m_->Subjects().AgentResponse("a1");
  ASSERT_TRUE(m_->PublishEnvelope(Context::Background(), subject, env("m1")));
  ASSERT_TRUE(inbox.WaitFor(1));
  {
    std::lock_guard lk(inbox.mu);
    ASSERT_EQ(inbox.got.size(), 1u) << "the non-envelope must not be delivered";
    EXPECT_EQ(inbox.got[0].first, "qmhub.default.agent.a1.response");
    EXPECT_EQ(inbox.got[0].second.MessageID, "m1");
    EXPECT_EQ(inbox.got[0].second.Payload, R"({"k":1})");
  }
  // Deliveries are in order, so the bad message was handled first.
  auto warns = cap_.Records("nats: subscriber decode failed");
  // Needs no waiting, because the good message has been received and the bad one was dealt with
  // before it.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["subject"], bad_subject);
  EXPECT_TRUE(warns[0].contains("err"));

  ASSERT_TRUE((*sub)->Unsubscribe());
  // Removing a subscription that is already removed counts as success, so cleanup code may call it
  // twice.
  EXPECT_TRUE((*sub)->Unsubscribe());
}

TEST_F(EmbeddedManagerTest, HandlerErrorIsLogged) {
  auto sub = m_->Subscribe(m_->Subjects().AgentHeartbeat(),
                           [](const Context&, std::string_view, const envelope::Envelope&) {
                             return Status(Unexpected(Error("no such agent")));
                           });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(
      m_->PublishEnvelope(Context::Background(), m_->Subjects().AgentHeartbeat(), env("hb1")));
  // The publish returns without waiting for the handler, so the log record may come later and has
  // to be polled for.
  ASSERT_TRUE(Eventually([&] { return !cap_.Records("nats: subscriber handler failed").empty(); }));
  auto rec = cap_.Records("nats: subscriber handler failed")[0];
  EXPECT_EQ(rec["subject"], "qmhub.default.agent.heartbeat");
  EXPECT_EQ(rec["err"], "no such agent");
}

TEST_F(EmbeddedManagerTest, PublishRulesAndDeduplication) {
  const Context ctx = Context::Background();
  const std::string cmd = m_->Subjects().AgentCommand("a1");
  Inbox inbox;
  auto sub = m_->Subscribe(cmd, inbox.Handler());
  ASSERT_TRUE(sub);

  auto bare = env("m0");
  // The prefix an envelope must carry is the full "qmhub.default"; the cluster name alone is
  // refused, and the message quotes both values.
  bare.ClusterPrefix = "default";
  EXPECT_EQ(
      m_->PublishEnvelope(ctx, cmd, bare).error().message(),
      R"(nats: envelope cluster_prefix "default" does not match manager prefix "qmhub.default")");
  EXPECT_EQ(
      m_->PublishEnvelope(ctx, m_->Subjects().AgentResponsePattern(), env("m0")).error().message(),
      R"(nats: subject "qmhub.default.agent.*.response" contains wildcard ('*' or '>'); illegal in publish)");

  // The first publish of "m1" on this subject is accepted and remembered. The second is turned
  // away with an error that callers can recognise by kind through Is, not only by its text.
  ASSERT_TRUE(m_->PublishEnvelope(ctx, cmd, env("m1")));
  auto dup = m_->PublishEnvelope(ctx, cmd, env("m1"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), envelope::kErrDuplicateMessage));
  EXPECT_EQ(dup.error().message(), "envelope: duplicate message");
  // The same id on another subject is a different message.
  EXPECT_TRUE(m_->PublishEnvelope(ctx, m_->Subjects().AgentCommand("a2"), env("m1")));

  // A publish that failed records nothing: its retry goes through.
  auto broken = env("m2", "{not json");
  ASSERT_FALSE(m_->PublishEnvelope(ctx, cmd, broken));
  ASSERT_TRUE(m_->PublishEnvelope(ctx, cmd, env("m2")));

  // Five publishes are tried from here up, and two should arrive: "m1" once and "m2" once. The
  // copy of "m1" sent to agent "a2" has a subject this inbox does not listen to.
  ASSERT_TRUE(inbox.WaitFor(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let a stray duplicate show
  std::lock_guard lk(inbox.mu);
  ASSERT_EQ(inbox.got.size(), 2u);
  EXPECT_EQ(inbox.got[0].second.MessageID, "m1");
  EXPECT_EQ(inbox.got[1].second.MessageID, "m2");
}

TEST_F(EmbeddedManagerTest, ShutdownWithEndedContextReportsItAndBrokerStillGoes) {
  // The process id has to be noted now; it is what the test follows after the manager has let go
  // of the broker.
  auto brokers = brokerChildrenOf(::getpid());
  ASSERT_EQ(brokers.size(), 1u);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = m_->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nats: embedded shutdown: context canceled");
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
  // Although Shutdown returned an error, the manager counts as shut down and does not return to
  // service.
  EXPECT_EQ(m_->Health(Context::Background()).error().message(), "nats: shut down");
  // With a context that had already ended, Shutdown may return before the process has exited, so
  // its end is waited for here.
  EXPECT_TRUE(WaitGone(brokers[0]));
  // Dropping the manager makes TearDown skip its own Shutdown, which expects success.
  m_.reset();
}

TEST_F(EmbeddedManagerTest, SubscribeArguments) {
  EXPECT_EQ(m_->Subscribe("qmhub.default.x", nullptr).error().message(),
            "nats: Subscribe: handler must not be nil");
  EXPECT_EQ(m_->Subscribe("", Inbox().Handler()).error().message(),
            "nats: Subscribe: subject must not be empty");
  // The raw form reports the same texts as the decoded one, including the name "Subscribe".
  EXPECT_EQ(m_->SubscribeRaw("qmhub.default.x", nullptr).error().message(),
            "nats: Subscribe: handler must not be nil");
  EXPECT_EQ(m_->SubscribeRaw("", [](std::string_view, std::string_view) {}).error().message(),
            "nats: Subscribe: subject must not be empty");
}

// Raw delivery hands over every message's bytes as sent, envelope or not,
// in order, with the concrete subject, and logs nothing of its own.
TEST_F(EmbeddedManagerTest, RawSubscriptionGetsTheBytesAsSent) {
  // Guards got, which is filled by the handler and read by the polling below.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  auto sub = m_->SubscribeRaw(m_->Subjects().AgentResponsePattern(),
                              [&](std::string_view subject, std::string_view data) {
                                std::lock_guard lk(mu);
                                // Both views are copied into strings, so the later comparison does
                                // not depend on how long the delivered bytes live.
                                got.emplace_back(subject, data);
                              });
  ASSERT_TRUE(sub) << sub.error().message();
  RawClient agent(url());
  ASSERT_EQ(agent.status, NATS_OK);
  const std::string s1 = m_->Subjects().AgentResponse("a1");
  // The odd spacing would be lost if the message were decoded and encoded again, so an exact match
  // proves that the bytes were passed on untouched.
  const std::string spaced = R"( { "message_id" : "m1" } )";
  ASSERT_EQ(natsConnection_PublishString(agent.nc, s1.c_str(), "not json"), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(agent.nc, s1.c_str(), spaced.c_str()), NATS_OK);
  // A message without a body is still a message and must arrive as an empty string, not be
  // skipped.
  ASSERT_EQ(natsConnection_Publish(agent.nc, s1.c_str(), nullptr, 0), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(agent.nc), NATS_OK);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 3;
  }));
  const std::vector<std::pair<std::string, std::string>> want = {
      {s1, "not json"}, {s1, spaced}, {s1, ""}};
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, want);
  }
  // Two of the three messages are not valid envelopes, yet raw delivery does not try to decode
  // them and so has nothing to warn about.
  EXPECT_TRUE(cap_.Records("nats: subscriber decode failed").empty());
  ASSERT_TRUE((*sub)->Unsubscribe());
}

// Unsubscribe returns only once a handler call under way has returned, so
// the holder may free what the handler uses; a handler that removes its
// own subscription does not wait for itself.
TEST_F(EmbeddedManagerTest, UnsubscribeWaitsForTheHandlerCallUnderWay) {
  const std::string subject = m_->Subjects().AgentResponse("a1");
  struct Case {
    const char* name;
    bool from_handler;
  };
  for (const Case c : {Case{"from another thread", false}, Case{"from the handler", true}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, finished = false;
    // Starts out as an error, so the check at the end fails if the handler never got as far as
    // removing its subscription.
    Status inner = Unexpected(Error("not called"));
    // Gives the handler access to its own subscription, which exists only once SubscribeRaw has
    // returned; until then this is null.
    std::shared_ptr<Subscription> own;
    auto sub = m_->SubscribeRaw(subject, [&](std::string_view, std::string_view) {
      {
        std::lock_guard lk(mu);
        entered = true;
      }
      cv.notify_all();
      if (c.from_handler) {
        std::shared_ptr<Subscription> self;
        {
          std::unique_lock lk(mu);
          // The message could arrive before the test body has stored the subscription, so the
          // handler waits for it instead of using a null pointer.
          cv.wait(lk, [&] { return own != nullptr; });
          // Takes its own share of the subscription and leaves the locked block, so Unsubscribe
          // runs without the mutex held.
          self = own;
        }
        inner = self->Unsubscribe();
      } else {
        // Keeps the handler busy long enough for the test body to call Unsubscribe while this call
        // is still under way. If Unsubscribe did not wait, finished would still be false when it
        // returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::lock_guard lk(mu);
      finished = true;
    });
    ASSERT_TRUE(sub) << sub.error().message();
    {
      std::lock_guard lk(mu);
      own = std::move(*sub);
    }
    // Wakes a handler that is already waiting for own to be set.
    cv.notify_all();
    RawClient agent(url());
    ASSERT_EQ(agent.status, NATS_OK);
    ASSERT_EQ(natsConnection_PublishString(agent.nc, subject.c_str(), "x"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(agent.nc), NATS_OK);
    {
      std::unique_lock lk(mu);
      // Waits for entered and not for finished: the case needs a handler call that has begun but
      // not ended.
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
    }
    if (c.from_handler) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lk(mu);
        return finished;
      }));
      // Reading inner without the lock is sound here: the handler wrote it before setting finished
      // under the mutex, and finished has been seen under that same mutex.
      EXPECT_TRUE(inner) << inner.error().message();
    } else {
      // Called without holding mu, because the handler needs mu to set finished. Holding it here
      // would leave the two waiting for each other.
      ASSERT_TRUE(own->Unsubscribe());
      std::lock_guard lk(mu);
      EXPECT_TRUE(finished) << "Unsubscribe returned while the handler ran";
    }
    EXPECT_TRUE(own->Unsubscribe());
  }
}

// A subscriber with decoded delivery only: raw delivery hands on each
// decoded envelope encoded again, and what does not decode never arrives.
class DecodedOnly final : public Subscriber {
 public:
  explicit DecodedOnly(Manager& m) : m_(m) {}
  // Only the decoded form is overridden, so a SubscribeRaw call on this type runs the one
  // inherited from Subscriber, which is what the test below exercises.
  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject,
                                                  MessageHandler handler) override {
    return m_.Subscribe(subject, std::move(handler));
  }

 private:
  // A plain reference: the manager is not owned and must outlive this object.
  Manager& m_;
};

TEST_F(EmbeddedManagerTest, RawDeliveryOverADecodedOnlySubscriber) {
  DecodedOnly decoded(*m_);
  EXPECT_EQ(decoded.SubscribeRaw("qmhub.default.x", nullptr).error().message(),
            "nats: Subscribe: handler must not be nil");
  std::mutex mu;
  std::vector<std::string> got;
  auto sub = decoded.SubscribeRaw(m_->Subjects().AgentHeartbeat(),
                                  [&](std::string_view, std::string_view data) {
                                    std::lock_guard lk(mu);
                                    got.emplace_back(data);
                                  });
  ASSERT_TRUE(sub) << sub.error().message();
  RawClient agent(url());
  ASSERT_EQ(agent.status, NATS_OK);
  const std::string subject = m_->Subjects().AgentHeartbeat();
  // Sent and flushed before the envelope, so if undecodable messages were passed on, this one
  // would be first in got.
  ASSERT_EQ(natsConnection_PublishString(agent.nc, subject.c_str(), "not json"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(agent.nc), NATS_OK);
  // The payload is written with spaces on purpose. Raw delivery on this path goes through decoding
  // and encoding, so it comes back as {"k":1}, unlike the byte-for-byte delivery of the manager's
  // own SubscribeRaw.
  const auto sent = env("m1", R"({ "k" : 1 })");
  ASSERT_TRUE(m_->PublishEnvelope(Context::Background(), subject, sent));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !got.empty();
  }));
  std::lock_guard lk(mu);
  // Exactly one message: the envelope arrived, and the text sent ahead of it did not.
  ASSERT_EQ(got.size(), 1u);
  auto back = envelope::Unmarshal(got[0]);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->MessageID, "m1");
  EXPECT_EQ(back->Payload, R"({"k":1})");
}

// Holds copies of the settings the tests compare, so they stay usable after the library's stream
// information has been freed.
struct StreamView {
  std::string name, description;
  std::vector<std::string> subjects;
  jsRetentionPolicy retention;
  jsStorageType storage;
  jsDiscardPolicy discard;
  int64_t max_age, max_bytes, max_msgs, replicas;
};

// Asks the broker for a stream's settings. A failure is recorded with EXPECT, since ASSERT cannot
// be used in a function that returns a value; the caller then gets an empty view, and its own
// comparisons fail too.
StreamView readStream(jsCtx* js, const std::string& name) {
  jsStreamInfo* si = nullptr;
  jsErrCode code;
  natsStatus s = js_GetStreamInfo(&si, js, name.c_str(), nullptr, &code);
  EXPECT_EQ(s, NATS_OK) << name << ": " << natsStatus_GetText(s);
  StreamView v{};
  if (s != NATS_OK) return v;
  const jsStreamConfig* c = si->Config;
  v.name = c->Name;
  // The library gives a null pointer for a missing description, which must not be used to build a
  // string.
  v.description = c->Description != nullptr ? c->Description : "";
  for (int i = 0; i < c->SubjectsLen; ++i) v.subjects.emplace_back(c->Subjects[i]);
  v.retention = c->Retention;
  v.storage = c->Storage;
  v.discard = c->Discard;
  v.max_age = c->MaxAge;
  v.max_bytes = c->MaxBytes;
  v.max_msgs = c->MaxMsgs;
  v.replicas = c->Replicas;
  // Everything needed has been copied by now; the caller of js_GetStreamInfo owns the result and
  // has to free it.
  jsStreamInfo_Destroy(si);
  return v;
}

// The broker reserves each stream's byte limit against its storage limit:
// one too small for both streams is raised, so that every start works, and
// the log says so only when the limit was the user's own.
TEST(EmbeddedStreamsTest, AStorageLimitTooSmallForTheStreamsIsRaisedAndAWrittenOneIsNamed) {
  struct Case {
    const char* name;
    bool written;
    int64_t max_storage, stream_max_bytes;
    int64_t warned_required;  // 0: no warning
  };
  constexpr int64_t kGiB = int64_t{1} << 30;
  // The need is twice the stream limit, as there are two streams. Two streams of 8 GiB need 16
  // GiB, more than the 10 GiB limit, but nobody wrote that limit, so it is raised silently. A
  // written 16 MiB against two streams of 64 MiB is raised with a warning that 128 MiB are
  // required. A written 256 MiB already covers those 128 MiB and is left alone.
  const Case cases[] = {
      {"defaults", false, 10 * kGiB, 10 * kGiB, 0},
      {"default limit, larger streams", false, 10 * kGiB, 8 * kGiB, 0},
      {"written default value", true, 10 * kGiB, 10 * kGiB, 20 * kGiB},
      {"written and too small", true, 16 << 20, 64 << 20, 128 << 20},
      {"written and large enough", true, 256 << 20, 64 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store;
    Captured cap;
    const int port = FreePort();
    auto cfg = embeddedConfig(port, store.path() + "/js");
    // Tells a limit the user wrote from one filled in by default. The first and third cases have
    // equal numbers and differ only in this flag, so it alone decides whether there is a warning.
    cfg.JetStream.MaxStorageWritten = c.written;
    cfg.JetStream.MaxStorage = c.max_storage;
    cfg.JetStream.StreamMaxBytes = c.stream_max_bytes;
    auto m = Manager::New(cap.log, cfg);
    ASSERT_TRUE(m) << m.error().message();
    auto st = (*m)->Start(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
    {
      // Both streams were taken with their full byte limit.
      RawClient raw("nats://127.0.0.1:" + std::to_string(port));
      ASSERT_EQ(raw.status, NATS_OK);
      jsCtx* js = nullptr;
      ASSERT_EQ(natsConnection_JetStream(&js, raw.nc, nullptr), NATS_OK);
      // Checks that the streams were not shrunk to fit: it is the storage limit that gives way,
      // not the limit of a stream.
      EXPECT_EQ(readStream(js, "QMHUB_COMMANDS_default").max_bytes, c.stream_max_bytes);
      EXPECT_EQ(readStream(js, "QMHUB_EVENTS_default").max_bytes, c.stream_max_bytes);
      // The JetStream context belongs to the raw connection and is released before that connection
      // closes at the end of the block.
      jsCtx_Destroy(js);
    }
    auto said = cap.Records("nats embedded jetstream storage raised to hold the streams");
    ASSERT_EQ(said.size(), c.warned_required != 0 ? 1u : 0u);
    if (c.warned_required != 0) {
      EXPECT_EQ(said[0].value("level", ""), "WARN");
      // The record carries the limit as the user wrote it next to the amount needed, not the
      // raised value alone.
      EXPECT_EQ(said[0].value("maxstorage", int64_t{0}), c.max_storage);
      EXPECT_EQ(said[0].value("required", int64_t{0}), c.warned_required);
    }
    EXPECT_TRUE((*m)->Shutdown(Context::Background()));
  }
}

TEST(EmbeddedStreamsTest, StreamsCreatedThenUpdatedWithSanitisedNames) {
  TempDir store;
  const int port = FreePort();
  auto cfg = embeddedConfig(port, store.path() + "/js");
  // A slash and a hash are accepted in subjects but are replaced by underscores in stream names.
  // So "eu/west#1" gives the stream "QMHUB_COMMANDS_eu_west_1", while its subject keeps
  // "qmhub.eu/west#1".
  cfg.ClusterName = "eu/west#1";
  cfg.JetStream.StreamMaxMsgs = 1234;
  cfg.JetStream.StreamMaxBytes = 64 << 20;
  cfg.JetStream.StreamMaxAge = 2 * kHour;

  // Reads the settings back from the broker over a separate connection, so it shows what was
  // really stored and not what the manager believes. The wanted message limit is a parameter
  // because it is the one setting that changes between the two starts.
  auto check = [&](int64_t want_msgs) {
    RawClient raw("nats://127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(raw.status, NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, raw.nc, nullptr), NATS_OK);
    StreamView cmd = readStream(js, "QMHUB_COMMANDS_eu_west_1");
    StreamView ev = readStream(js, "QMHUB_EVENTS_eu_west_1");
    jsCtx_Destroy(js);
    EXPECT_EQ(cmd.subjects, std::vector<std::string>{"qmhub.eu/west#1.agent.*.command"});
    EXPECT_EQ(ev.subjects, std::vector<std::string>{"qmhub.eu/west#1.events.>"});
    EXPECT_EQ(cmd.description, "Quillmar Hub commands stream (Epic 05 task 8)");
    EXPECT_EQ(ev.description,
              "Quillmar Hub events stream (Epic 11 task 3) \xe2\x80\x94 qmhub.<cluster>.events.>");
    for (const StreamView* v : {&cmd, &ev}) {
      EXPECT_EQ(v->retention, js_LimitsPolicy);
      EXPECT_EQ(v->storage, js_FileStorage);
      // With this policy a full stream refuses new messages and does not drop old ones to make
      // room.
      EXPECT_EQ(v->discard, js_DiscardNew);
      // JetStream counts the age in nanoseconds, so two hours must read back as 7200000000000.
      EXPECT_EQ(v->max_age, (2 * kHour).count());
      EXPECT_EQ(v->max_bytes, 64 << 20);
      EXPECT_EQ(v->max_msgs, want_msgs);
      EXPECT_EQ(v->replicas, 1);
    }
  };

  Captured first;
  {
    auto m = Manager::New(first.log, cfg);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE((*m)->Start(Context::Background()));
    check(1234);
    auto js = (*m)->JetStream();
    ASSERT_TRUE(js) << js.error().message();
    EXPECT_NE((*js)->native(), nullptr);
    // The first broker has to be stopped before the second start, which uses the same port and the
    // same store directory.
    ASSERT_TRUE((*m)->Shutdown(Context::Background()));
  }
  auto ensured = first.Records("nats jetstream ensured");
  // One record for each of the two streams, with the commands stream ahead of the events stream.
  ASSERT_EQ(ensured.size(), 2u);
  EXPECT_EQ(ensured[0]["stream"], "QMHUB_COMMANDS_eu_west_1");
  EXPECT_EQ(ensured[0]["subjects"],
            nlohmann::ordered_json::array({"qmhub.eu/west#1.agent.*.command"}));
  EXPECT_EQ(ensured[1]["stream"], "QMHUB_EVENTS_eu_west_1");

  // A second start on the same store finds both streams and updates them.
  cfg.JetStream.StreamMaxMsgs = 777;
  Captured second;
  auto m = Manager::New(second.log, cfg);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Start(Context::Background()));
  check(777);
  EXPECT_TRUE((*m)->Shutdown(Context::Background()));
}

TEST(EmbeddedAuthTest, TokenIsRequiredByTheBroker) {
  TempDir store;
  const int port = FreePort();
  auto cfg = embeddedConfig(port, store.path() + "/js");
  // The test is about who may connect, so the broker runs without streams.
  cfg.JetStream.Enabled = false;
  // Spaces, quotation-sensitive signs and braces are in the token on purpose: it has to reach the
  // broker unchanged, since a client presenting exactly this text must be let in.
  cfg.Token = "s3cr et $x#{y}";
  auto m = Manager::New(logging::Logger::Discard(), cfg);
  ASSERT_TRUE(m);
  auto st = (*m)->Start(Context::Background());
  // Start itself connects a client to the broker, so its success shows that the manager presents
  // the token too.
  ASSERT_TRUE(st) << "the server's own client presents it: " << st.error().message();
  const std::string u = "nats://127.0.0.1:" + std::to_string(port);
  // The broker must refuse a client without a token as well as one with a wrong token; a refusal
  // of only the latter would still leave it open.
  EXPECT_NE(RawClient(u).status, NATS_OK);
  EXPECT_NE(RawClient(u, "wrong").status, NATS_OK);
  EXPECT_EQ(RawClient(u, cfg.Token.c_str()).status, NATS_OK);
  EXPECT_TRUE((*m)->Shutdown(Context::Background()));
}

// Called by the NATS library while connecting, to sign the broker's nonce. The closure is the key
// given to natsOptions_SetNKey. The signature goes into malloc memory because the library frees
// it, and the length is passed separately because the raw bytes may contain zeros.
natsStatus signWith(char**, unsigned char** sig, int* len, const char* nonce, void* closure) {
  auto s = SignWithSeed(static_cast<const UserNKey*>(closure)->seed, nonce);
  *sig = static_cast<unsigned char*>(malloc(s->size()));
  memcpy(*sig, s->data(), s->size());
  *len = static_cast<int>(s->size());
  return NATS_OK;
}

TEST(EmbeddedAuthTest, CredentialsKeyIsRequiredByTheBroker) {
  TempDir store;
  const int port = FreePort();
  // A fresh user seed in a credentials file.
  std::string raw = std::string(1, static_cast<char>((18 << 3) | ((20 << 3) >> 5))) +
                    std::string(1, static_cast<char>(((20 << 3) & 31) << 3));
  // Thirty-two random bytes follow the two leading ones, so every run works with a new key and no
  // key has to be kept in the source.
  raw += *RandomBytes(32);
  const std::string seed = EncodeKey(raw);
  ASSERT_TRUE(WriteFile(
      store / "user.creds",
      "-----BEGIN USER NKEY SEED-----\n" + seed + "\n------END USER NKEY SEED------\n", 0600));
  // Yields the public key to present to the broker, together with the seed that signWith uses to
  // prove possession of it.
  auto key = ParseUserSeed(seed);
  ASSERT_TRUE(key);

  auto cfg = embeddedConfig(port, store.path() + "/js");
  cfg.JetStream.Enabled = false;
  // The manager is given only the path of the file. The broker has to learn the matching public
  // key from it, and the manager's own client has to sign with it.
  cfg.Credential = store / "user.creds";
  auto m = Manager::New(logging::Logger::Discard(), cfg);
  ASSERT_TRUE(m);
  auto st = (*m)->Start(Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  const std::string u = "nats://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(RawClient(u).status, NATS_OK);

  // RawClient knows only tokens, so the connection that signs with a key is put together by hand.
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, u.c_str());
  // The library keeps the pointer to key and passes it to signWith, so key has to live as long as
  // the connection may need to sign.
  natsOptions_SetNKey(o, key->public_key.c_str(), signWith, &*key);
  natsOptions_SetTimeout(o, 10000);
  natsConnection* nc = nullptr;
  EXPECT_EQ(natsConnection_Connect(&nc, o), NATS_OK) << "the seed's holder gets in";
  natsConnection_Destroy(nc);
  natsOptions_Destroy(o);
  EXPECT_TRUE((*m)->Shutdown(Context::Background()));
}

TEST(ManagerTest, NewAndLifecycleWithoutBroker) {
  auto cfg = config::defaultConfig().NATS;
  cfg.ClusterName = "a.b";
  EXPECT_EQ(Manager::New({}, cfg).error().message(),
            R"(nats: cluster name: token "a.b" contains forbidden character)");
  cfg.ClusterName = "a\tb";
  // The expected text is a raw string, so it holds a backslash and the letter t: the message shows
  // the tab in escaped form.
  EXPECT_EQ(Manager::New({}, cfg).error().message(),
            R"(nats: cluster name: token "a\tb" contains whitespace)");
  cfg.ClusterName = "";
  auto bad = Manager::New({}, cfg);
  ASSERT_FALSE(bad);
  // An empty name is turned down by the check of the configuration as a whole, ahead of the token
  // rules seen above. Only the start of the message is compared.
  EXPECT_TRUE(bad.error().message().starts_with("nats: invalid config: clustername"))
      << bad.error().message();

  // Goes back to the defaults, because the cluster name was left empty by the case above and New
  // would refuse it.
  cfg = config::defaultConfig().NATS;
  cfg.Dedup.Enabled = false;
  auto m = Manager::New({}, cfg);
  ASSERT_TRUE(m);
  // With deduplication switched off there is no such object, and callers of dedup() must be ready
  // for null.
  EXPECT_EQ((*m)->dedup(), nullptr);
  EXPECT_EQ((*m)->Health(Context::Background()).error().message(), "nats: not started");
  // Before Start the queries answer plainly and without a broker: a text, false or an empty URL,
  // while calls that need the connection return an error.
  EXPECT_EQ((*m)->Detail(), "nats: not started");
  EXPECT_FALSE((*m)->Connected());
  EXPECT_EQ((*m)->ClientURL(), "");
  EXPECT_EQ((*m)->JetStream().error().message(), "nats: JetStream: manager not started");
  auto e = envelope::New("{}", "qmhub.default", envelope::WithMessageID("m"));
  EXPECT_EQ((*m)->PublishEnvelope(Context::Background(), "qmhub.default.x", e).error().message(),
            "nats: not started");
  // Shutdown before Start only marks the manager stopped.
  EXPECT_TRUE((*m)->Shutdown(Context::Background()));
  EXPECT_EQ((*m)->Start(Context::Background()).error().message(),
            "nats: manager already shut down");
}

TEST(EmbeddedFailureTest, PortHeldByNonNatsListenerFailsStartAndLeavesNoBroker) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one, which getsockname then
  // reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections to a listening socket even though nobody accepts them. A
  // client can therefore connect but never receives the greeting a NATS server sends, so an open
  // port alone must not count as a ready broker.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  TempDir store;
  Captured cap;
  // The port is in network byte order in the address and has to be converted for the
  // configuration.
  auto m = Manager::New(cap.log, embeddedConfig(ntohs(a.sin_port), store.path() + "/js"));
  ASSERT_TRUE(m);
  auto st = (*m)->Start(Context::Background());
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nats: embedded server not ready within 10s");
  // A failed Start clears up after itself: the broker it launched is gone by the time it returns,
  // with no Shutdown needed.
  EXPECT_TRUE(brokerChildrenOf(::getpid()).empty());
  // The manager is back in the state it had before Start, not in the shut down one.
  EXPECT_EQ((*m)->Health(Context::Background()).error().message(), "nats: not started");
  EXPECT_FALSE(cap.Records("nats embedded server failed to start").empty());
}

TEST(EmbeddedFailureTest, ReadyWaitFollowsTheStartDeadline) {
  EXPECT_EQ(EmbeddedReadyWait(Context::Background()), 10 * kSecond);
  auto [short_ctx, c1] = WithTimeout(Context::Background(), 3 * kSecond);
  // Some of the three seconds has passed by the time of the call, so the result is checked as a
  // range above zero and up to three seconds.
  const Duration w = EmbeddedReadyWait(short_ctx);
  EXPECT_GT(w, Duration::zero());
  EXPECT_LE(w, 3 * kSecond);
  auto [long_ctx, c2] = WithTimeout(Context::Background(), kMinute);
  // A distant deadline does not lengthen the wait: with a minute left, the ten seconds still hold.
  EXPECT_EQ(EmbeddedReadyWait(long_ctx), 10 * kSecond);
  auto [past_ctx, c3] = WithTimeout(Context::Background(), -kSecond);
  // A deadline already in the past gives the ordinary ten seconds and not a zero or negative wait.
  EXPECT_EQ(EmbeddedReadyWait(past_ctx), 10 * kSecond);
  c1();
  c2();
  c3();
}

// Runs only as the child of the test below: starts a broker, then waits to
// be killed.
TEST(EmbeddedOrphanChild, StartAndWait) {
  const char* port = std::getenv("QMHUB_NATS_ORPHAN_PORT");
  const char* dir = std::getenv("QMHUB_NATS_ORPHAN_DIR");
  // Both variables are set only by the parent test, so an ordinary run of the whole program skips
  // this one instead of hanging in it.
  if (port == nullptr || dir == nullptr) GTEST_SKIP() << "helper of SigkillLeavesNoBroker";
  auto m = Manager::New(logging::Logger::Discard(), embeddedConfig(std::atoi(port), dir));
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Start(Context::Background()));
  // The function never returns, so the manager is never destroyed and never stops its broker. The
  // loop is needed because pause returns after a handled signal.
  for (;;) ::pause();
}

TEST(EmbeddedFailureTest, SigkillOfTheServerLeavesNoBroker) {
  TempDir store;
  const int port = FreePort();
  // The child replaces itself with a fresh run of this same program, limited to the helper test.
  // This gives the broker a parent that can be killed without ending the test run.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::setenv("QMHUB_NATS_ORPHAN_PORT", std::to_string(port).c_str(), 1);
    ::setenv("QMHUB_NATS_ORPHAN_DIR", (store.path() + "/js").c_str(), 1);
    ::setenv("TMPDIR", store.path().c_str(), 1);  // the broker's files go with the store
    ::execl("/proc/self/exe", "nats_test", "--gtest_filter=EmbeddedOrphanChild.StartAndWait",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<pid_t> brokers;
  // Waits for both signs of life: the broker process exists, and it accepts a client. Killing the
  // child earlier could miss the case of a broker in full operation.
  bool up = Eventually([&] {
    // The ids must be collected while the child lives; once it is dead its children get another
    // parent and can no longer be found through it.
    brokers = brokerChildrenOf(child);
    return !brokers.empty() &&
           RawClient("nats://127.0.0.1:" + std::to_string(port)).status == NATS_OK;
  });
  // Comes before the assertion, which leaves the test at once and would otherwise leave the child
  // waiting forever.
  if (!up) ::kill(child, SIGKILL);
  ASSERT_TRUE(up) << "the child never brought its broker up";
  // SIGKILL cannot be caught, so no destructor or Shutdown runs in the child and the broker has to
  // end without their help.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Collects the dead child so that it does not remain as a zombie.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (pid_t b : brokers) EXPECT_TRUE(WaitGone(b)) << "nats-server " << b << " outlived its parent";
}


// The embedded broker killed under a running manager is started again, and
// the manager's subscriptions and JetStream work again: whether the client
// reconnects by itself (attempts left) or had closed its connection (none).
TEST(EmbeddedRenewalTest, AKilledBrokerIsStartedAgainAndTheBusWorksAgain) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  for (int64_t attempts : {int64_t{60}, int64_t{0}}) {
    SCOPED_TRACE(attempts);
    TempDir store;
    Captured cap;
    auto cfg = embeddedConfig(FreePort(), store.path() + "/js");
    cfg.MaxReconnects = attempts;
    // Short waits between attempts keep the reconnection well inside the time the polling below
    // allows.
    cfg.ReconnectWait = 200 * kMillisecond;
    cfg.MaxReconnectDelay = 1 * kSecond;
    auto m = Manager::New(cap.log, cfg);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE((*m)->Start(Context::Background()));
    const std::string prefix = (*m)->Subjects().Prefix();
    Inbox in;
    auto sub = (*m)->Subscribe(prefix + ".agent.*.command", in.Handler());
    ASSERT_TRUE(sub);
    auto js = (*m)->JetStream();
    ASSERT_TRUE(js);
    // Atomic, because the callback may run on another thread while the test reads the count. It is
    // declared before watch and so is destroyed after it.
    std::atomic<int> renewed{0};
    auto watch = (*js)->OnRenewed([&] { ++renewed; });

    const auto before = brokerChildrenOf(::getpid());
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] {
      auto now = brokerChildrenOf(::getpid());
      // One broker with a different process id: the old one was replaced, and no second one was
      // started beside it.
      return now.size() == 1 && now[0] != before[0];
    }));
    ASSERT_TRUE(Eventually([&] { return (*m)->Health(Context::Background()).has_value(); }));
    EXPECT_TRUE(Eventually([&] { return renewed.load() > 0; }));
    int n = 0;
    EXPECT_TRUE(Eventually([&] {
      // Takes a new id on each try: "m-1", "m-2" and so on. A publish may succeed before the
      // subscription is back and then be remembered, so a repeated id would be refused as a
      // duplicate and never reach the inbox.
      auto env = envelope::New(R"({"k":1})", prefix,
                               envelope::WithMessageID("m-" + std::to_string(++n)));
      (void)(*m)->PublishEnvelope(Context::Background(), (*m)->Subjects().AgentCommand("a1"), env);
      // The result of the publish was dropped on purpose, as failures are expected while the
      // connection recovers. What counts is that one message gets through to the old subscription.
      std::lock_guard lk(in.mu);
      return !in.got.empty();
    }));
    EXPECT_TRUE(Eventually([&] {
      // Limits one attempt to two seconds, so a publish that gets no answer gives way to another
      // try.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 2 * kSecond);
      auto st = PublishJetStream(ctx, **js, prefix + ".events.user.x", "{}");
      cancel();
      return st.has_value();
    }));
    EXPECT_TRUE(cap.Has("nats embedded server exited; starting it again"));
    // With no attempts left to the client, its connection closes for good and the manager has to
    // make a new one, which it logs. With 60 attempts the client may recover by itself, so this
    // record is not demanded.
    if (attempts == 0) {
      EXPECT_TRUE(cap.Has("nats connection made again"));
    }
    ASSERT_TRUE((*m)->Shutdown(Context::Background()));
  }
}

// The broker's JetStream as the health check sees it, and the watch that
// brings it back: a broker that stops answering (SIGSTOP, as one stuck on a
// full disk does) is replaced, and a stream deleted under the server is made
// again, each without the manager being started again.
TEST(EmbeddedJetStreamWatchTest, ABrokerThatStopsAnsweringIsReplacedAndALostStreamMadeAgain) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  TempDir store;
  Captured cap;
  const int port = FreePort();
  auto cfg = embeddedConfig(port, store.path() + "/js");
  cfg.ReconnectWait = 200 * kMillisecond;
  cfg.MaxReconnectDelay = 1 * kSecond;
  auto m = Manager::New(cap.log, cfg);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE((*m)->Start(Context::Background()));
  // Asks with a fresh deadline on each call, since a context that has run out cannot be used
  // again.
  auto health = [&](Duration within) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), within);
    Status st = (*m)->JetStreamHealth(ctx);
    cancel();
    return st;
  };
  ASSERT_TRUE(health(5 * kSecond)) << health(5 * kSecond).error().message();

  const auto before = brokerChildrenOf(::getpid());
  ASSERT_EQ(before.size(), 1u);
  // A stopped process keeps its sockets open, so the client sees silence and not a closed
  // connection. Watching for the process to exit would not notice this failure.
  ASSERT_TRUE(qmhub::testing::PauseProcess(before[0]));
  Status stuck = health(1 * kSecond);
  ASSERT_FALSE(stuck);
  // Only the beginning is compared, because the message goes on with a length of time.
  EXPECT_TRUE(stuck.error().message().starts_with("jetstream: broker does not answer within "))
      << stuck.error().message();
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = brokerChildrenOf(::getpid());
        // Polled for up to 60 seconds, as the watch must first notice the silence and then replace
        // the broker.
        return now.size() == 1 && now[0] != before[0];
      },
      std::chrono::seconds(60)));
  // The stopped process has to be removed as well, not just left behind while another one serves.
  EXPECT_TRUE(WaitGone(before[0]));
  EXPECT_TRUE(
      Eventually([&] { return health(3 * kSecond).has_value(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(cap.Has("nats embedded server does not serve jetstream; starting it again"));

  // A stream gone from the broker is reported, then made again.
  RawClient raw("nats://127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(raw.status, NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, raw.nc, nullptr), NATS_OK);
  const std::string events = "QMHUB_EVENTS_default";
  // Deletes the stream through a separate client, so the manager is not told and has to find out
  // by itself.
  ASSERT_EQ(js_DeleteStream(js, events.c_str(), nullptr, nullptr), NATS_OK);
  // (The watch may make it again before this look.)
  if (Status lost = health(3 * kSecond); !lost) {
    // Reached only if the stream was still missing at that moment; then the error must name the
    // stream that is gone.
    EXPECT_EQ(lost.error().message(), "jetstream: stream \"QMHUB_EVENTS_default\" is missing");
  }
  EXPECT_TRUE(Eventually(
      [&] {
        // Starts as null on each try and stays null when the stream is not found, in which case
        // the destroy call below does nothing.
        jsStreamInfo* si = nullptr;
        bool there = js_GetStreamInfo(&si, js, events.c_str(), nullptr, nullptr) == NATS_OK;
        jsStreamInfo_Destroy(si);
        // Both views must agree: the broker has the stream again, and the manager's health check
        // reports no error.
        return there && health(3 * kSecond).has_value();
      },
      std::chrono::seconds(60)));
  jsCtx_Destroy(js);
  ASSERT_TRUE((*m)->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace qmhub::nats
