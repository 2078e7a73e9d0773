// The standard samplers and the rate-limiting one.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kit/text.h"
#include "tracing/sdk.h"

namespace qmhub::tracing {

namespace {

class AlwaysOn : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    // The parent's trace state is handed back because Tracer::Start takes the new span's state
    // from this result; leaving it empty would cut it off for the children.
    return SamplingResult{SamplingDecision::kRecordAndSample, {}, p.parent.trace_state};
  }
  std::string Description() const override { return "AlwaysOnSampler"; }
};

class AlwaysOff : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    return SamplingResult{SamplingDecision::kDrop, {}, p.parent.trace_state};
  }
  std::string Description() const override { return "AlwaysOffSampler"; }
};

class RatioBased : public Sampler {
 public:
  // Expects a ratio from 0 up to but not including 1, which TraceIDRatioBased ensures. A negative
  // or NaN value would make the conversion to an unsigned integer undefined.
  explicit RatioBased(double ratio)
      : ratio_(ratio),
        // The low 63 bits of the trace id's second half, read big-endian,
        // against ratio * 2^63.
        bound_(static_cast<uint64_t>(ratio * 9223372036854775808.0)) {}

  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    uint64_t x = 0;
    for (int i = 8; i < 16; ++i) x = (x << 8) | p.trace_id[i];
    // The shift brings x into the range 0 to 2^63 - 1, the scale of bound_. With ratio 0.25 the
    // bound is 2^61: a second half starting with byte 0x30 falls below it and is sampled, one
    // starting with 0x40 is not.
    x >>= 1;
    SamplingDecision d = x < bound_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
    return SamplingResult{d, {}, p.parent.trace_state};
  }
  std::string Description() const override {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "TraceIDRatioBased{%g}", ratio_);
    return buf;
  }

 private:
  double ratio_;
  uint64_t bound_;
};

class ParentBasedSampler : public Sampler {
 public:
  explicit ParentBasedSampler(std::shared_ptr<const Sampler> root) : root_(std::move(root)) {}

  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    // Remote and local parents are treated alike; only the sampled flag counts.
    if (p.parent.IsValid()) {
      return p.parent.IsSampled() ? AlwaysSample()->ShouldSample(p)
                                  : NeverSample()->ShouldSample(p);
    }
    return root_->ShouldSample(p);
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }

 private:
  std::shared_ptr<const Sampler> root_;
};

}  // namespace

// The function-local static is built once, even under concurrent first calls, and then shared; the
// sampler has no state.
std::shared_ptr<const Sampler> AlwaysSample() {
  static const auto s = std::make_shared<const AlwaysOn>();
  return s;
}

std::shared_ptr<const Sampler> NeverSample() {
  static const auto s = std::make_shared<const AlwaysOff>();
  return s;
}

std::shared_ptr<const Sampler> TraceIDRatioBased(double ratio) {
  if (ratio >= 1) return AlwaysSample();
  // Written as a negation so that NaN is caught along with zero and negatives. The bound is then
  // 0, which no x is below.
  if (!(ratio > 0)) ratio = 0;
  return std::make_shared<const RatioBased>(ratio);
}

std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root) {
  return std::make_shared<const ParentBasedSampler>(root ? std::move(root) : AlwaysSample());
}

// The bucket size is clamped to 1 through 2^30 before the narrowing to int. Rate 5 gives 5 tokens
// a second and room for 5; rate 0 gives no refill but still room for 1.
RateLimitingSampler::RateLimitingSampler(int64_t rate, RateLimiter::NowFunc now)
    : limiter_(static_cast<double>(rate < 0 ? 0 : rate),
               static_cast<int>(std::max<int64_t>(std::min<int64_t>(rate, 1 << 30), 1)),
               std::move(now)),
      rate_(rate),
      never_(NeverSample()),
      always_(AlwaysSample()) {}

SamplingResult RateLimitingSampler::ShouldSample(const SamplingParameters& p) const {
  if (p.parent.IsValid()) {
    return p.parent.IsSampled() ? always_->ShouldSample(p) : never_->ShouldSample(p);
  }
  // The rate test must come first: at rate 0 the bucket still starts with one token, which would
  // let one root span through.
  if (rate_ > 0 && limiter_.Allow()) return always_->ShouldSample(p);
  return never_->ShouldSample(p);
}

std::string RateLimitingSampler::Description() const {
  return "RateLimitingSampler{rate=" + std::to_string(rate_) + "/s}";
}

std::shared_ptr<RateLimitingSampler> NewRateLimitingSampler(int64_t rate,
                                                            RateLimiter::NowFunc now) {
  return std::make_shared<RateLimitingSampler>(rate, std::move(now));
}

}  // namespace qmhub::tracing
