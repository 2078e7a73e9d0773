/*
 * Turns the client library's status codes and connection states into the text that errors and log
 * lines carry.
 */
#include "nats/client_text.h"

namespace qmhub::nats {

Error ClientError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  // The library keeps one last error per thread, possibly left by an earlier call, so a text with
  // another status is dropped.
  if (last == s && text != nullptr && *text != '\0') return Error(text);
  return Error(natsStatus_GetText(s));
}

std::string ConnStatusName(natsConnStatus st) {
  switch (st) {
    case NATS_CONN_STATUS_DISCONNECTED:
      return "DISCONNECTED";
    case NATS_CONN_STATUS_CONNECTING:
      return "CONNECTING";
    case NATS_CONN_STATUS_CONNECTED:
      return "CONNECTED";
    case NATS_CONN_STATUS_CLOSED:
      return "CLOSED";
    case NATS_CONN_STATUS_RECONNECTING:
      return "RECONNECTING";
    case NATS_CONN_STATUS_DRAINING_SUBS:
      return "DRAINING_SUBS";
    case NATS_CONN_STATUS_DRAINING_PUBS:
      return "DRAINING_PUBS";
  }
  return "UNKNOWN";
}

}  // namespace qmhub::nats
