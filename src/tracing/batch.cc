// The batch span processor: a bounded queue drained by one exporting thread.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tracing/sdk.h"

namespace qmhub::tracing {

struct BatchSpanProcessor::Impl {
  std::shared_ptr<SpanExporter> exporter;
  BatchOptions o;
  ErrorHook on_error;

  // Exports run under this context; Shutdown cancels it when its own
  // deadline passes, so a stuck export cannot outlive the budget.
  Context life;
  CancelFunc cancel_life;

  std::mutex mu;
  std::condition_variable wake;  // to the worker
  std::condition_variable done;  // from the worker
  std::deque<SpanData> queue;
  bool stopping = false;
  bool finished = false;
  uint64_t flush_asked = 0;
  uint64_t flush_done = 0;
  uint64_t dropped = 0;
  std::thread worker;

  // Exports one batch of at most max_export_batch_size spans from the front
  // of the queue. Caller holds lk; it is released during the export.
  void exportOne(std::unique_lock<std::mutex>& lk) {
    size_t n = std::min(queue.size(), o.max_export_batch_size);
    if (n == 0) return;
    std::vector<SpanData> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    lk.unlock();
    Status st;
    if (life.Done()) {
      st = Unexpected(life.Err());
    } else {
      auto [ctx, cancel] = WithTimeout(life, o.export_timeout);
      st = exporter->ExportSpans(ctx, batch);
      cancel();
    }
    if (!st && on_error) on_error(st.error());
    lk.lock();
  }

  void run() {
    std::unique_lock lk(mu);
    auto next = std::chrono::steady_clock::now() + o.batch_timeout;
    while (true) {
      wake.wait_until(lk, next, [&] {
        return stopping || flush_asked > flush_done || queue.size() >= o.max_export_batch_size;
      });
      bool timer = std::chrono::steady_clock::now() >= next;
      uint64_t flush_target = flush_asked;
      // Seen before the drain: a stop asked for during an export is served
      // by the next round, which drains again.
      bool stop = stopping;
      bool drain = stop || flush_target > flush_done;
      if (drain) {
        while (!queue.empty() && !life.Done()) exportOne(lk);
        if (life.Done()) {
          dropped += queue.size();
          queue.clear();
        }
      } else if (queue.size() >= o.max_export_batch_size || timer) {
        exportOne(lk);
      }
      if (timer || drain) next = std::chrono::steady_clock::now() + o.batch_timeout;
      if (flush_target > flush_done) {
        flush_done = flush_target;
        done.notify_all();
      }
      if (stop) {
        finished = true;
        done.notify_all();
        return;
      }
    }
  }
};

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options,
                                       ErrorHook on_error)
    : impl_(std::make_shared<Impl>()) {
  Impl& im = *impl_;
  im.exporter = std::move(exporter);
  if (options.max_export_batch_size == 0) options.max_export_batch_size = 512;
  if (options.max_queue_size == 0) options.max_queue_size = 2048;
  if (options.max_export_batch_size > options.max_queue_size) {
    options.max_export_batch_size = options.max_queue_size;
  }
  if (options.batch_timeout <= std::chrono::nanoseconds::zero()) {
    options.batch_timeout = std::chrono::seconds(5);
  }
  if (options.export_timeout <= std::chrono::nanoseconds::zero()) {
    options.export_timeout = std::chrono::seconds(30);
  }
  im.o = options;
  im.on_error = std::move(on_error);
  auto [life, cancel] = WithCancel(Context::Background());
  im.life = life;
  im.cancel_life = cancel;
  im.worker = std::thread([p = impl_.get()] { p->run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->stopping) {
      // Destroyed without Shutdown: stop at once, exporting nothing more.
      impl_->stopping = true;
      impl_->cancel_life();
    }
    impl_->wake.notify_all();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  if (!span.span_context.IsSampled()) return;
  Impl& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.stopping || im.queue.size() >= im.o.max_queue_size) {
    ++im.dropped;
    return;
  }
  im.queue.push_back(std::move(span));
  if (im.queue.size() >= im.o.max_export_batch_size) im.wake.notify_one();
}

Status BatchSpanProcessor::ForceFlush(const Context& ctx) {
  Impl& im = *impl_;
  auto reg = ctx.OnDone([&im] {
    std::lock_guard g(im.mu);
    im.done.notify_all();
  });
  std::unique_lock lk(im.mu);
  if (im.stopping) return Ok();
  uint64_t target = ++im.flush_asked;
  im.wake.notify_all();
  im.done.wait(lk, [&] { return im.flush_done >= target || im.finished || ctx.Done(); });
  if (im.flush_done >= target || im.finished) return Ok();
  return Unexpected(ctx.Err());
}

Status BatchSpanProcessor::Shutdown(const Context& ctx) {
  Impl& im = *impl_;
  auto reg = ctx.OnDone([&im] {
    im.cancel_life();
    std::lock_guard g(im.mu);
    im.done.notify_all();
  });
  std::unique_lock lk(im.mu);
  if (im.stopping) return Ok();
  im.stopping = true;
  im.wake.notify_all();
  im.done.wait(lk, [&] { return im.finished || ctx.Done(); });
  bool clean = im.finished && !im.life.Done();
  lk.unlock();
  if (clean) return Ok();
  // The budget ran out: exports were cancelled and what was left dropped.
  im.cancel_life();
  return Unexpected(ctx.Err().empty() ? Error(kErrCanceled) : ctx.Err());
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lk(impl_->mu);
  return impl_->dropped;
}

const BatchOptions& BatchSpanProcessor::Options() const { return impl_->o; }

}  // namespace qmhub::tracing
