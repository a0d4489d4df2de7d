#include "nostr/relay/manager.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "common/encoding.h"
#include "metrics/families.h"

namespace orvanta::nostr::relay {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// A relay's answer as its receipt; the relay's own text cut to `maxBytes`.
RelayResult toResult(const std::string& url, Result<Answer> r, size_t maxBytes) {
  RelayResult out;
  out.url = url;
  if (r && r->accepted) {
    out.accepted = true;
    out.message = CutText(std::move(r->message), maxBytes);
    return out;
  }
  out.error = r ? Error(kRelayRefused, CutText("msg: " + r->message, maxBytes)) : std::move(r).error();
  out.message = out.error->text();
  return out;
}

}  // namespace

std::string CutText(std::string text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  const size_t room = maxBytes > kEllipsis.size() ? maxBytes - kEllipsis.size() : 0;
  size_t end = 0;
  while (end < text.size()) {
    size_t n = UTF8SequenceLength(std::string_view(text).substr(end));
    if (n == 0) n = 1;  // a stray byte is one byte of its own
    if (end + n > room) break;
    end += n;
  }
  text.resize(end);
  text += kEllipsis;
  return text;
}

Manager::Manager(Logger& logger, ManagerOptions opts)
    : logger_(logger),
      opts_(std::move(opts)),
      runtime_(opts_.dial),
      openGauge_(metrics::RelayConnections().Add([this] { return static_cast<double>(OpenConnections()); })) {}

Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(Logger& logger, ManagerOptions opts) {
  return std::make_unique<Manager>(logger, std::move(opts));
}

std::vector<Status> Manager::Connect(const std::vector<std::string>& urls) {
  std::vector<Status> out(urls.size());
  std::vector<std::string> keys(urls.size());
  std::vector<std::shared_ptr<Connection>> conns(urls.size());
  std::vector<bool> joined(urls.size(), false);
  auto failed = [&](size_t i, const Error& cause) {
    out[i] = Fail(cause.wrap("failed to connect to relay " + urls[i]));
  };
  // The exclusive lock only covers the table; every dial happens after it is
  // released, so a relay that never answers holds up its own callers alone.
  {
    MutexLock lock(mu_);
    for (size_t i = 0; i < urls.size(); ++i) {
      auto key = NormalizeRelayURL(urls[i]);
      if (!key) {
        failed(i, key.error());
        continue;
      }
      auto it = relays_.find(*key);
      if (it != relays_.end()) {
        it->second.seq = nextSeq_++;  // asked for again: a sweep that began before keeps it
      } else {
        if (relays_.size() >= opts_.maxConnections) {
          failed(i, Error(kTooManyConnections, fmt::format("{} (limit {})", kTooManyConnections.text,
                                                           opts_.maxConnections)));
          continue;
        }
        auto made = Connection::New(runtime_, *key);
        if (!made) {
          failed(i, made.error());
          continue;
        }
        it = relays_.emplace(*key, Entry{std::move(*made), nextSeq_++, false}).first;
      }
      keys[i] = *key;
      conns[i] = it->second.conn;
      joined[i] = it->second.joined;
    }
  }

  // First dials, dials under way for other callers (they wait for the same
  // ones), and connections that dropped and would fail every later publish.
  // Open connections return at once.
  auto dialed = Connection::ReopenAll(conns, Context::Background());

  MutexLock lock(mu_);
  for (size_t i = 0; i < urls.size(); ++i) {
    if (!conns[i]) continue;
    auto it = relays_.find(keys[i]);
    const bool ours = it != relays_.end() && it->second.conn == conns[i];
    if (!dialed[i]) {
      // A URL that never connected is forgotten; one that did stays, and its
      // next publish or Connect dials again.
      if (!joined[i] && ours && !it->second.joined) relays_.erase(it);
      failed(i, dialed[i].error());
      continue;
    }
    if (ours) {
      it->second.joined = true;
    } else if (it == relays_.end() && !conns[i]->IsClosed()) {
      // Another caller's failed dial of this connection forgot the URL before
      // this caller's dial succeeded.
      relays_.emplace(keys[i], Entry{conns[i], nextSeq_++, true});
    }
  }
  return out;
}

std::vector<std::shared_ptr<Connection>> Manager::dialUnpooled(const std::vector<std::string>& urls,
                                                               const Context& ctx, std::vector<Status>& statuses) {
  statuses.assign(urls.size(), Status{});
  std::vector<std::shared_ptr<Connection>> conns(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    auto key = NormalizeRelayURL(urls[i]);
    auto made = key ? Connection::New(runtime_, *key) : Result<std::shared_ptr<Connection>>(Fail(key.error()));
    if (made) {
      conns[i] = std::move(*made);
    } else {
      statuses[i] = Fail(made.error().wrap("failed to connect to relay " + urls[i]));
    }
  }
  auto dialed = Connection::ReopenAll(conns, ctx);
  for (size_t i = 0; i < urls.size(); ++i) {
    if (!conns[i] || dialed[i]) continue;
    statuses[i] = Fail(dialed[i].error().wrap("failed to connect to relay " + urls[i]));
    conns[i]->Close();
    conns[i].reset();
  }
  return conns;
}

std::vector<Status> Manager::Probe(const std::vector<std::string>& urls, const Context& ctx) {
  std::vector<Status> out;
  for (auto& c : dialUnpooled(urls, ctx, out)) {
    if (c) c->Close();
  }
  return out;
}

std::vector<Event> Manager::Query(const std::vector<std::string>& urls, const std::string& filter,
                                  std::chrono::milliseconds timeout, const Context& ctx) {
  const Context bounded = ctx.WithTimeout(timeout);
  std::vector<Status> unreached;  // such a relay adds nothing
  const auto conns = dialUnpooled(urls, bounded, unreached);
  const auto frame = std::make_shared<const std::string>(R"(["REQ","q",)" + filter + "]");
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::steady_clock::duration>(timeout, bounded.Remaining().value_or(timeout));
  std::mutex mu;
  std::condition_variable cv;
  size_t waiting = 0;
  std::vector<std::string> texts;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!conns[i]) continue;
    {
      std::lock_guard lock(mu);
      ++waiting;
    }
    conns[i]->Query("q", frame, deadline, [&](Result<std::vector<std::string>> got) {
      std::lock_guard lock(mu);
      if (got) texts.insert(texts.end(), got->begin(), got->end());
      --waiting;
      cv.notify_all();
    });
  }
  {
    // Every query ends by its answer, the connection's end or its deadline.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting == 0; });
  }
  for (const auto& c : conns) {
    if (c) c->Close();
  }
  std::vector<Event> out;
  for (const std::string& text : texts) {
    auto ev = ParseEvent(text);
    if (!ev || ev->id != ComputeID(*ev) || !CheckSignature(*ev).value_or(false)) continue;
    bool seen = false;
    for (const Event& e : out) seen = seen || e.id == ev->id;
    if (!seen) out.push_back(std::move(*ev));
  }
  return out;
}

Result<std::vector<std::string>> AcceptedURLs(const std::vector<RelayResult>& results) {
  std::vector<std::string> accepted;
  for (const auto& r : results) {
    if (r.accepted) accepted.push_back(r.url);
  }
  if (accepted.empty()) return Fail(kPublishFailed);
  return accepted;
}

Result<std::vector<RelayResult>> Manager::Publish(const Context& ctx, const std::vector<std::string>& given,
                                                  const Event& ev) {
  if (given.empty()) return Fail(kNoWriteRelays);
  // The relays named, once each; a URL that does not normalise cannot be in
  // the pool and is reported under its own spelling.
  std::vector<std::string> urls;
  for (const std::string& u : given) {
    auto key = NormalizeRelayURL(u);
    std::string url = key ? std::string(std::move(*key)) : u;
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }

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
  const size_t maxBytes = opts_.maxMessageBytes;

  for (size_t i = 0; i < urls.size(); ++i) {
    std::shared_ptr<Connection> conn;
    {
      ReaderLock lock(mu_);
      if (auto it = relays_.find(urls[i]); it != relays_.end()) conn = it->second.conn;
    }
    if (!conn) {
      // Never connected, or closed since its caller connected it (no bot
      // lists it any more): the event is not sent there.
      logger_.Warn("Relay not found in connection pool", {{"relay", urls[i]}});
      record(i, toResult(urls[i], Fail(kConnectionClosed), maxBytes));
      continue;
    }
    if (early) {
      record(i, toResult(urls[i], Fail(*early), maxBytes));
      continue;
    }
    conn->Publish(ev.id, frame, deadline,
                  [record, i, url = urls[i], maxBytes](Result<Answer> r) {
                    record(i, toResult(url, std::move(r), maxBytes));
                  });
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
            out->arrived.push_back(toResult(urls[i], Fail(*e), maxBytes));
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

Result<size_t> Manager::CloseUnlisted(const ListedURLs& listed) {
  uint64_t mark;
  {
    ReaderLock lock(mu_);
    mark = nextSeq_;
  }
  auto given = TRY(listed());
  std::set<std::string> keep;
  for (const std::string& u : given) {
    if (auto key = NormalizeRelayURL(u)) keep.insert(std::move(*key));
  }
  std::vector<std::shared_ptr<Connection>> closing;
  {
    MutexLock lock(mu_);
    for (auto it = relays_.begin(); it != relays_.end();) {
      if (it->second.seq < mark && !keep.contains(it->first)) {
        closing.push_back(std::move(it->second.conn));
        it = relays_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Publishes still waiting on these end with "connection closed".
  for (auto& c : closing) c->Close();
  return closing.size();
}

std::vector<std::string> Manager::URLs() const {
  std::vector<std::pair<uint64_t, std::string>> bySeq;
  {
    ReaderLock lock(mu_);
    for (const auto& [url, e] : relays_) bySeq.emplace_back(e.seq, url);
  }
  std::sort(bySeq.begin(), bySeq.end());
  std::vector<std::string> urls;
  for (auto& [seq, url] : bySeq) urls.push_back(std::move(url));
  return urls;
}

size_t Manager::OpenConnections() const {
  size_t open = 0;
  ReaderLock lock(mu_);
  for (const auto& [url, e] : relays_) open += e.conn && e.conn->IsOpen() ? 1 : 0;
  return open;
}

}  // namespace orvanta::nostr::relay
