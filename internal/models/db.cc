/*
 * Keeps a limited pool of SQLite connections to one database file, holds the DB shared by the
 * program, and converts times to and from text. Work goes through With, which takes a connection,
 * sets its deadline for lock waits, runs the callback and gives the connection back. Write adds a
 * mutex, so writers of one DB run one at a time, and Tx wraps Write in a transaction. Standard
 * exceptions from a callback come back as a failed Status.
 */
#include "internal/models/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/time_text.h"
#include "pkg/log.h"

namespace pellora::models {

namespace {

// The waits between two looks at a lock, as SQLite's own busy time-out spaces them.
constexpr int kBusyStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

}  // namespace

// Creates a missing database file itself, empty and with mode 0600, so that SQLite does not create
// it with wider rights; SQLite accepts an empty file as a new database. EEXIST only means there is
// a file whose mode must be looked at.
base::Status RestrictDatabaseFileModes(const std::string& path) {
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return base::Fail(fmt::format("create {}: {}", path, std::strerror(errno)));
  }
  std::vector<std::string> tightened;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string p = path + suffix;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      // The side files come and go, so their absence is normal; the main file, with the empty
      // suffix, must be there.
      if (errno == ENOENT && *suffix) continue;
      return base::Fail(fmt::format("stat {}: {}", p, std::strerror(errno)));
    }
    // The mask covers everything except the owner's read and write: 0644 leaves 044 and is
    // tightened, while 0600 and 0400 leave 0 and stay as they are.
    if ((st.st_mode & 0177) == 0) continue;
    if (::chmod(p.c_str(), 0600) != 0) return base::Fail(fmt::format("chmod {}: {}", p, std::strerror(errno)));
    // `st` was read before the chmod, so the warning shows the old mode.
    tightened.push_back(fmt::format("{} ({:04o})", p, st.st_mode & 07777));
  }
  if (!tightened.empty())
    pkg::AppLog().Warnf("数据库文件权限过宽，已收紧为 0600: {}", fmt::join(tightened, ", "));
  return base::Ok();
}

base::Result<std::shared_ptr<DB>> DB::Open(const std::string& path, base::Clock& clock) {
  // SQLite gives the journal files it creates the main file's mode.
  if (auto st = RestrictDatabaseFileModes(path); !st) return base::Fail(st.error());
  auto db = std::shared_ptr<DB>(new DB(path, clock));
  // Connecting here lets an unusable file fail in Open and not at the first query.
  auto c = db->Connect();
  if (!c) return base::Fail(c.error());
  db->Give(std::move(*c));
  return db;
}

void DB::SetBusyBudget(base::Duration budget, base::Clock* clock) {
  // With reads these values when a call begins, so a change does not move the deadline of a call
  // already running.
  busyBudgetNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count());
  busyClock_.store(clock ? clock : &base::Clock::Real());
}

// SQLite calls this when a lock is held, with the number of earlier calls for that lock; 0 gives
// up with a busy error, 1 tries again. Count 0 waits 1 ms, count 3 waits 10 ms, and 11 or more
// wait 100 ms, cut to what is left before the deadline.
int DB::OnBusy(void* arg, int count) {
  auto* c = static_cast<Conn*>(arg);
  const auto now = c->clock->Now();
  if (now >= c->deadline) return 0;
  const base::Duration step = std::chrono::milliseconds(kBusyStepsMs[std::min<size_t>(count, std::size(kBusyStepsMs) - 1)]);
  (void)c->clock->Sleep(base::Background(), std::min<base::Duration>(step, c->deadline - now));
  return 1;
}

base::Result<std::unique_ptr<DB::Conn>> DB::Connect() {
  try {
    // The busy handler keeps the address of this Conn, so it lives on the heap: moving the
    // unique_ptr through the pool does not move the object.
    auto c = std::make_unique<Conn>(Conn{this, std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)});
    // The budget of one call, not of each lock it waits for.
    sqlite3_busy_handler(c->db->getHandle(), &DB::OnBusy, c.get());
    return c;
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

// Hands out an idle connection, or opens one while fewer than the limit exist, or waits for Give.
// Returns null when opening fails. `open_` counts connections in use as well as idle ones.
std::unique_ptr<DB::Conn> DB::Take() {
  base::ReleasableLock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (open_ < kMaxConnections) {
      // The place is reserved before the lock is released, so other threads cannot pass the limit
      // while this one opens the file; a failure gives it back.
      open_++;
      lock.Unlock();
      auto c = Connect();
      if (c) return std::move(*c);
      lock.Lock();
      open_--;
      return nullptr;
    }
    // The loop looks again after waking, since another thread may have taken the connection first.
    cv_.Wait(mu_);
  }
}

void DB::Give(std::unique_ptr<Conn> c) {
  {
    base::MutexLock lock(mu_);
    // Open connects without Take, so nothing has counted that connection yet.
    if (open_ == 0) open_ = 1;  // the first connection, from Open
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

base::Status DB::With(const std::function<void(SQLite::Database&)>& fn) {
  auto c = Take();
  if (!c) return base::Fail(fmt::format("unable to open database file {}", path_));
  c->clock = busyClock_.load();
  c->deadline = c->clock->Now() + std::chrono::nanoseconds(busyBudgetNs_.load());
  base::Status st = base::Ok();
  // The exception is held as a status so that the connection still returns to the pool; a lost one
  // would take up a place for good.
  try {
    fn(*c->db);
  } catch (const std::exception& e) {
    st = base::Fail(std::string(e.what()));
  }
  Give(std::move(c));
  return st;
}

base::Status DB::Write(const std::function<void(SQLite::Database&)>& fn) {
  // Taken before the connection, so writers that wait here do not use up the pool and readers can
  // go on.
  base::MutexLock lock(writeMu_);
  return With(fn);
}

base::Status DB::Tx(const std::function<void(SQLite::Database&)>& fn, bool immediate) {
  return Write([&](SQLite::Database& c) {
    // IMMEDIATE takes the write lock at the start; DEFERRED waits until a statement needs a lock.
    c.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    // COMMIT is inside the block as well, so a failed commit is rolled back and the connection
    // does not return with a transaction open. An error from ROLLBACK is dropped, because SQLite
    // may have ended the transaction already and the first error is the one to pass on.
    try {
      fn(c);
      c.exec("COMMIT");
    } catch (...) {
      try {
        c.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  });
}

namespace {
base::Mutex theMu;
std::shared_ptr<DB>& TheSlot() REQUIRES(theMu) {
  static std::shared_ptr<DB> db;
  return db;
}
}  // namespace

// Returns a shared pointer, so a caller's DB stays alive even if PublishDB replaces it meanwhile;
// it is null until one is published.
std::shared_ptr<DB> TheDB() {
  base::MutexLock lock(theMu);
  return TheSlot();
}

void PublishDB(std::shared_ptr<DB> db) {
  base::MutexLock lock(theMu);
  TheSlot() = std::move(db);
}

std::string TimeText(base::WallTime t) {
  std::string s;
  base::AppendRFC3339Nano(s, t, {.dateTimeSep = ' ', .utcAsZ = false});
  return s;
}

// Reads a date, a space or T, a time, an optional fraction and a required zone. "2025-03-07
// 14:05:09.5+08:00" gives 500000000 ns and an offset of 28800 s, hence 06:05:09.5 UTC.
base::Result<base::WallTime> ParseTimeText(std::string_view s) {
  auto bad = [&] { return base::Fail(fmt::format("parsing time {}: bad format", base::Quote(s))); };
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    auto r = std::from_chars(s.data() + at, s.data() + at + len, out);
    // The number must fill its whole field, so "1:" in place of two digits is refused.
    return r.ec == std::errc() && r.ptr == s.data() + at + len;
  };
  std::tm tm{};
  int year, mon, day, hour, min, sec;
  // The length test comes first because the later ones index up to s[16] directly.
  if (s.size() < 19 || !num(0, 4, year) || s[4] != '-' || !num(5, 2, mon) || s[7] != '-' || !num(8, 2, day) ||
      (s[10] != ' ' && s[10] != 'T') || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, min) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are passed over without rounding, as they are finer than a
      // nanosecond.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: "5" is one digit, so eight more factors of ten
    // follow.
    for (; digits < 9; digits++) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    // Without a zone the text does not name one moment, so it is refused and not taken as local or
    // UTC.
    return bad();
  }
  if (i != s.size()) return bad();
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone is; an offset east of UTC is positive
  // and so is subtracted.
  int64_t secs = static_cast<int64_t>(::timegm(&tm)) - offset;
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(std::chrono::seconds(secs) +
                                                                             std::chrono::nanoseconds(nanos)));
}

}  // namespace pellora::models
