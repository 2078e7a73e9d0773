/*
 * Makes one blocking js_Publish call, with the context's remaining time as its wait, and folds the
 * client's status and JetStream error code into a single error.
 */
#include "nats/jetstream_publish.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "nats/client_text.h"
#include "nats/manager.h"

namespace qmhub::nats {

Status PublishJetStream(const Context& ctx, const JetStreamContext& js, std::string_view subject,
                        std::string_view body, std::string_view msg_id) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  std::chrono::nanoseconds wait = kJetStreamPublishWait;
  if (auto remaining = ctx.Remaining()) wait = *remaining;
  // The cast truncates, so 400 microseconds left would become 0 ms; the floor of 1 keeps the wait
  // positive.
  const int64_t wait_ms =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());

  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = wait_ms;
  // opts holds only a pointer into this copy, so it must outlive the js_Publish call.
  const std::string id(msg_id);
  if (!id.empty()) opts.MsgId = id.c_str();
  const std::string subj(subject);
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_Publish(&ack, js.native(), subj.c_str(), body.data(),
                            static_cast<int>(body.size()), &opts, &code);
  jsPubAck_Destroy(ack);
  if (s == NATS_OK) return Ok();
  // A timeout caused by the context ending is reported as the context's own error.
  if (s == NATS_TIMEOUT && ctx.Done()) return Unexpected(ctx.Err());
  Error err = ClientError(s);
  // The code is appended only when the client's text does not already contain it.
  if (code != 0 && err.message().find(std::to_string(static_cast<int>(code))) == std::string::npos) {
    return Unexpected(Error(err.message() + " (error code " + std::to_string(static_cast<int>(code)) + ")"));
  }
  return Unexpected(err);
}

}  // namespace qmhub::nats
