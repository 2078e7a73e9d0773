#pragma once

// Times in API messages. A google.protobuf.Timestamp holds seconds since
// 1970, so the zero time is written as the first instant of year 1
// (seconds -62135596800) where a field is always set.
//
//   api::SetTimestamp(out.mutable_started_at(), r.StartedAt);        // always
//   api::SetTimestampUnlessZero(r.EndedAt, [&] { return out.mutable_ended_at(); });

#include "kit/time.h"

namespace google::protobuf {
class Timestamp;
}  // namespace google::protobuf

namespace qmhub::api {

void SetTimestamp(google::protobuf::Timestamp* ts, const Time& t);

// The instant ts holds, in UTC. Callers test has_<field>() first where an
// absent timestamp means the zero time.
Time TimeFromTimestamp(const google::protobuf::Timestamp& ts);

// Leaves the field unset for the zero time: mutable_ts (which returns the
// field's Timestamp*) is only called for another time.
template <class MutableFn>
void SetTimestampUnlessZero(const Time& t, MutableFn&& mutable_ts) {
  if (t.IsZero()) return;
  SetTimestamp(mutable_ts(), t);
}

}  // namespace qmhub::api
