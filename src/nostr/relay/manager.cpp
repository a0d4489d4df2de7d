#include "nostr/relay/manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace orvanta::nostr::relay {

namespace {

bool listed(const std::vector<std::string>& list, const std::string& url) {
  return std::find(list.begin(), list.end(), url) != list.end();
}

void unlist(std::vector<std::string>& list, const std::string& url) {
  list.erase(std::remove(list.begin(), list.end(), url), list.end());
}

void setFlag(std::vector<std::string>& list, const std::string& url, bool on) {
  if (!on) {
    unlist(list, url);
  } else if (!listed(list, url)) {
    list.push_back(url);
  }
}

RelayResult toResult(const std::string& url, Result<Answer> r) {
  RelayResult out;
  out.url = url;
  if (r && r->accepted) {
    out.accepted = true;
    out.message = std::move(r->message);
    return out;
  }
  out.error = r ? Error(kRelayRefused, "msg: " + r->message) : std::move(r).error();
  out.message = out.error->text();
  return out;
}

}  // namespace

Manager::Manager(Logger& logger, ManagerOptions opts)
    : logger_(logger),
      opts_(std::move(opts)),
      runtime_(opts_.dial) {}

Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(Logger& logger, ManagerOptions opts) {
  return std::make_unique<Manager>(logger, std::move(opts));
}

Status Manager::AddRelay(const std::string& url, bool read, bool write) {
  // The exclusive lock only covers the table; every dial happens after it is
  // released, so a relay that never answers holds up its own callers alone.
  std::shared_ptr<Connection> conn;
  bool joined = false;
  {
    MutexLock lock(mu_);
    auto it = relays_.find(url);
    if (it == relays_.end()) {
      if (!read && !write) return {};
      auto made = Connection::New(runtime_, url);
      if (!made) return Fail(made.error().wrap("failed to connect to relay " + url));
      it = relays_.emplace(url, Entry{std::move(*made)}).first;
    } else if (!read && !write) {
      it->second.conn->Close();
      relays_.erase(it);
      unlist(readURLs_, url);
      unlist(writeURLs_, url);
      return {};
    }
    Entry& r = it->second;
    r.read = read;
    r.write = write;
    if (r.joined) {
      setFlag(readURLs_, url, read);
      setFlag(writeURLs_, url, write);
    }
    conn = r.conn;
    joined = r.joined;
  }

  // A first dial, one under way for another caller (both wait for the same
  // one), or a connection that dropped and would fail every later publish.
  // An open connection returns at once.
  auto st = conn->Reopen(Context::Background());
  if (!st) {
    // A URL that never connected is forgotten; one that did stays, and its
    // next publish or AddRelay dials again.
    if (!joined) {
      MutexLock lock(mu_);
      if (auto it = relays_.find(url); it != relays_.end() && it->second.conn == conn && !it->second.joined) {
        relays_.erase(it);
      }
    }
    return Fail(st.error().wrap("failed to connect to relay " + url));
  }
  if (joined) return {};

  MutexLock lock(mu_);
  auto it = relays_.find(url);
  // Gone when another caller's dial of this connection failed and forgot the
  // URL before this caller's dial succeeded.
  if (it == relays_.end()) it = relays_.emplace(url, Entry{conn, read, write}).first;
  Entry& r = it->second;
  if (r.conn == conn && !r.joined) {
    r.joined = true;
    setFlag(readURLs_, url, r.read);
    setFlag(writeURLs_, url, r.write);
  }
  return {};
}

Result<std::vector<std::string>> AcceptedURLs(const std::vector<RelayResult>& results) {
  std::vector<std::string> accepted;
  for (const auto& r : results) {
    if (r.accepted) accepted.push_back(r.url);
  }
  if (accepted.empty()) return Fail(kPublishFailed);
  return accepted;
}

Result<std::vector<RelayResult>> Manager::PublishEventDetailed(const Context& ctx, const Event& ev) {
  std::vector<std::string> urls;
  {
    ReaderLock lock(mu_);
    urls = writeURLs_;
  }
  if (urls.empty()) return Fail(kNoWriteRelays);

  // What the relays' answers fill in, on I/O threads, while this thread waits.
  struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RelayResult> arrived;  // in the order the outcomes came
    std::vector<bool> finished;
    size_t remaining = 0;
  };
  auto out = std::make_shared<Outcomes>();
  out->finished.assign(urls.size(), false);
  out->remaining = urls.size();
  auto record = [out](size_t i, RelayResult r) {
    std::lock_guard l(out->mu);
    if (out->finished[i]) return;
    out->finished[i] = true;
    out->arrived.push_back(std::move(r));
    if (--out->remaining == 0) out->cv.notify_all();
  };

  auto frame = std::make_shared<const std::string>("[\"EVENT\"," + ToJSON(ev) + "]");
  auto deadline = Context::Clock::now() + opts_.publishTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto early = ctx.Err();

  for (size_t i = 0; i < urls.size(); ++i) {
    std::shared_ptr<Connection> conn;
    {
      ReaderLock lock(mu_);
      if (auto it = relays_.find(urls[i]); it != relays_.end()) conn = it->second.conn;
    }
    if (!conn) {
      // Removed since the list was copied: the event is not sent there, so
      // it has no outcome of its own beyond this warning.
      logger_.Warn("Relay not found in connection pool", {{"relay", urls[i]}});
      std::lock_guard l(out->mu);
      out->finished[i] = true;
      --out->remaining;
      continue;
    }
    if (early) {
      record(i, toResult(urls[i], Fail(*early)));
      continue;
    }
    conn->Publish(ev.id, frame, deadline,
                  [record, i, url = urls[i]](Result<Answer> r) { record(i, toResult(url, std::move(r))); });
  }

  std::vector<RelayResult> results;
  {
    std::unique_lock l(out->mu);
    while (out->remaining > 0) {
      // A cancelled context wakes nobody; look at it again shortly. Deadlines
      // end the relays' own waits.
      if (auto e = ctx.Err(); e && e->is(kContextCanceled)) {
        for (size_t i = 0; i < urls.size(); ++i) {
          if (!out->finished[i]) {
            out->finished[i] = true;
            out->arrived.push_back(toResult(urls[i], Fail(*e)));
          }
        }
        out->remaining = 0;
        break;
      }
      out->cv.wait_for(l, std::chrono::milliseconds(50));
    }
    results = std::move(out->arrived);
    out->arrived.clear();
  }

  for (const auto& r : results) {
    if (r.accepted) {
      logger_.Info("Event published successfully", {{"relay", r.url}, {"event_id", ev.id}});
    } else {
      logger_.Warn("Failed to publish event", {{"relay", r.url}, ErrorField(*r.error)});
    }
  }
  return results;
}

std::vector<std::string> Manager::ReadURLs() const {
  ReaderLock lock(mu_);
  return readURLs_;
}

std::vector<std::string> Manager::WriteURLs() const {
  ReaderLock lock(mu_);
  return writeURLs_;
}

}  // namespace orvanta::nostr::relay
