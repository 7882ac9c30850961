// Selected log events forwarded to the cloud, each distinct report once per process run.
#include <openssl/sha.h>

#include <array>
#include <deque>
#include <exception>
#include <set>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/stack.h"
#include "saascliRpc/client.h"
#include "saascliRpc/log.h"

namespace saascli {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// The reports already sent or being sent. A digest per report, not its text: details carry
// stacks and every tunnel-helper log event passes here, so the set is bounded, the oldest
// forgotten first (and then sendable again).
struct Claimed {
  static constexpr size_t kMax = 65536;
  base::Mutex mu;
  std::set<Digest> set;
  std::deque<Digest> order;
};
Claimed& ClaimedReports() {
  static Claimed c;
  return c;
}

Digest KeyOf(const std::string& source, const std::string& level, const std::string& detail) {
  std::string key = source;
  key.push_back('\0');
  key += level;
  key.push_back('\0');
  key += detail;
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d.data());
  return d;
}

// True when the key was not claimed yet (and now is).
bool Claim(const Digest& d) {
  auto& c = ClaimedReports();
  base::MutexLock lk(c.mu);
  if (!c.set.insert(d).second) return false;
  c.order.push_back(d);
  if (c.order.size() > Claimed::kMax) {
    c.set.erase(c.order.front());
    c.order.pop_front();
  }
  return true;
}

void Release(const Digest& d) {
  auto& c = ClaimedReports();
  base::MutexLock lk(c.mu);
  if (c.set.erase(d) == 0) return;
  for (auto it = c.order.begin(); it != c.order.end(); ++it) {
    if (*it == d) {
      c.order.erase(it);
      break;
    }
  }
}

}  // namespace

base::Result<std::string> Client::reportPayload(const std::string& source, const std::string& level,
                                                const std::string& detail) {
  nlohmann::ordered_json j;
  j["source"] = source;
  j["level"] = level;
  j["detail"] = detail;
  if (const int64_t id = streamMgr_->GetDeviceID(); id != 0) j["device_id"] = id;
  try {
    return j.dump();
  } catch (const std::exception& e) {  // text that is not UTF-8
    return base::Fail(e.what());
  }
}

base::Status Client::sendReport(const std::string& payload) {
  pb::StreamResponse req;
  req.set_msg(payload);
  auto r = unaryByName(tamselcloud::api::kReportLog, req);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status Client::ReportLog(const std::string& source, const std::string& level, const std::string& detail) {
  if (!Conn()) return base::Fail("client not ready");
  const Digest key = KeyOf(source, level, detail);
  if (!Claim(key)) return {};
  auto payload = reportPayload(source, level, detail);
  if (!payload) {
    Release(key);
    return std::unexpected(payload.error());
  }
  if (auto st = sendReport(*payload); !st) {
    Release(key);
    return st;
  }
  return {};
}

void Client::ReportPanic(const std::string& source, const std::string& value) {
  if (!Conn()) return;
  const std::string detail = "panic: " + value + "\nstack:\n" + base::StackTrace();
  const Digest key = KeyOf(source, "panic", detail);
  if (!Claim(key)) return;
  auto payload = reportPayload(source, "panic", detail);
  if (!payload) return;
  // An owned task: Close waits for it.
  tasks_.Go([this, key, p = *payload] {
    try {
      if (!sendReport(p)) Release(key);
    } catch (...) {
    }
  });
}

}  // namespace saascli
