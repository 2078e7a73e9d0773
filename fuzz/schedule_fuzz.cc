// The schedules of the cron and timer modules: a cron schedule and a
// crontab, cut at NUL bytes, read, canonicalised and edited; the same text as
// a timer's calendar expression.

#include "fuzz/fuzz_input.h"
#include "statemgmt/modules/cron/cron.h"
#include "statemgmt/modules/timer/timer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub::statemgmt;
  auto f = qmhub::fuzz::Fields(qmhub::fuzz::Text(data, std::min(size, qmhub::fuzz::kMaxInput)), 3);
  if (cron::validateSchedule(f[0])) (void)cron::canonSchedule(f[0]);
  cron::params p;
  p.ID = "fuzz";
  p.State = "present";
  p.Schedule = std::string(f[0]);
  p.Command = std::string(f[2]);
  if (cron::validate(p)) (void)cron::reconcile(f[1], p);
  (void)cron::findJob(f[1], "fuzz");
  std::string edited = cron::upsertJob(f[1], "fuzz", f[2]);
  (void)cron::removeJob(edited, "fuzz");

  timer::params t;
  t.Name = "fuzz";
  t.State = "present";
  t.OnCalendar = std::string(f[0]);
  t.Service = "fuzz.service";
  if (timer::validate(t)) (void)timer::renderTimerUnit(t);
  return 0;
}
