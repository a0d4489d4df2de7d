#include "timer/timer.h"

#include <pthread.h>

#include <algorithm>

namespace orvanta::timer {

void SystemClock::WaitUntil(UniqueLock& lock, CondVar& cv, TimePoint deadline) {
  if (deadline == TimePoint::max()) {
    cv.wait(lock);
  } else {
    // A wait on the system clock follows changes of the wall clock, so a
    // firing is not missed when the clock is set forward.
    cv.wait_until(lock, deadline);
  }
}

Timer::Timer(size_t maxConcurrentRuns, Clock* clock)
    : maxRuns_(std::max<size_t>(maxConcurrentRuns, 1)), clock_(clock != nullptr ? *clock : systemClock_) {}

Timer::~Timer() { Stop(); }

Result<EntryID> Timer::AddFunc(std::string_view expression, Job job, Job skipped) {
  CronSchedule schedule = TRY(CronSchedule::Parse(expression));
  return Add(schedule, std::move(job), std::move(skipped));
}

namespace {

// A job that has no use for the firing's time, as a FiringJob; none stays none.
FiringJob ignoringTime(Job job) {
  if (!job) return {};
  return [job = std::move(job)](Clock::TimePoint) { job(); };
}

}  // namespace

EntryID Timer::Add(const CronSchedule& schedule, Job job, Job skipped) {
  return add(std::make_shared<CronSchedule>(schedule), std::chrono::minutes(0), ignoringTime(std::move(job)),
             std::move(skipped));
}

EntryID Timer::Add(std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, Job job, Job skipped) {
  return add(std::move(schedule), jitter, ignoringTime(std::move(job)), std::move(skipped));
}

EntryID Timer::Add(std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, FiringJob job,
                   Job skipped) {
  return add(std::move(schedule), jitter, std::move(job), std::move(skipped));
}

EntryID Timer::add(std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, FiringJob job,
                   Job skipped) {
  MutexLock lock(mu_);
  EntryID id = nextID_++;
  Item& item = entries_.emplace(id, Item{std::move(schedule), std::max(jitter, std::chrono::minutes(0)), {},
                                         std::move(job), std::move(skipped)})
                   .first->second;
  if (started_ && !stopping_) {
    item.done = clock_.Now();
    reschedule(id, item, item.done);
    timerCv_.notify_one();
  }
  return id;
}

bool Timer::Update(EntryID id, const CronSchedule& schedule, Job job, Job skipped) {
  return Update(id, std::make_shared<CronSchedule>(schedule), std::chrono::minutes(0), ignoringTime(std::move(job)),
                std::move(skipped));
}

bool Timer::Update(EntryID id, std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, Job job,
                   Job skipped) {
  return Update(id, std::move(schedule), jitter, ignoringTime(std::move(job)), std::move(skipped));
}

bool Timer::Update(EntryID id, std::shared_ptr<const Schedule> schedule, std::chrono::minutes jitter, FiringJob job,
                   Job skipped) {
  MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Item& item = it->second;
  item.schedule = std::move(schedule);
  item.jitter = std::max(jitter, std::chrono::minutes(0));
  item.job = std::move(job);
  item.skipped = std::move(skipped);
  if (started_ && !stopping_) {
    // A schedule time within the last `jitter` minutes that has not fired
    // yet may still fire; with no delay this is the first time after now.
    Clock::TimePoint now = clock_.Now();
    reschedule(id, item, std::max(now - item.jitter, item.done));
    timerCv_.notify_one();
  }
  return true;
}

void Timer::Remove(EntryID id) {
  MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  queue_.erase({it->second.next, id});
  if (it->second.waiting) std::erase_if(waiting_, [id](const Waiting& w) { return w.id == id; });
  entries_.erase(it);
  // The timer thread may now sleep longer; it finds out when it wakes, and a
  // wake for a removed entry costs one look at the queue.
}

std::vector<TimerEntry> Timer::Entries() const {
  MutexLock lock(mu_);
  std::vector<TimerEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, item] : entries_) out.push_back({id, item.next, item.job, item.rule});
  return out;
}

std::optional<TimerEntry> Timer::Entry(EntryID id) const {
  MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return TimerEntry{id, it->second.next, it->second.job, it->second.rule};
}

void Timer::Start() {
  MutexLock lock(mu_);
  if (started_) return;
  started_ = true;
  Clock::TimePoint now = clock_.Now();
  for (auto& [id, item] : entries_) {
    item.done = now;
    reschedule(id, item, now);
  }
  timerThread_ = std::thread([this] { timerLoop(); });
}

void Timer::Stop() {
  stopFiring();
  joinThreads();
}

size_t Timer::Drain(std::chrono::milliseconds bound) {
  stopFiring();
  // The real time, not the replaceable clock's: this bounds a process's end.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (RunningJobs() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const size_t left = RunningJobs();
  if (left == 0) joinThreads();
  return left;
}

void Timer::stopFiring() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    waiting_.clear();
  }
  timerCv_.notify_all();
  runCv_.notify_all();
}

void Timer::joinThreads() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    threads.swap(runThreads_);
    if (timerThread_.joinable()) threads.push_back(std::move(timerThread_));
  }
  for (auto& t : threads) t.join();
}

size_t Timer::RunThreads() const {
  MutexLock lock(mu_);
  return runThreads_.size();
}

size_t Timer::RunningJobs() const {
  MutexLock lock(mu_);
  return busy_;
}

size_t Timer::WaitingFirings() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

void Timer::reschedule(EntryID id, Item& item, Clock::TimePoint from) {
  queue_.erase({item.next, id});
  item.rule = item.schedule->Next(from);
  item.next = item.rule;
  if (item.rule == Clock::TimePoint::max()) return;
  if (item.jitter.count() > 0) {
    auto delay = std::uniform_int_distribution<int64_t>(0, item.jitter.count())(random_);
    item.next += std::chrono::minutes(delay);
  }
  queue_.insert({item.next, id});
}

void Timer::timerLoop() {
  pthread_setname_np(pthread_self(), "orvanta-timer");  // for top -H and the benchmark
  UniqueLock lock(mu_);
  std::vector<Job> skipped;
  while (!stopping_) {
    Clock::TimePoint now = clock_.Now();
    // Every entry due by now fires once, in the order of its firing time (ids
    // break ties); a timer that woke late does not fire missed times twice.
    // An entry whose last firing still waits for a thread gets no second one,
    // so a saturated pool does not pile up firings that later drain as bursts.
    while (!queue_.empty() && queue_.begin()->first <= now) {
      EntryID id = queue_.begin()->second;
      Item& item = entries_.at(id);
      if (item.waiting) {
        if (item.skipped) skipped.push_back(item.skipped);
      } else {
        item.waiting = true;
        waiting_.push_back({id, item.rule});
      }
      item.done = item.rule;
      // From now rather than from the time that fired: a timer that woke
      // late, or a delay longer than the gap to the next time, fires once.
      reschedule(id, item, now);
    }
    if (!skipped.empty()) {
      lock.unlock();
      for (const Job& note : skipped) note();
      skipped.clear();
      lock.lock();
      if (stopping_) break;
    }
    size_t idle = runThreads_.size() - busy_;
    for (size_t want = waiting_.size(); want > idle && runThreads_.size() < maxRuns_; ++idle) {
      runThreads_.emplace_back([this] { runLoop(); });
    }
    if (!waiting_.empty()) runCv_.notify_all();
    clock_.WaitUntil(lock, timerCv_, queue_.empty() ? Clock::TimePoint::max() : queue_.begin()->first);
  }
}

void Timer::runLoop() {
  pthread_setname_np(pthread_self(), "orvanta-run");
  UniqueLock lock(mu_);
  while (true) {
    runCv_.wait(lock, [this]() REQUIRES(mu_) { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // A waiting id always names an entry: Remove takes its firing out. The
    // job is read now, so a firing of an entry updated meanwhile runs the new one.
    const Waiting firing = waiting_.front();
    Item& item = entries_.at(firing.id);
    waiting_.pop_front();
    item.waiting = false;
    FiringJob job = item.job;
    ++busy_;
    lock.unlock();
    try {
      job(firing.firing);
    } catch (...) {
      // A job's exception must not end the process; the thread goes on.
    }
    job = {};  // the job's captures go before the lock is taken again
    lock.lock();
    --busy_;
  }
}

}  // namespace orvanta::timer
