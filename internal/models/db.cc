#include "internal/models/db.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "pkg/log.h"

namespace pellora::models {

base::Result<std::shared_ptr<DB>> DB::Open(const std::string& path, base::Clock& clock) {
  auto db = std::shared_ptr<DB>(new DB(path, clock));
  auto c = db->Connect();
  if (!c) return base::Fail(c.error());
  db->Give(std::move(*c));
  return db;
}

base::Result<std::unique_ptr<SQLite::Database>> DB::Connect() {
  try {
    auto c = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    c->setBusyTimeout(5000);
    return c;
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

std::unique_ptr<SQLite::Database> DB::Take() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (open_ < kMaxConnections) {
      open_++;
      lock.unlock();
      auto c = Connect();
      if (c) return std::move(*c);
      lock.lock();
      open_--;
      return nullptr;
    }
    cv_.wait(lock);
  }
}

void DB::Give(std::unique_ptr<SQLite::Database> c) {
  {
    std::lock_guard lock(mu_);
    if (open_ == 0) open_ = 1;  // the first connection, from Open
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

base::Status DB::With(const std::function<void(SQLite::Database&)>& fn) {
  auto c = Take();
  if (!c) return base::Fail(fmt::format("unable to open database file {}", path_));
  base::Status st = base::Ok();
  try {
    fn(*c);
  } catch (const std::exception& e) {
    st = base::Fail(std::string(e.what()));
  }
  Give(std::move(c));
  return st;
}

base::Status DB::Write(const std::function<void(SQLite::Database&)>& fn) {
  std::lock_guard lock(writeMu_);
  return With(fn);
}

base::Status DB::Tx(const std::function<void(SQLite::Database&)>& fn, bool immediate) {
  return Write([&](SQLite::Database& c) {
    c.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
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
std::mutex theMu;
std::shared_ptr<DB>& TheSlot() {
  static std::shared_ptr<DB> db;
  return db;
}
}  // namespace

std::shared_ptr<DB> TheDB() {
  std::lock_guard lock(theMu);
  return TheSlot();
}

void PublishDB(std::shared_ptr<DB> db) {
  std::lock_guard lock(theMu);
  TheSlot() = std::move(db);
}

std::string TimeText(base::WallTime t) {
  std::string s;
  pkg::AppendStoredTime(s, t);
  return s;
}

base::Result<base::WallTime> ParseTimeText(std::string_view s) {
  auto bad = [&] { return base::Fail(fmt::format("parsing time {}: bad format", base::Quote(s))); };
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    auto r = std::from_chars(s.data() + at, s.data() + at + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + at + len;
  };
  std::tm tm{};
  int year, mon, day, hour, min, sec;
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
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (digits == 0) return bad();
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
    return bad();
  }
  if (i != s.size()) return bad();
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  int64_t secs = static_cast<int64_t>(::timegm(&tm)) - offset;
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(std::chrono::seconds(secs) +
                                                                             std::chrono::nanoseconds(nanos)));
}

}  // namespace pellora::models
