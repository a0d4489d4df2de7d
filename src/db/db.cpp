#include "db/db.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "db/engine.h"
#include "db/firings.h"
#include "db/shared_rows.h"
#include "metrics/families.h"

namespace orvanta::db {

Status CreateAll(Executor& db, std::span<const Table> group) {
  for (const Table& t : group) {
    if (auto r = db.Exec(t.sql); !r) {
      return Fail(r.error().wrap(fmt::format("failed to create {}", t.name)));
    }
  }
  return {};
}

namespace {

// Indexes for the lookups every bot request makes: an owner's bots, newest
// first, and a bot's settings rows by its id (also what the cascades of a
// bot's deletion look up). Without them each lookup scans its whole table.
// A bot's relays come in id order straight from their index (it holds the
// row id), where the unique (bot_id, url) index would need a sort.
constexpr std::array<Table, 4> kLookupIndexes{{
    {"bots owner index", "CREATE INDEX IF NOT EXISTS idx_bots_owner_created ON bots(owner_pubkey, created_at)"},
    {"post_config index", "CREATE INDEX IF NOT EXISTS idx_post_config_bot ON post_config(bot_id)"},
    {"media_config index", "CREATE INDEX IF NOT EXISTS idx_media_config_bot ON media_config(bot_id)"},
    {"relays index", "CREATE INDEX IF NOT EXISTS idx_relays_bot ON relays(bot_id)"},
}};

// The tables whose statements read the same on both engines, made after
// each engine's own.
Status createPortable(Executor& db) {
  TRY(CreateSharedTables(db));
  return CreateFiringTables(db);
}

}  // namespace

// ---- WriteGate ----

bool WriteGate::Acquire(std::chrono::steady_clock::time_point deadline) {
  UniqueLock lock(mu_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return true;
  }
  Waiter me;
  auto at = waiters_.insert(waiters_.end(), &me);
  bool got = me.cv.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return !held_ && waiters_.front() == &me; });
  waiters_.erase(at);
  if (got) {
    held_ = true;
  } else if (!held_ && !waiters_.empty()) {
    waiters_.front()->cv.notify_one();  // the turn this waiter gave up
  }
  return got;
}

void WriteGate::Release() {
  MutexLock lock(mu_);
  held_ = false;
  if (!waiters_.empty()) waiters_.front()->cv.notify_one();
}

// ---- DB ----

DB::DB(std::unique_ptr<Engine> engine, std::unique_ptr<Conn> first) : engine_(std::move(engine)), open_(1) {
  idle_.push_back(std::move(first));
}

DB::~DB() {
  {
    MutexLock lock(announceMu_);
    stopAnnouncing_ = true;
  }
  announced_.notify_all();
  if (announcer_.joinable()) announcer_.join();
}

void DB::Announce(std::string_view channel) {
  if (driver() != Driver::kPostgres) return;
  {
    MutexLock lock(announceMu_);
    if (stopAnnouncing_) return;
    if (!announcer_.joinable()) announcer_ = std::thread([this] { announceLoop(); });
    announcing_.emplace(channel);
  }
  announced_.notify_all();
}

void DB::announceLoop() {
  pthread_setname_np(pthread_self(), "orvanta-announce");
  UniqueLock lock(announceMu_);
  for (;;) {
    announced_.wait(lock, [this]() REQUIRES(announceMu_) { return stopAnnouncing_ || !announcing_.empty(); });
    if (stopAnnouncing_) return;
    std::set<std::string, std::less<>> channels = std::move(announcing_);
    announcing_.clear();
    lock.unlock();
    for (const std::string& channel : channels) (void)Notify(channel);
    lock.lock();
    // What comes in the gap goes out as one, after it.
    announced_.wait_until(lock, std::chrono::steady_clock::now() + kAnnounceGap,
                          [this]() REQUIRES(announceMu_) { return stopAnnouncing_; });
  }
}

Result<std::unique_ptr<DB>> DB::open(Result<std::unique_ptr<Engine>> engine) {
  if (!engine) return Fail(engine.error());
  auto conn = TRY((*engine)->Open());
  return std::unique_ptr<DB>(new DB(std::move(*engine), std::move(conn)));
}

Result<std::unique_ptr<DB>> DB::New(const std::string& path) { return open(NewSQLiteEngine(path)); }

Result<std::unique_ptr<DB>> DB::NewPostgres(const std::string& url) { return open(NewPostgresEngine(url)); }

Driver DB::driver() const { return engine_->driver(); }

Status DB::Initialize() {
  if (!engine_->SchemaInTransaction()) {
    TRY(engine_->CreateSchema(*this));
    return createPortable(*this);
  }
  auto tx = TRY(Begin());
  TRY(engine_->CreateSchema(tx));
  TRY(createPortable(tx));
  return tx.Commit();
}

Result<std::unique_ptr<Listener>> DB::Listen(std::string channel, std::function<void()> onNotice) {
  return engine_->Listen(std::move(channel), std::move(onNotice));
}

Status DB::CreateLookupIndexes() { return CreateAll(*this, kLookupIndexes); }

Status DB::Checkpoint() { return engine_->Checkpoint(*this); }

size_t DB::OpenConnections() const {
  MutexLock lock(mu_);
  return open_;
}

uint64_t DB::PoolWaits() const {
  MutexLock lock(mu_);
  return poolWaits_;
}

Result<std::unique_ptr<Conn>> DB::acquire() {
  const size_t maxOpen = engine_->MaxOpen();
  {
    UniqueLock lock(mu_);
    if (idle_.empty() && maxOpen != 0 && open_ >= maxOpen) {
      ++poolWaits_;
      const auto from = std::chrono::steady_clock::now();
      released_.wait(lock, [&]() REQUIRES(mu_) { return !idle_.empty() || open_ < maxOpen; });
      metrics::DBPoolWaits().Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    ++open_;  // taken now, so that waiters count it while it opens
  }
  auto conn = engine_->Open();
  if (!conn) {
    MutexLock lock(mu_);
    --open_;
    released_.notify_one();
    return Fail(conn.error());
  }
  return std::move(*conn);
}

void DB::release(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  // A transaction left open (BEGIN through Exec, or a failed ROLLBACK) must
  // not leak into the next user of the connection.
  if (conn->Usable() && conn->InTransaction()) (void)conn->Run("ROLLBACK", {}, nullptr);
  bool keep = conn->Usable() && !conn->InTransaction();
  std::unique_ptr<Conn> closing;
  {
    MutexLock lock(mu_);
    if (keep && idle_.size() < engine_->MaxIdle()) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      closing = std::move(conn);
    }
  }
  released_.notify_one();
  // `closing` closes here, outside the lock.
}

Status DB::enterWrite() {
  if (!engine_->OneWriter()) return {};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMillis);
  if (!writeGate_.Acquire(deadline)) return Fail(kBusy);
  return {};
}

void DB::leaveWrite() {
  if (engine_->OneWriter()) writeGate_.Release();
}

Result<ExecResult> DB::exec(std::string_view sql, const Args& args) {
  TRY(enterWrite());
  auto conn = acquire();
  if (!conn) {
    leaveWrite();
    return Fail(conn.error());
  }
  auto res = (*conn)->Run(sql, args, nullptr);
  release(std::move(*conn));
  leaveWrite();
  return res;
}

Result<Rows> DB::query(std::string_view sql, const Args& args) {
  auto conn = TRY(acquire());
  Rows rows;
  auto res = conn->Run(sql, args, &rows);
  release(std::move(conn));
  if (!res) return Fail(res.error());
  return rows;
}

Result<Tx> DB::Begin() { return begin(engine_->BeginWrite(), true); }

Result<Tx> DB::BeginRead() { return begin(engine_->BeginRead(), false); }

Result<Tx> DB::begin(std::string_view statement, bool write) {
  if (write) TRY(enterWrite());
  auto conn = acquire();
  Status st;
  if (!conn) {
    st = Fail(conn.error());
  } else if (auto r = (*conn)->Run(statement, {}, nullptr); !r) {
    st = Fail(r.error());
  }
  if (!st) {
    if (conn) release(std::move(*conn));
    if (write) leaveWrite();
    return Fail(st.error());
  }
  return Tx(this, std::move(*conn), write);
}

// ---- Tx ----

Tx::Tx(DB* db, std::unique_ptr<Conn> conn, bool holdsGate)
    : db_(db), conn_(std::move(conn)), holdsGate_(holdsGate) {}

Tx::Tx(Tx&& other) noexcept
    : db_(other.db_), conn_(std::move(other.conn_)), holdsGate_(std::exchange(other.holdsGate_, false)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    Status ignored;
    if (conn_) finish(false, &ignored);
    db_ = other.db_;
    conn_ = std::move(other.conn_);
    holdsGate_ = std::exchange(other.holdsGate_, false);
  }
  return *this;
}

Tx::~Tx() {
  if (conn_) {
    Status ignored;
    finish(false, &ignored);
  }
}

Driver Tx::driver() const { return db_->driver(); }

void Tx::finish(bool commit, Status* result) {
  if (!conn_) {
    *result = Fail(kTxDone);
    return;
  }
  if (commit) {
    if (auto r = conn_->Run("COMMIT", {}, nullptr); !r) *result = Fail(r.error());
  } else if (conn_->InTransaction()) {
    // The engine may already have ended the transaction after some errors;
    // then there is nothing left to roll back.
    if (auto r = conn_->Run("ROLLBACK", {}, nullptr); !r) *result = Fail(r.error());
  }
  // A failed COMMIT leaves the transaction open; release() rolls it back.
  db_->release(std::move(conn_));
  if (holdsGate_) db_->leaveWrite();
  holdsGate_ = false;
}

Status Tx::Commit() {
  Status st;
  finish(true, &st);
  return st;
}

Status Tx::Rollback() {
  Status st;
  finish(false, &st);
  return st;
}

Result<ExecResult> Tx::exec(std::string_view sql, const Args& args) {
  if (!conn_) return Fail(kTxDone);
  return conn_->Run(sql, args, nullptr);
}

Result<Rows> Tx::query(std::string_view sql, const Args& args) {
  if (!conn_) return Fail(kTxDone);
  Rows rows;
  TRY(conn_->Run(sql, args, &rows));
  return rows;
}

}  // namespace orvanta::db
