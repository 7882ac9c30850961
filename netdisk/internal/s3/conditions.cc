/*
 * Decides from a request's conditional headers whether an operation goes on, comparing ETag lists
 * and HTTP dates with the object's state. Evaluate leaves the parsing to the two helpers and
 * returns at the first condition that does not hold.
 */
#include "netdisk/internal/s3/conditions.h"

#include <ctime>

#include "base/text.h"

namespace netdisk::s3 {

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  const std::string s(base::TrimSpace(text));
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), fmt, &tm);
    // The format must consume the whole text. timegm reads the fields as UTC, whatever the local
    // zone.
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

// Weak and strong tags compare alike: W/"abc" and "abc" both match abc.
bool EtagListMatches(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view one = base::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (one == "*") return true;
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one.size() >= 2 && one.front() == '"' && one.back() == '"') one = one.substr(1, one.size() - 2);
    if (one == etag) return true;
  }
  return false;
}

Precondition Evaluate(const httplib::Request& req, std::string_view prefix, const std::optional<std::string>& etag,
                      int64_t mtime_ns, bool read) {
  auto header = [&](const char* name) -> std::optional<std::string> {
    const std::string full = std::string(prefix) + name;
    if (!req.has_header(full)) return std::nullopt;
    return req.get_header_value(full);
  };
  // Last-Modified is given in whole seconds, and so are the dates compared with it.
  const int64_t mtime = mtime_ns / 1000000000;
  if (auto m = header("If-Match")) {
    // Without an object even "*" fails here, whereas If-None-Match below passes, so
    // "If-None-Match: *" lets a write only create.
    if (!etag || !EtagListMatches(*m, *etag)) return Precondition::kFailed;
  } else if (auto d = header("If-Unmodified-Since")) {
    auto t = ParseHttpDate(*d);
    if (etag && t && mtime > *t) return Precondition::kFailed;
  }
  const Precondition miss = read ? Precondition::kNotModified : Precondition::kFailed;
  if (auto n = header("If-None-Match")) {
    if (etag && EtagListMatches(*n, *etag)) return miss;
  } else if (auto d = header("If-Modified-Since")) {
    auto t = ParseHttpDate(*d);
    // Equality counts as unmodified: a time of 100.9 s is cut to 100 and matches a date of 100.
    if (etag && t && mtime <= *t) return miss;
  }
  return Precondition::kPass;
}

}  // namespace netdisk::s3
