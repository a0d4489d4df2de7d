// What one owner's requests may take of the server: OutboundLimiter admits
// the requests that wait on a remote peer (a media server, relays) in an
// owner's name, at most so many of one owner's and of everyone's at once;
// ContentQuota bounds the bytes of one owner's content folders as uploads
// arrive. Both are built once by the API and are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"

namespace orvanta::api {

// A reservation that would take an owner's content folders past the limit.
inline constexpr ErrorCode kQuotaExceeded{"content storage limit reached"};

class OutboundLimiter {
 public:
  // One admitted request; the place is given back when it is destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : limiter_(std::exchange(other.limiter_, nullptr)), owner_(std::move(other.owner_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class OutboundLimiter;
    Slot(OutboundLimiter* limiter, std::string owner) : limiter_(limiter), owner_(std::move(owner)) {}
    OutboundLimiter* limiter_;
    std::string owner_;
  };

  // At most `perOwner` requests of one owner and `total` of all owners at
  // once (each at least 1).
  OutboundLimiter(size_t perOwner, size_t total);
  OutboundLimiter(const OutboundLimiter&) = delete;
  OutboundLimiter& operator=(const OutboundLimiter&) = delete;

  // A place for one request of the owner; nullopt when the owner or
  // everyone has as many in progress as allowed. Never waits.
  std::optional<Slot> TryAcquire(std::string_view owner) EXCLUDES(mu_);

  size_t PerOwner() const { return perOwner_; }
  size_t Total() const { return total_; }
  // The requests in progress now: the owner's, and everyone's.
  size_t InProgress(std::string_view owner) const EXCLUDES(mu_);
  size_t InProgress() const EXCLUDES(mu_);

 private:
  void release(const std::string& owner) EXCLUDES(mu_);

  // Constant after construction.
  const size_t perOwner_;
  const size_t total_;

  // State below is protected by mu_.
  mutable Mutex mu_;
  // Only owners with a request in progress have an entry.
  std::unordered_map<std::string, size_t> byOwner_ GUARDED_BY(mu_);
  size_t inProgress_ GUARDED_BY(mu_) = 0;
};

// The limit on the bytes of one owner's content folders. An upload reserves
// its bytes as they arrive; a reservation fails when the owner's folders as
// they were when the upload began, plus what the owner's other uploads hold
// or have stored since, plus the reservation would pass the limit. Files
// replaced or removed meanwhile are not subtracted until the next upload
// measures the folders again, so the count errs only towards refusing.
class ContentQuota {
 public:
  // One upload's reservation; given back (what was not stored) when destroyed.
  class Upload {
   public:
    Upload(Upload&& other) noexcept
        : quota_(std::exchange(other.quota_, nullptr)),
          owner_(std::move(other.owner_)),
          measured_(other.measured_),
          mark_(other.mark_),
          reserved_(other.reserved_) {}
    Upload& operator=(Upload&&) = delete;
    Upload(const Upload&) = delete;
    ~Upload();

    // Fails with kQuotaExceeded, reserving nothing, when `bytes` more would
    // pass the limit.
    Status Reserve(uint64_t bytes);
    // The reserved bytes are in the owner's folders now.
    void Stored();

   private:
    friend class ContentQuota;
    Upload(ContentQuota* quota, std::string owner, uint64_t measured, uint64_t mark)
        : quota_(quota), owner_(std::move(owner)), measured_(measured), mark_(mark) {}
    ContentQuota* quota_;  // nullptr: no limit, or moved from
    std::string owner_;
    uint64_t measured_;     // the owner's folders when the upload began
    uint64_t mark_;         // the owner's Owner::stored when the upload began
    uint64_t reserved_ = 0;
  };

  // `limit` bytes per owner; 0 for no limit.
  explicit ContentQuota(uint64_t limit) : limit_(limit) {}
  ContentQuota(const ContentQuota&) = delete;
  ContentQuota& operator=(const ContentQuota&) = delete;

  uint64_t Limit() const { return limit_; }

  // Begins an upload of the owner. `measure` gives the bytes the owner's
  // content folders hold now (upload temporaries left out); it runs without
  // the lock and only when there is a limit. Fails with its error.
  Result<Upload> Begin(const std::string& owner, const std::function<Result<uint64_t>()>& measure) EXCLUDES(mu_);

 private:
  struct Owner {
    size_t uploads = 0;    // uploads begun and not yet ended
    uint64_t reserved = 0;  // their bytes not yet stored
    uint64_t stored = 0;    // bytes stored by uploads since the entry was made
  };
  Status reserve(Upload& upload, uint64_t bytes) EXCLUDES(mu_);
  void stored(Upload& upload) EXCLUDES(mu_);
  void end(Upload& upload) EXCLUDES(mu_);

  // Constant after construction.
  const uint64_t limit_;

  // State below is protected by mu_.
  Mutex mu_;
  std::unordered_map<std::string, Owner> owners_ GUARDED_BY(mu_);  // owners with an upload going on
};

}  // namespace orvanta::api
