// The caller's public address as the public-address service sees it, cached for 10 minutes.
#include <cstdlib>

#include "base/http_client.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "base/text.h"
#include "saascliRpc/client.h"
#include "saascliRpc/log.h"

namespace saascli {
namespace {

constexpr auto kPublicIPTTL = std::chrono::minutes(10);
constexpr auto kPublicIPAttemptTimeout = std::chrono::seconds(2);
constexpr int kPublicIPRetries = 2;

}  // namespace

std::string DefaultPublicIPService() {
  const char* env = std::getenv("TAMSEL_PUBLIC_IP_URL");
  return env && *env ? env : "https://api.ipify.org";
}

std::string HttpsCAFile() {
  const char* env = std::getenv("TAMSEL_HTTPS_CA_FILE");
  return env ? env : "";
}

std::optional<std::string> publicIPFromReply(std::string_view body) {
  std::string ip(base::TrimSpace(body));
  if (ip.empty() || base::IP::Parse(ip)) return ip;
  return std::nullopt;
}

std::string Client::GetPublicIp() {
  // Held across the request, so concurrent callers wait for one answer.
  base::MutexLock lk(publicIP_.mu);
  if (!publicIP_.ip.empty() && clock_->Now() < publicIP_.expiry) return publicIP_.ip;

  base::HttpClient http(base::HttpClientOptions{.timeout = kPublicIPAttemptTimeout, .ca_file = HttpsCAFile()});
  base::Result<base::HttpResponse> resp = base::Fail("no attempt");
  for (int attempt = 0; attempt <= kPublicIPRetries && !ctx_.Done(); ++attempt) {
    resp = http.Get(ctx_, publicIPService_);
    if (resp) break;
    CliLogger().Debugf("get public ip attempt {}: {}", attempt + 1, resp.error().Message());
  }
  if (resp && resp->status == 200) {
    // Only an address is an answer: a captive portal's page is not to be cached nor sent
    // to the cloud as this device's address.
    if (auto answer = publicIPFromReply(resp->body)) {
      const std::string& ip = *answer;
      if (!ip.empty()) {
        publicIP_.ip = ip;
        publicIP_.expiry = clock_->Now() + kPublicIPTTL;
      }
      return ip;
    }
    CliLogger().Warnf("get public ip failed: err={} status={}", "reply is not an IP address", resp->status);
    return "";
  }
  CliLogger().Warnf("get public ip failed: err={} status={}", resp ? "<nil>" : resp.error().Message(),
                    resp ? std::to_string(resp->status) : "<nil>");
  return "";
}

}  // namespace saascli
