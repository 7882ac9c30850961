// What the installer download checks and counts: the trusted hosts, the request's validation
// and the progress line.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::update {

// The built-in hosts (a port is dropped) plus TAMSEL_UPDATE_HOSTS (comma-separated), each
// trimmed and lower-cased, empty entries skipped. Read anew for every download.
std::set<std::string> TrustedHosts(const std::string& version_host, const std::string& download_host);

// Checks a download request; the failure's text is the reply's. Returns the trimmed version.
base::Result<std::string> Validate(std::string_view address, std::string_view version,
                                   const std::set<std::string>& trusted);

// Why `url` may not be fetched as a hop of the download (https on a trusted host); none when it may.
base::Status CheckHop(std::string_view url, const std::set<std::string>& trusted);

// Counts the installer's bytes and prints "下载进度: %.2f%%\r" for each chunk; `on_percent`
// (may be unset) hears the percentage whenever its two-decimal value changes.
struct ProgressWriter {
  int64_t Total = 0;
  int64_t Downloaded = 0;
  base::TimePoint StartTime{};
  std::function<void(double)> on_percent{};
  int64_t last_hundredths = -1;

  // The percentage with two decimals, at most 100; 0 when Total is unknown.
  double Percent() const;
  void Write(size_t n);
};

}  // namespace pellora::update
