/*
 * Runs five-step sagas through the coordinator and checks the returned execution record against a
 * log that the steps write themselves. Each action adds ten times its number to an int, so a
 * logged input shows which steps ran before it and which value a compensation was handed back. The
 * tests choose where an action or an undo fails, where an undo is absent and when the context is
 * cancelled. Two of them inject a fixed clock so that recorded times can be compared exactly.
 */
#include "saga/saga.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/ids.h"

namespace qmhub::saga {
namespace {

const Sentinel kErrThird{"third step broke"};
const Sentinel kErrUndoSecond{"undo of second broke"};
const ContextKey<std::string> kRequestKey{"request"};

// Five steps that each add their number to an int; the log records every
// action and compensation with the value it was given.
struct Recorder {
  std::vector<std::string> log;
  // Gets one entry per compensation call, in undo order, telling whether the context handed to
  // that call was already done at that moment.
  std::vector<bool> undo_ctx_done;
  std::vector<std::string> undo_ctx_values;

  // The closures capture this, so the recorder must stay in place and alive until the run has
  // ended. Step numbers start at 1, so 0 for fail_at and -1 for the other two match no step and
  // turn that fault off.
  std::vector<Step> steps(int fail_at, int fail_undo_at = -1, int no_undo_at = -1) {
    std::vector<Step> out;
    for (int i = 1; i <= 5; ++i) {
      Step s;
      s.Name = "s" + std::to_string(i);
      s.Action = [this, i, fail_at](const Context&, const Data& d) -> Result<Data> {
        int v = std::any_cast<int>(d);
        // Logging comes before the failure check, so a failing step still leaves its line, such as
        // "do 3 got 31".
        log.push_back("do " + std::to_string(i) + " got " + std::to_string(v));
        if (i == fail_at) return Unexpected(Error(kErrThird));
        return Data(v + i * 10);
      };
      // Without the assignment Compensate stays empty, which is how a step with no undo is
      // expressed.
      if (i != no_undo_at) {
        s.Compensate = [this, i, fail_undo_at](const Context& ctx, const Data& d) -> Status {
          log.push_back("undo " + std::to_string(i) + " got " +
                        std::to_string(std::any_cast<int>(d)));
          undo_ctx_done.push_back(ctx.Done());
          const std::string* v = ctx.Value(kRequestKey);
          // The placeholder keeps one entry per undo even when the context carries no request
          // value.
          undo_ctx_values.push_back(v ? *v : "<none>");
          if (i == fail_undo_at) return Unexpected(Error(kErrUndoSecond));
          return Ok();
        };
      }
      out.push_back(std::move(s));
    }
    return out;
  }
};

std::vector<StepStatus> statuses(const Execution& e) {
  std::vector<StepStatus> out;
  for (const auto& s : e.Steps) out.push_back(s.Status);
  return out;
}

TEST(SagaTest, AllStepsSucceed) {
  Recorder r;
  std::vector<std::string> seen;
  const Execution* observed = nullptr;
  Coordinator c(
      [&](const Context&, const Execution& e) {
        seen.push_back(e.Status);
        if (observed) {
          EXPECT_EQ(observed, &e);  // the same record both times
        }
        observed = &e;
      },
      nullptr);
  auto [exec, status] = c.Run(Context::Background(), "statemgmt-run", r.steps(0), Data(1));
  ASSERT_TRUE(status) << status.error().message();
  // The returned pointer must be the very record the observer saw, so an observer can match its
  // calls to the result by address.
  EXPECT_EQ(exec.get(), observed);
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "completed"}));
  EXPECT_TRUE(IsValidUUID(exec->ID));
  EXPECT_EQ(exec->Name, "statemgmt-run");
  // The value goes 1, 11, 31, 61, 101 and finally 151; the log below holds the first five, because
  // it records inputs and not outputs.
  EXPECT_EQ(std::any_cast<int>(exec->Data), 1 + 10 + 20 + 30 + 40 + 50);
  EXPECT_EQ(statuses(*exec), std::vector<StepStatus>(5, StepStatus::kSucceeded));
  EXPECT_FALSE(exec->EndedAt.IsZero());
  EXPECT_TRUE(exec->Error.empty());
  EXPECT_EQ(r.log, (std::vector<std::string>{"do 1 got 1", "do 2 got 11", "do 3 got 31",
                                             "do 4 got 61", "do 5 got 101"}));
}

TEST(SagaTest, EmptyRunCompletesWithTheInput) {
  int calls = 0;
  Coordinator c([&](const Context&, const Execution&) { ++calls; }, nullptr);
  auto [exec, status] = c.Run(Context::Background(), "empty", {}, Data(std::string("in")));
  EXPECT_TRUE(status);
  EXPECT_EQ(exec->Status, "completed");
  EXPECT_TRUE(exec->Steps.empty());
  EXPECT_EQ(std::any_cast<std::string>(exec->Data), "in");
  // The observer hears both the start and the end of a run even when there is no step between
  // them.
  EXPECT_EQ(calls, 2);
}

TEST(SagaTest, ThirdStepFailureUndoesTwoThenOne) {
  Recorder r;
  Coordinator c;
  // Input 1 becomes 11 after step 1 and 31 after step 2. Step 3 receives 31 and fails, so its 30
  // is never added.
  auto [exec, status] = c.Run(Context::Background(), "run", r.steps(3), Data(1));
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), kErrThird));
  EXPECT_EQ(status.error().message(), "third step broke");
  EXPECT_EQ(exec->Status, "failed");
  EXPECT_TRUE(Is(exec->Error, kErrThird));
  EXPECT_TRUE(exec->CompensateErrors.empty());
  // Compensations run last first, each with the value its action was given.
  EXPECT_EQ(r.log, (std::vector<std::string>{"do 1 got 1", "do 2 got 11", "do 3 got 31",
                                             "undo 2 got 11", "undo 1 got 1"}));
  // Only steps that had succeeded are undone; the failed one keeps its own status and the two
  // after it never start.
  EXPECT_EQ(statuses(*exec), (std::vector<StepStatus>{StepStatus::kCompensated,
                                                      StepStatus::kCompensated, StepStatus::kFailed,
                                                      StepStatus::kSkipped, StepStatus::kSkipped}));
  EXPECT_TRUE(exec->Steps[0].Compensated && exec->Steps[1].Compensated);
  EXPECT_FALSE(exec->Steps[2].Compensated);
  EXPECT_TRUE(Is(exec->Steps[2].Error, kErrThird));
  EXPECT_TRUE(exec->Steps[3].StartedAt.IsZero());
  // The data is what the last successful step returned.
  EXPECT_EQ(std::any_cast<int>(exec->Data), 31);
}

TEST(SagaTest, FailingCompensationAbortsAndJoinsBothCauses) {
  Recorder r;
  Coordinator c;
  // Step 3 fails on the way forward and step 2 fails while being undone; the second failure is
  // what turns the final status from "failed" into "aborted".
  auto [exec, status] = c.Run(Context::Background(), "run", r.steps(3, 2), Data(1));
  ASSERT_FALSE(status);
  EXPECT_EQ(exec->Status, "aborted");
  EXPECT_TRUE(Is(status.error(), kErrThird));
  EXPECT_TRUE(Is(status.error(), kErrUndoSecond));
  // The causes are joined by a newline with the original failure first, and the undo failure
  // carries the quoted name of its step.
  EXPECT_EQ(status.error().message(), "third step broke\ncompensate \"s2\": undo of second broke");
  ASSERT_EQ(exec->CompensateErrors.size(), 1u);
  EXPECT_EQ(exec->CompensateErrors[0].message(), "compensate \"s2\": undo of second broke");
  EXPECT_TRUE(Is(exec->CompensateErrors[0], kErrUndoSecond));
  // The first step is still undone after the second's undo failed.
  EXPECT_EQ(r.log.back(), "undo 1 got 1");
  EXPECT_EQ(exec->Steps[1].Status, StepStatus::kCompensationFailed);
  EXPECT_TRUE(Is(exec->Steps[1].CompensateError, kErrUndoSecond));
  EXPECT_EQ(exec->Steps[0].Status, StepStatus::kCompensated);
}

TEST(SagaTest, StepWithoutCompensationIsMarkedUndone) {
  Recorder r;
  // Step 3 fails and step 2 has no compensation, so the undo pass has to get past step 2 to reach
  // step 1.
  auto [exec, status] = Coordinator().Run(Context::Background(), "run", r.steps(3, -1, 2), Data(0));
  ASSERT_FALSE(status);
  EXPECT_EQ(exec->Status, "failed");
  EXPECT_EQ(exec->Steps[1].Status, StepStatus::kCompensated);
  EXPECT_TRUE(exec->Steps[1].Compensated);
  EXPECT_FALSE(exec->Steps[1].CompensateAt.IsZero());
  // There is no "undo 2" line: the step is marked compensated and stamped although nothing was
  // called for it.
  EXPECT_EQ(r.log,
            (std::vector<std::string>{"do 1 got 0", "do 2 got 10", "do 3 got 30", "undo 1 got 0"}));
}

TEST(SagaTest, CancelledBeforeStartRunsNothing) {
  Recorder r;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const Time fixed = Time::Date(2024, 5, 1, 12);
  Coordinator c(nullptr, [&] { return fixed; });
  auto [exec, status] = c.Run(ctx, "run", r.steps(0), Data(0));
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), kErrCanceled));
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(exec->Status, "failed");
  // The cancellation is charged to the first step, which is recorded as failed with a start time
  // although its action never ran, as the empty log shows.
  EXPECT_EQ(exec->Steps[0].Status, StepStatus::kFailed);
  EXPECT_TRUE(Is(exec->Steps[0].Error, kErrCanceled));
  EXPECT_EQ(exec->Steps[0].StartedAt, fixed);
  EXPECT_EQ(exec->Steps[0].Duration, Duration::zero());
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(exec->Steps[i].Status, StepStatus::kSkipped) << i;
}

TEST(SagaTest, CompensationOutlivesCancellationAndKeepsValues) {
  Recorder r;
  auto [base, cancel] =
      WithCancel(WithValue(Context::Background(), kRequestKey, std::string("req-7")));
  std::vector<Step> steps = r.steps(0);
  // The second action cancels the run; the check before the third step stops it.
  auto second = steps[1].Action;
  steps[1].Action = [&, second](const Context& ctx, const Data& d) {
    cancel();
    return second(ctx, d);
  };
  auto [exec, status] = Coordinator().Run(base, "run", steps, Data(0));
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), kErrCanceled));
  EXPECT_EQ(exec->Steps[2].Status, StepStatus::kFailed);
  // Steps 2 and 1 are undone after the base context was cancelled, yet neither undo sees a
  // finished context. A compensation handed the cancelled context itself would record true here.
  EXPECT_EQ(r.undo_ctx_done, (std::vector<bool>{false, false}));
  EXPECT_EQ(r.undo_ctx_values, (std::vector<std::string>{"req-7", "req-7"}));
}

TEST(SagaTest, FixedClockStampsEveryTime) {
  Recorder r;
  const Time fixed = Time::Date(2030, 1, 2, 3, 4, 5, 6);
  Coordinator c(nullptr, [&] { return fixed; });
  auto [exec, status] = c.Run(Context::Background(), "run", r.steps(4), Data(0));
  ASSERT_FALSE(status);
  EXPECT_EQ(exec->StartedAt, fixed);
  EXPECT_EQ(exec->EndedAt, fixed);
  // Step 4 is the one that fails, so indexes 0 to 3 were started; index 4 was skipped and is left
  // out.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(exec->Steps[i].StartedAt, fixed) << i;
    EXPECT_EQ(exec->Steps[i].Duration, Duration::zero()) << i;
  }
  // Just the three steps that succeeded before the failure get a compensation time.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(exec->Steps[i].CompensateAt, fixed) << i;
}

TEST(SagaTest, StepWithoutActionFailsInsteadOfCrashing) {
  Recorder r;
  std::vector<Step> steps = r.steps(0);
  steps[1].Action = nullptr;
  auto [exec, status] = Coordinator().Run(Context::Background(), "run", steps, Data(0));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "saga: step \"s2\" has no action");
  // Step 2 fails without a log line, since there was no action to write one, and step 1 is still
  // undone with its input 0.
  EXPECT_EQ(r.log, (std::vector<std::string>{"do 1 got 0", "undo 1 got 0"}));
}

TEST(SagaTest, StepStatusText) {
  EXPECT_EQ(String(StepStatus::kCompensationFailed), "compensation_failed");
  EXPECT_EQ(String(StepStatus::kSkipped), "skipped");
  // A value outside the named statuses is printed with its number instead of being rejected.
  EXPECT_EQ(String(static_cast<StepStatus>(9)), "StepStatus(9)");
}

}  // namespace
}  // namespace qmhub::saga
