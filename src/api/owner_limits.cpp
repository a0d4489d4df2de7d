#include "api/owner_limits.h"

#include <algorithm>

namespace orvanta::api {

// ---- OutboundLimiter ----

OutboundLimiter::OutboundLimiter(size_t perOwner, size_t total)
    : perOwner_(std::max<size_t>(perOwner, 1)), total_(std::max<size_t>(total, 1)) {}

OutboundLimiter::Slot::~Slot() {
  if (limiter_ != nullptr) limiter_->release(owner_);
}

std::optional<OutboundLimiter::Slot> OutboundLimiter::TryAcquire(std::string_view owner) {
  MutexLock lock(mu_);
  if (inProgress_ >= total_) return std::nullopt;
  auto [it, added] = byOwner_.try_emplace(std::string(owner), 0);
  if (it->second >= perOwner_) return std::nullopt;
  ++it->second;
  ++inProgress_;
  return Slot(this, it->first);
}

void OutboundLimiter::release(const std::string& owner) {
  MutexLock lock(mu_);
  auto it = byOwner_.find(owner);
  if (it == byOwner_.end()) return;
  --inProgress_;
  if (--it->second == 0) byOwner_.erase(it);
}

size_t OutboundLimiter::InProgress(std::string_view owner) const {
  MutexLock lock(mu_);
  auto it = byOwner_.find(std::string(owner));
  return it == byOwner_.end() ? 0 : it->second;
}

size_t OutboundLimiter::InProgress() const {
  MutexLock lock(mu_);
  return inProgress_;
}

// ---- ContentQuota ----

Result<ContentQuota::Upload> ContentQuota::Begin(const std::string& owner,
                                                 const std::function<Result<uint64_t>()>& measure) {
  if (limit_ == 0) return Upload(nullptr, owner, 0, 0);
  uint64_t mark = 0;
  {
    // Registered before the folders are measured: whatever another upload
    // stores from here on is counted, at worst twice (in the folders and as
    // stored since), never not at all.
    MutexLock lock(mu_);
    Owner& o = owners_[owner];
    ++o.uploads;
    mark = o.stored;
  }
  Upload upload(this, owner, 0, mark);
  upload.measured_ = TRY(measure());
  return upload;
}

ContentQuota::Upload::~Upload() {
  if (quota_ != nullptr) quota_->end(*this);
}

Status ContentQuota::Upload::Reserve(uint64_t bytes) {
  if (quota_ == nullptr) return {};
  return quota_->reserve(*this, bytes);
}

void ContentQuota::Upload::Stored() {
  if (quota_ != nullptr) quota_->stored(*this);
}

Status ContentQuota::reserve(Upload& upload, uint64_t bytes) {
  MutexLock lock(mu_);
  Owner& o = owners_[upload.owner_];
  // Every term is at most what the owner's folders and uploads hold, so the
  // sum cannot wrap; the comparison is written so that `bytes` cannot either.
  const uint64_t held = upload.measured_ + (o.stored - upload.mark_) + o.reserved;
  if (held > limit_ || bytes > limit_ - held) return Fail(kQuotaExceeded);
  o.reserved += bytes;
  upload.reserved_ += bytes;
  return {};
}

void ContentQuota::stored(Upload& upload) {
  MutexLock lock(mu_);
  Owner& o = owners_[upload.owner_];
  o.reserved -= upload.reserved_;
  o.stored += upload.reserved_;
  upload.reserved_ = 0;
}

void ContentQuota::end(Upload& upload) {
  MutexLock lock(mu_);
  auto it = owners_.find(upload.owner_);
  if (it == owners_.end()) return;
  it->second.reserved -= upload.reserved_;
  upload.reserved_ = 0;
  // With no upload of the owner left, the next one measures the folders
  // afresh, which holds everything stored so far.
  if (--it->second.uploads == 0) owners_.erase(it);
}

}  // namespace orvanta::api
