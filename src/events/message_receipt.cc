#include "events/message_receipt.h"

namespace qmhub::events {

void MessageReceipt::Done() {
  std::lock_guard lk(mu_);
  if (m_) (void)m_->Ack();
  m_.reset();
}

void MessageReceipt::HandBack() {
  std::lock_guard lk(mu_);
  if (m_) (void)m_->Nak();
  m_.reset();
}

void MessageReceipt::StillWorking() {
  std::lock_guard lk(mu_);
  if (m_) (void)m_->InProgress();
}

void MessageReceipt::Retry(Duration delay) {
  std::lock_guard lk(mu_);
  if (m_) (void)m_->NakWithDelay(delay);
  m_.reset();
}

}  // namespace qmhub::events
