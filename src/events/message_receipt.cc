#include "events/message_receipt.h"

namespace qmhub::events {

void MessageReceipt::Done() {
  std::lock_guard lk(mu_);
  if (m_) (void)m_->Ack();  // the broker delivers again after its ack wait when this is lost
  m_.reset();
}

void MessageReceipt::HandBack() {
  std::lock_guard lk(mu_);
  if (m_) (void)m_->Nak();  // the broker delivers again after its ack wait when this is lost
  m_.reset();
}

void MessageReceipt::StillWorking() {
  std::lock_guard lk(mu_);
  if (m_) (void)m_->InProgress();  // the broker delivers again after its ack wait when this is lost
}

void MessageReceipt::Retry(Duration delay) {
  std::lock_guard lk(mu_);
  // the broker delivers again after its ack wait when this is lost
  if (m_) (void)m_->NakWithDelay(delay);
  m_.reset();
}

}  // namespace qmhub::events
