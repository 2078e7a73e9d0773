#include "nats/jetstream_subscribe.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kit/thread_name.h"
#include "nats/client_text.h"
#include "nats/manager.h"

namespace qmhub::nats {
namespace {

struct Delivery;

Error clientError(natsStatus s, jsErrCode code) {
  Error err = ClientError(s);
  if (code != 0 &&
      err.message().find(std::to_string(static_cast<int>(code))) == std::string::npos) {
    return Error(err.message() + " (error code " + std::to_string(static_cast<int>(code)) + ")");
  }
  return err;
}

// A message taken past its handler call. It keeps the client's subscription
// (through the delivery) alive, as the client's acknowledgements need it.
class Held final : public HeldJetStreamMessage {
 public:
  Held(natsMsg* m, std::shared_ptr<Delivery> d) : m_(m), d_(std::move(d)) {}
  ~Held() override {
    if (!settled_) (void)natsMsg_Nak(m_, nullptr);
    natsMsg_Destroy(m_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Status Ack() override { return settle(natsMsg_Ack(m_, nullptr)); }
  Status Nak() override { return settle(natsMsg_Nak(m_, nullptr)); }
  Status NakWithDelay(Duration delay) override {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    return settle(natsMsg_NakWithDelay(m_, ms, nullptr));
  }
  Status InProgress() override {
    if (natsStatus s = natsMsg_InProgress(m_, nullptr); s != NATS_OK) {
      return Unexpected(ClientError(s));
    }
    return Ok();
  }

 private:
  Status settle(natsStatus s) {
    settled_ = true;
    if (s != NATS_OK) return Unexpected(ClientError(s));
    return Ok();
  }
  natsMsg* m_;
  std::shared_ptr<Delivery> d_;
  bool settled_ = false;
};

class Message final : public JetStreamMessage {
 public:
  Message(natsMsg* m, std::shared_ptr<Delivery> d) : m_(m), d_(std::move(d)) {}
  std::string_view Subject() const override {
    const char* s = natsMsg_GetSubject(m_);
    return s != nullptr ? s : "";
  }
  std::string_view Data() const override {
    const char* d = natsMsg_GetData(m_);
    return {d != nullptr ? d : "", static_cast<std::size_t>(natsMsg_GetDataLength(m_))};
  }
  Status Ack() override {
    if (natsStatus s = natsMsg_Ack(m_, nullptr); s != NATS_OK) return Unexpected(ClientError(s));
    return Ok();
  }
  Status NakWithDelay(Duration delay) override {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    if (natsStatus s = natsMsg_NakWithDelay(m_, ms, nullptr); s != NATS_OK) {
      return Unexpected(ClientError(s));
    }
    return Ok();
  }
  Result<uint64_t> NumDelivered() const override {
    jsMsgMetaData* meta = nullptr;
    if (natsStatus s = natsMsg_GetMetaData(&meta, m_); s != NATS_OK) {
      return Unexpected(ClientError(s));
    }
    const uint64_t n = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
    return n;
  }
  Result<MessageSequences> Sequences() const override {
    jsMsgMetaData* meta = nullptr;
    if (natsStatus s = natsMsg_GetMetaData(&meta, m_); s != NATS_OK) {
      return Unexpected(ClientError(s));
    }
    const MessageSequences n{.Stream = meta->Sequence.Stream, .Consumer = meta->Sequence.Consumer};
    jsMsgMetaData_Destroy(meta);
    return n;
  }
  std::unique_ptr<HeldJetStreamMessage> Hold() override {
    if (m_ == nullptr) return nullptr;
    auto held = std::make_unique<Held>(m_, d_);
    m_ = nullptr;
    return held;
  }
  // The message still here (not held); null once held.
  natsMsg* release() { return std::exchange(m_, nullptr); }

 private:
  natsMsg* m_;
  std::shared_ptr<Delivery> d_;
};

// The subscription's own delivery: the client's subscription is a
// synchronous one (the client starts no thread for it), and one thread of
// ours takes its messages one after another and runs the handler. The
// client's asynchronous subscribe starts its delivery thread inside the
// subscribe call and, when that thread cannot be started, frees the
// half-built subscription twice; a synchronous subscribe never gets there,
// and a thread of ours that cannot start is an ordinary error.
//
// Shared by the thread and the subscription handle: whichever lets go last
// destroys the client's subscription, so the handle may go while a handler
// runs (the thread then ends after it).
struct Delivery {
  natsSubscription* sub = nullptr;
  JetStreamHandler handler;
  std::mutex mu;  // serialises the client calls of the handle
  std::atomic<bool> ended{false};
  ~Delivery() {
    if (sub != nullptr) natsSubscription_Destroy(sub);
  }
};

// How long one wait for a message lasts before the end flag is looked at
// again (an unsubscribe wakes the wait at once; this is the fallback).
constexpr int64_t kNextMsgWaitMs = 1000;

void deliver(const std::shared_ptr<Delivery>& d) {
  while (!d->ended.load()) {
    natsMsg* msg = nullptr;
    natsStatus s = natsSubscription_NextMsg(&msg, d->sub, kNextMsgWaitMs);
    if (s == NATS_TIMEOUT || s == NATS_SLOW_CONSUMER) continue;
    if (s != NATS_OK) return;  // unsubscribed, or the connection closed
    if (d->ended.load()) {
      natsMsg_Destroy(msg);
      return;
    }
    Message m(msg, d);
    try {
      d->handler(m);
    } catch (...) {
      // The handler's failure is its own to report; the message stays
      // unacknowledged and comes back after the acknowledgement wait.
    }
    if (natsMsg* left = m.release(); left != nullptr) natsMsg_Destroy(left);
  }
}

class Subscription final : public JetStreamSubscription {
 public:
  Subscription(std::shared_ptr<Delivery> d, std::shared_ptr<JetStreamContext> js)
      : d_(std::move(d)), js_(std::move(js)) {}
  ~Subscription() override { (void)Unsubscribe(); }  // a destructor has nobody to tell

  Result<uint64_t> Pending() override {
    std::lock_guard lk(d_->mu);
    int msgs = 0;
    int bytes = 0;
    if (natsStatus s = natsSubscription_GetPending(d_->sub, &msgs, &bytes); s != NATS_OK) {
      return Unexpected(ClientError(s));
    }
    return msgs < 0 ? 0 : static_cast<uint64_t>(msgs);
  }

  Status Unsubscribe() override {
    std::lock_guard lk(d_->mu);
    d_->ended.store(true);
    natsStatus s = natsSubscription_Unsubscribe(d_->sub);
    if (s == NATS_OK || s == NATS_CONNECTION_CLOSED) return Ok();
    return Unexpected(ClientError(s));
  }

 private:
  std::shared_ptr<Delivery> d_;
  std::shared_ptr<JetStreamContext> js_;
};

// The stream that holds subject.
Result<std::string> streamOf(jsCtx* js, const std::string& subject) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Stream.Info.SubjectsFilter = subject.c_str();
  jsStreamNamesList* names = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (natsStatus s = js_StreamNames(&names, js, &o, &code); s != NATS_OK) {
    if (s == NATS_NOT_FOUND) return Unexpected(Errorf("no stream matches subject {}", subject));
    return Unexpected(clientError(s, code));
  }
  std::string name = names->Count > 0 ? names->List[0] : "";
  jsStreamNamesList_Destroy(names);
  if (name.empty()) return Unexpected(Errorf("no stream matches subject {}", subject));
  return name;
}

// A durable consumer that the client library creates itself is deleted when
// that subscription ends, taking it from every other member of the group;
// so it is made here, and every member binds to it. Its delivery subject
// follows from the stream and the consumer's name: members that make it at
// the same moment send the same one, so that the broker's answer to the
// later of them (which replaces the consumer's settings) cannot move the
// delivery away from where the earlier one already listens.
Status ensureDurable(jsCtx* js, const std::string& stream, const std::string& subject,
                     const PushConsumerOptions& o) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&ci, js, stream.c_str(), o.Durable.c_str(), nullptr, &code);
  jsConsumerInfo_Destroy(ci);
  if (s == NATS_OK) return Ok();
  if (s != NATS_NOT_FOUND) return Unexpected(clientError(s, code));

  const std::string deliver = fmt::format("_INBOX.qmhub.{}.{}", stream, o.Durable);
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = o.Durable.c_str();
  cc.DeliverSubject = deliver.c_str();
  cc.DeliverGroup = o.QueueGroup.c_str();
  cc.FilterSubject = subject.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.MaxDeliver = o.MaxDeliver;
  cc.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(o.AckWait).count();
  cc.InactiveThreshold = o.InactiveThreshold.count();
  if (o.MaxAckPending > 0) cc.MaxAckPending = o.MaxAckPending;
  if (o.StartSequence) {
    cc.DeliverPolicy = js_DeliverByStartSequence;
    cc.OptStartSeq = *o.StartSequence;
  } else if (o.StartTime) {
    cc.DeliverPolicy = js_DeliverByStartTime;
    cc.OptStartTime = o.StartTime->UnixNano();
  } else {
    cc.DeliverPolicy = js_DeliverNew;
  }
  code = static_cast<jsErrCode>(0);
  s = js_AddConsumer(&ci, js, stream.c_str(), &cc, nullptr, &code);
  jsConsumerInfo_Destroy(ci);
  if (s == NATS_OK) return Ok();
  // Another member made it meanwhile.
  ci = nullptr;
  if (js_GetConsumerInfo(&ci, js, stream.c_str(), o.Durable.c_str(), nullptr, nullptr) == NATS_OK) {
    jsConsumerInfo_Destroy(ci);
    return Ok();
  }
  return Unexpected(clientError(s, code));
}

class Push final : public PushSubscriber {
 public:
  explicit Push(std::shared_ptr<JetStreamContext> js) : js_(std::move(js)) {}

  Result<std::unique_ptr<JetStreamSubscription>> Subscribe(std::string_view subject,
                                                           const PushConsumerOptions& o,
                                                           JetStreamHandler handler) override {
    if (!js_) return Unexpected(Error("nats: JetStream subscribe: no JetStream context"));
    const std::string subj(subject);
    const std::string durable = o.Durable;
    const std::string queue = o.QueueGroup;

    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.MaxDeliver = o.MaxDeliver;
    so.Config.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(o.AckWait).count();
    so.ManualAck = true;
    if (!durable.empty()) {
      so.Config.Durable = durable.c_str();
    } else if (o.MaxAckPending > 0) {
      // A durable consumer got it when it was made (members bind to it).
      so.Config.MaxAckPending = o.MaxAckPending;
    }
    if (o.StartSequence) {
      so.Config.DeliverPolicy = js_DeliverByStartSequence;
      so.Config.OptStartSeq = *o.StartSequence;
    } else if (o.StartTime) {
      so.Config.DeliverPolicy = js_DeliverByStartTime;
      so.Config.OptStartTime = o.StartTime->UnixNano();
    } else {
      so.Config.DeliverPolicy = js_DeliverNew;
    }

    std::string stream;
    if (!durable.empty()) {
      auto st = streamOf(js_->native(), subj);
      if (!st) return Unexpected(st.error());
      stream = std::move(*st);
      if (auto made = ensureDurable(js_->native(), stream, subj, o); !made) {
        return Unexpected(made.error());
      }
      so.Stream = stream.c_str();
      so.Consumer = durable.c_str();
    }

    natsSubscription* sub = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (!queue.empty()) so.Queue = queue.c_str();
    natsStatus s = js_SubscribeSync(&sub, js_->native(), subj.c_str(), nullptr, &so, &code);
    if (s != NATS_OK) return Unexpected(clientError(s, code));
    auto d = std::make_shared<Delivery>();
    d->sub = sub;
    d->handler = std::move(handler);
    try {
      std::thread([d] {
        SetThreadName("js-deliver");
        deliver(d);
      }).detach();
    } catch (const std::system_error& e) {
      d->ended.store(true);
      (void)natsSubscription_Unsubscribe(sub);
      return Unexpected(
          Errorf("nats: JetStream subscribe: cannot start the delivery thread: {}", e.what()));
    }
    return std::unique_ptr<JetStreamSubscription>(new Subscription(std::move(d), js_));
  }

  Result<std::optional<StoredMessage>> Fetch(std::string_view subject, uint64_t seq) override {
    if (!js_) return Unexpected(Error("nats: JetStream fetch: no JetStream context"));
    auto stream = streamFor(std::string(subject));
    if (!stream) return Unexpected(stream.error());
    natsMsg* msg = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetMsg(&msg, js_->native(), stream->c_str(), seq, nullptr, &code);
    if (s == NATS_NOT_FOUND) return std::optional<StoredMessage>();
    if (s != NATS_OK) return Unexpected(clientError(s, code));
    StoredMessage out;
    if (const char* subj = natsMsg_GetSubject(msg); subj != nullptr) out.Subject = subj;
    if (const char* data = natsMsg_GetData(msg); data != nullptr) {
      out.Data.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    }
    natsMsg_Destroy(msg);
    return std::optional<StoredMessage>(std::move(out));
  }

  Result<uint64_t> LastSequence(std::string_view subject) override {
    if (!js_) return Unexpected(Error("nats: JetStream stream state: no JetStream context"));
    auto stream = streamFor(std::string(subject));
    if (!stream) return Unexpected(stream.error());
    jsStreamInfo* si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js_->native(), stream->c_str(), nullptr, &code);
    if (s != NATS_OK) return Unexpected(clientError(s, code));
    const uint64_t last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    return last;
  }

 private:
  // The stream of subject, asked of the broker once.
  Result<std::string> streamFor(const std::string& subject) {
    {
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(subject); it != streams_.end()) return it->second;
    }
    auto name = streamOf(js_->native(), subject);
    if (!name) return name;
    std::lock_guard lk(mu_);
    streams_.emplace(subject, *name);
    return name;
  }

  std::shared_ptr<JetStreamContext> js_;
  std::mutex mu_;
  std::map<std::string, std::string> streams_;
};

}  // namespace

std::shared_ptr<PushSubscriber> NewPushSubscriber(std::shared_ptr<JetStreamContext> js) {
  return std::make_shared<Push>(std::move(js));
}

}  // namespace qmhub::nats
