/*
 * Decides what a download may contact and reports how far it has come. TrustedHosts builds the
 * host set for a request, Validate applies it to the requested address, and CheckHop puts the same
 * https and host tests to a redirect's target. ProgressWriter is separate: it adds up chunk sizes,
 * prints the percentage and passes changes to its callback.
 */
#include "internal/app/update/download.h"

#include <cstdio>
#include <cstdlib>

#include "base/http_client.h"
#include "base/text.h"
#include "internal/app/update/version.h"

namespace pellora::update {

namespace {
std::string HostOnly(const std::string& hostport) {
  if (auto hp = base::SplitHostPort(hostport)) return hp->host;
  return hostport;
}
}  // namespace

std::set<std::string> TrustedHosts(const std::string& version_host, const std::string& download_host) {
  std::set<std::string> out;
  auto add = [&](std::string_view h) {
    std::string t = base::ToLower(base::TrimSpace(h));
    if (!t.empty()) out.insert(t);
  };
  add(HostOnly(version_host));
  add(HostOnly(download_host));
  if (const char* env = std::getenv("TAMSEL_UPDATE_HOSTS")) {
    std::string_view rest(env);
    for (;;) {
      auto comma = rest.find(',');
      // With no comma left, substr(0, npos) yields the rest, so the last entry is added before the
      // loop ends.
      add(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

base::Result<std::string> Validate(std::string_view address, std::string_view version,
                                   const std::set<std::string>& trusted) {
  auto parts = base::SplitURL(base::TrimSpace(address));
  if (!parts || parts->scheme != "https" || parts->host.empty())
    return base::Fail("更新包地址非法：必须为 https 链接");
  if (!trusted.contains(base::ToLower(parts->host)))
    return base::Fail("更新包地址不在可信域名内: " + parts->host);
  std::string v(base::TrimSpace(version));
  // The version names a file: only a date's eight digits pass.
  if (!ValidVersion(v)) return base::Fail("版本号非法");
  return v;
}

base::Status CheckHop(std::string_view url, const std::set<std::string>& trusted) {
  auto parts = base::SplitURL(url);
  if (!parts) return base::Fail(parts.error());
  if (parts->scheme != "https") return base::Fail("redirect to " + std::string(url) + " refused: not https");
  if (!trusted.contains(base::ToLower(parts->host)))
    return base::Fail("redirect to " + std::string(url) + " refused: host not trusted");
  return base::Ok();
}

double ProgressWriter::Percent() const {
  if (Total <= 0) return 0;
  // The integer division cuts to hundredths, it does not round: 2 of 3 bytes gives 20000 / 3 =
  // 6666, so 66.66.
  double p = static_cast<double>(Downloaded * 10000 / Total) / 100;
  return p > 100 ? 100 : p;
}

void ProgressWriter::Write(size_t n) {
  Downloaded += static_cast<int64_t>(n);
  double p = Percent();
  std::printf("下载进度: %.2f%%\r", p);
  // Compared as whole hundredths; the 0.5 absorbs floating-point error before the cast. The
  // initial -1 matches no percentage, so the first chunk is reported even at 0.
  auto hundredths = static_cast<int64_t>(p * 100 + 0.5);
  if (on_percent && hundredths != last_hundredths) {
    last_hundredths = hundredths;
    on_percent(p);
  }
}

}  // namespace pellora::update
