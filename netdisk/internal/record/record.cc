/*
 * Appends audit records as JSON lines to a file named after each record's local date, then lists
 * them newest first with filters and a page cursor, or clears them up to a time. Write and Clear
 * hold mu_ throughout, so an append cannot fall between Clear's read of a day and its replacement
 * of the file. List holds mu_ only while collecting file names; a day that can no longer be read
 * afterwards is skipped.
 */
#include "netdisk/internal/record/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/mutex.h"
#include "base/text.h"
#include "netdisk/internal/names/files.h"

namespace netdisk::record {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxLine = 1 << 20;

// Absent keys keep the defaults of Record, so {"action":"x"} decodes with the zero time. A key of
// the wrong type makes get() throw, which drops the line like one that is not JSON.
std::optional<Record> Decode(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    Record r;
    if (j.contains("ts")) {
      auto t = names::ParseTime(j["ts"].get<std::string>());
      if (!t) return std::nullopt;
      r.ts = *t;
    }
    if (j.contains("action")) r.action = j["action"].get<std::string>();
    if (j.contains("path")) r.path = j["path"].get<std::string>();
    if (j.contains("size")) r.size = j["size"].get<int64_t>();
    if (j.contains("ip")) r.ip = j["ip"].get<std::string>();
    if (j.contains("task")) r.task = j["task"].get<std::string>();
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Every decodable record of a day file in file order; nullopt when the file cannot be read
// (a line above 1 MiB included).
std::optional<std::vector<Record>> ReadDay(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<Record> out;
  std::string line;
  while (std::getline(f, line)) {
    // One oversized line makes the whole day unreadable: List passes over it, and Clear leaves the
    // file unless its date puts it wholly before the bound.
    if (line.size() > kMaxLine) return std::nullopt;
    auto t = std::string(base::TrimSpace(line));
    if (t.empty()) continue;
    if (auto r = Decode(t)) out.push_back(std::move(*r));
  }
  // Reaching the end of the file also stops getline; only bad() tells a read error from that.
  if (f.bad()) return std::nullopt;
  return out;
}

bool Matches(const Record& r, const Query& q) {
  if (!names::IsZero(q.before) && !(r.ts < q.before)) return false;
  if (!q.action.empty() && r.action != q.action) return false;
  if (!q.ip.empty() && r.ip != q.ip) return false;
  if (!q.path.empty() && r.path.find(q.path) == std::string::npos) return false;
  return true;
}

// Stable, so records with equal times keep the order they had in the file.
void NewestFirst(std::vector<Record>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Record& a, const Record& b) { return a.ts > b.ts; });
}

}  // namespace

nlohmann::ordered_json ToJSON(const Record& r) {
  nlohmann::ordered_json j;
  j["ts"] = names::FormatTime(r.ts);
  j["action"] = r.action;
  j["path"] = r.path;
  if (r.size != 0) j["size"] = r.size;
  j["ip"] = r.ip;
  if (!r.task.empty()) j["task"] = r.task;
  return j;
}

base::Status Store::Write(names::Time ts, const std::string& action, const std::string& path, int64_t size,
                          const std::string& ip, const std::string& task) {
  if (action.empty()) return base::Fail("record: action is required");
  Record r{names::IsZero(ts) ? clock_.WallNow() : ts, action, path, size, ip, task};
  // The replace handler substitutes invalid UTF-8, for instance in a path, where dump would
  // otherwise throw.
  const std::string line =
      ToJSON(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  const std::string file = dir_ + "/" + names::LocalDate(r.ts) + ".jsonl";
  base::MutexLock lk(mu_);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(names::PathError("open", file, errno));
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(line.size())) return base::Fail(names::PathError("write", file, n < 0 ? err : EIO));
  return base::Ok();
}

// The caller must hold mu_. A failure is reported through `st`, with an empty list returned.
std::vector<std::string> Store::DayFilesLocked(base::Status& st) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    st = base::Fail(names::PathError("open", dir_, ec.value()));
    return out;
  }
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".jsonl")) out.push_back(name);
  }
  // Sorting the reversed range leaves the names descending: 2025-03-02.jsonl comes before
  // 2025-03-01.jsonl.
  std::sort(out.rbegin(), out.rend());
  return out;
}

base::Result<Page> Store::List(const Query& q) {
  // An out-of-range limit is replaced, not clamped to the nearer end: 0 and 500 both become 200.
  const int limit = q.limit >= 1 && q.limit <= 200 ? q.limit : 200;
  std::vector<std::string> days;
  {
    base::MutexLock lk(mu_);
    base::Status st;
    days = DayFilesLocked(st);
    if (!st) return base::Fail(st.error());
  }
  Page page;
  for (const auto& day : days) {
    if (static_cast<int>(page.records.size()) >= limit) break;
    auto recs = ReadDay(dir_ + "/" + day);
    if (!recs) continue;
    std::vector<Record> hit;
    for (auto& r : *recs) {
      if (Matches(r, q)) hit.push_back(std::move(r));
    }
    // Sorted before the cut below, so that a day that does not fit loses its oldest matches.
    NewestFirst(hit);
    for (auto& r : hit) {
      if (static_cast<int>(page.records.size()) >= limit) break;
      page.records.push_back(std::move(r));
    }
  }
  // Names that are no dates break the day order: notes.jsonl is read before 2025-03-01.jsonl,
  // whatever times it holds.
  NewestFirst(page.records);
  // A full page gets a cursor even when nothing older remains; the next page is then empty.
  if (static_cast<int>(page.records.size()) == limit) page.nextBefore = names::FormatTime(page.records.back().ts);
  return page;
}

// Days are handled one by one, so an error return leaves the days already processed cleared.
base::Result<int> Store::Clear(names::Time bound) {
  base::MutexLock lk(mu_);
  base::Status st;
  auto days = DayFilesLocked(st);
  if (!st) return base::Fail(st.error());
  int count = 0;
  const bool bounded = !names::IsZero(bound);
  for (const auto& day : days) {
    const std::string file = dir_ + "/" + day;
    const std::string date = day.substr(0, day.size() - 6);
    auto start = names::LocalMidnight(date);
    auto end = names::NextLocalMidnight(date);
    // A name that is no date starts at the zero time: any bound lies after its end.
    const bool whole = bounded && (!start || !end || *end <= bound);
    // A day starting at or after the bound is left untouched, without being read.
    const bool keep = bounded && start && *start >= bound;
    if (keep) continue;
    if (whole) {
      auto recs = ReadDay(file);
      // Counted before the unlink; an unreadable file is still removed but adds nothing to the
      // count.
      int n = recs ? static_cast<int>(recs->size()) : 0;
      if (::unlink(file.c_str()) != 0) return base::Fail(names::PathError("remove", file, errno));
      count += n;
      continue;
    }
    auto recs = ReadDay(file);
    if (!recs) continue;
    std::vector<Record> kept;
    for (auto& r : *recs) {
      if (!bounded || r.ts < bound) {
        ++count;
      } else {
        kept.push_back(std::move(r));
      }
    }
    // With no bound nothing is kept, so each readable day ends here and its file is removed.
    if (kept.empty()) {
      if (::unlink(file.c_str()) != 0) return base::Fail(names::PathError("remove", file, errno));
      continue;
    }
    NewestFirst(kept);
    std::string body;
    for (const auto& r : kept) body += ToJSON(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    // Flushed before the rename: a crash must not leave the day emptied.
    if (auto w = names::WriteFileReplacing(dir_, day + ".tmp", day, body, true); !w) return base::Fail(w.error());
  }
  return count;
}

}  // namespace netdisk::record
