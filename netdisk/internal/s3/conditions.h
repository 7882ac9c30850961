// HTTP preconditions (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, and the
// x-amz-copy-source-if-* forms of a copy's source) against an object's ETag and time, in the
// order HTTP gives them: If-Match, else If-Unmodified-Since; then If-None-Match, else
// If-Modified-Since. A date that does not parse is ignored, as S3 ignores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace netdisk::s3 {

enum class Precondition { kPass, kNotModified, kFailed };

// `prefix` is "" for the request's own headers or "x-amz-copy-source-" for a copy's source;
// `etag` is the object's (without quotes), nullopt when there is no object. A read answers a
// failed If-None-Match or If-Modified-Since with kNotModified; everything else with kFailed.
Precondition Evaluate(const httplib::Request& req, std::string_view prefix, const std::optional<std::string>& etag,
                      int64_t mtime_ns, bool read);

// Seconds since the epoch of an HTTP date (IMF-fixdate, RFC 850 or asctime form).
std::optional<int64_t> ParseHttpDate(std::string_view text);

// Whether an If-Match / If-None-Match list ("*", or quoted, optionally weak, ETags separated by
// commas) names `etag`.
bool EtagListMatches(std::string_view list, std::string_view etag);

}  // namespace netdisk::s3
