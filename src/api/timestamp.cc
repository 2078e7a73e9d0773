/*
 * Splits a Time into Unix seconds and nanoseconds for a protobuf Timestamp, and joins the two
 * again when reading.
 */
#include "api/timestamp.h"

#include <google/protobuf/timestamp.pb.h>

namespace qmhub::api {

void SetTimestamp(google::protobuf::Timestamp* ts, const Time& t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanosecond());
}

Time TimeFromTimestamp(const google::protobuf::Timestamp& ts) {
  return Time::FromUnix(ts.seconds(), ts.nanos());
}

}  // namespace qmhub::api
