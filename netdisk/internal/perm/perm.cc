#include "netdisk/internal/perm/perm.h"

#include <cctype>

#include "base/ip.h"
#include "base/text.h"

namespace netdisk::perm {
namespace {

std::atomic<bool> g_shared{true};
std::array<std::atomic<bool>, kActions.size()> g_allow{true, true, true, true};

int ActionIndex(std::string_view action) {
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i] == action) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void SetShared(bool on) { g_shared.store(on); }
bool Shared() { return g_shared.load(); }

bool Allowed(std::string_view action) {
  int i = ActionIndex(action);
  return i >= 0 && g_allow[static_cast<size_t>(i)].load();
}

void SetAllowed(std::string_view action, bool on) {
  int i = ActionIndex(action);
  if (i >= 0) g_allow[static_cast<size_t>(i)].store(on);
}

std::string RemoteHost(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (auto hp = base::SplitHostPort(remote_addr)) host = hp->host;
  if (auto ip = base::IP::Parse(host)) {
    auto un = ip->Unmap();
    if (un != *ip) return un.String();
  }
  return host;
}

bool IsLoopback(std::string_view remote_addr) {
  auto ip = base::IP::Parse(RemoteHost(remote_addr));
  return ip && ip->Unmap().IsLoopback();
}

namespace {
std::atomic<AddrTest> g_local_test{nullptr};
}  // namespace

void SetLocalCallerTest(AddrTest test) { g_local_test.store(test); }

bool IsLocalCaller(std::string_view remote_addr) {
  AddrTest t = g_local_test.load();
  return t ? t(remote_addr) : IsLoopback(remote_addr);
}

bool IsAllowedCORSHost(std::string_view origin) {
  // scheme "://" authority [path]: the host is the authority without user info and port.
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : origin.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view auth = origin.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  std::string name(base::TrimSpace(host));
  if (name.empty()) return false;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  auto ip = base::IP::Parse(name);
  if (!ip) return false;
  auto a = ip->Unmap();
  return a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast();
}

}  // namespace netdisk::perm
