#include "internal/app/service/member_list_service.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/ip.h"
#include "base/mutex.h"
#include "base/text.h"
#include "internal/app/saas/client.h"
#include "pkg/log.h"
#include "pkg/panicreport/reporter.h"
#include "pkg/rtt.h"

namespace pellora::service {

namespace {

constexpr const char* kNoClient = "客户端尚未初始化";

std::string BeforeSlash(std::string_view s) {
  return std::string(s.substr(0, s.find('/')));
}

std::optional<base::IP> HostIP(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.find('/') == std::string_view::npos) {
    auto ip = base::IP::Parse(text);
    if (!ip) return std::nullopt;
    return ip->Unmap();
  }
  auto p = base::IPPrefix::Parse(text);
  if (!p) return std::nullopt;
  return p->Addr().Unmap();
}

// The IPv4 bytes of a row's address, none when it is not an IPv4 address.
std::optional<std::array<uint8_t, 4>> V4Key(const std::string& ip) {
  auto a = HostIP(BeforeSlash(ip));
  if (!a || !a->Is4()) return std::nullopt;
  auto b = a->Bytes();
  return std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]};
}

bool Established(const std::string& mode) { return mode == "P2P" || mode == "Relay"; }

bool ByAddress(const Member& x, const Member& y) {
  auto a = V4Key(x.Ip), b = V4Key(y.Ip);
  if (a && b) return *a < *b;
  return a.has_value() && !b.has_value();
}

}  // namespace

nlohmann::ordered_json MemberJSON(const Member& m) {
  nlohmann::ordered_json j;
  j["name"] = m.Name;
  j["OsName"] = m.Os;
  j["arch"] = m.Arch;
  j["ip"] = m.Ip;
  j["rtt"] = m.Rtt;
  j["linkStatus"] = m.Status;
  j["status"] = m.State;
  j["mode"] = m.Mode;
  j["local"] = m.Local;
  j["wait"] = m.Wait;
  j["endpoint"] = m.Endpoint;
  j["peerId"] = m.PeerId;
  return j;
}

MembersSource& NetListMembersSource() {
  static MembersSource src = []() -> base::Result<saascli::OnlineMembers> {
    auto c = saas::CurrentClient();
    if (!c) return base::Fail(kNoClient);
    return c->RefreshNetworkData();
  };
  return src;
}

bool sameHostIP(const std::string& a, const std::string& b) {
  auto x = HostIP(a), y = HostIP(b);
  return x && y && *x == *y;
}

NetListService::NetListService(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.rtt) deps_.rtt = [](const std::vector<std::string>& addresses, const std::string& device) {
    return pkg::GetRtts(addresses, device);
  };
  if (!deps_.clock) deps_.clock = &base::Clock::Real();
  tasks_.SetLimit(1);
}

Result NetListService::GetNetList() {
  const int st = deps_.state ? deps_.state() : 0;
  if (st != 2 && st != 4) return Failure("请等待连接成功再获取列表");
  auto list = getNetList();
  if (!list) return Failure("获取列表失败,错误信息:" + list.error().Message());
  auto data = nlohmann::ordered_json::array();
  for (const auto& m : *list) data.push_back(MemberJSON(m));
  return Success(std::move(data));
}

void NetListService::ResetNetList() {
  base::MutexLock lk(mu_);
  lastList_.clear();
  lastListAt_.reset();
  lastPeers_.reset();
  modesFrom_.reset();
}

std::optional<std::vector<Member>> NetListService::cachedListWithin(base::Duration age) {
  base::MutexLock lk(mu_);
  if (lastList_.empty() || !lastListAt_ || deps_.clock->Now() - *lastListAt_ > age) return std::nullopt;
  return lastList_;
}

// A peer without a session is not asked one by one: the list's one question for the sessions
// already told that the daemon would answer "Disconnected". With hundreds of members online and
// few reachable, asking each at every refresh was the client's largest idle cost.
void NetListService::fillPeer(Member& row, const Links& links) {
  // Its daemon has not told the cloud its peer id yet: there is no link to ask about.
  if (row.PeerId.empty()) return;
  auto remember = [&](const std::string& mode) {
    base::MutexLock lk(mu_);
    if (!lastPeers_) lastPeers_.emplace();
    (*lastPeers_)[row.PeerId] = mode;
  };
  std::string mode;
  auto held = links.held.find(row.PeerId);
  // Only a link that is up is worth holding: a peer not (yet) reached is looked at on every list,
  // so its card turns to 直连/中继 as soon as the daemon has a session, not up to 15 s later.
  const bool heldUp = held != links.held.end() && Established(held->second);
  if (links.up && !links.up->contains(row.PeerId)) {
    mode = "Disconnected";
    remember(mode);
  } else if (!links.refresh && heldUp) {
    mode = held->second;
  } else if (links.up && links.daemon) {
    if (auto r = links.daemon->PeerStatus(row.PeerId)) {
      mode = r->Status;
      remember(mode);
    }
  }
  if (mode == "P2P") {
    row.Status = true;
    row.Mode = "直连";
  } else if (mode == "Relay") {
    row.Status = true;
    row.Mode = "中继";
  } else if (!mode.empty()) {
    row.Mode = "连接失败";
  }
}

namespace {

// Reports a panic of one step of a list; the list still comes.
void ReportPanic(const std::string& what) {
  panicreport::Report("app", what);
  pkg::AppLog().Errorf("成员列表任务 panic: {}", what);
}

template <class Fn>
void Recovering(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    ReportPanic(e.what());
  } catch (...) {
    ReportPanic("unknown panic");
  }
}

}  // namespace

// A hub has hundreds of peers and the page may ask again before a list is done, so no peer gets a
// thread of its own. The echoes all leave at once from the caller (pkg::GetRtts: a few sockets,
// one wait of 300 ms for them all). The link modes of peers with a session are questions to the
// local daemon, one a peer: the caller and at most kPeersAtOnce - 1 tasks of the shared pool take
// them one after another, and the pool tasks of all lists under way in the process are
// kPeersAtOnce at most. A task refused (that limit, or no pool thread to be had) leaves its rows
// to the others; the caller alone still gets through them all.
void NetListService::fillPeers(const std::vector<Member*>& rows, const Links& links) {
  static base::TaskGroup* const tasks = [] {
    auto* g = new base::TaskGroup();  // never destroyed: each list joins its own tasks
    g->SetLimit(kPeersAtOnce);
    return g;
  }();
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next.fetch_add(1); i < rows.size(); i = next.fetch_add(1))
      Recovering([&] { fillPeer(*rows[i], links); });
  };
  base::WaitGroup helpers;
  const size_t wanted = std::min(rows.size(), kPeersAtOnce);
  for (size_t k = 1; k < wanted; ++k) {
    helpers.Add();
    if (!tasks->Submit([&] {
          drain();
          helpers.Done();
        })) {
      helpers.Done();
      break;
    }
  }

  // The map may give an address with its prefix length; the echo goes to the address, through
  // the tunnel's adapter or not at all (no number: the page shows no answer).
  const std::string device = deps_.adapter_name ? deps_.adapter_name() : "";
  if (!device.empty() && !rows.empty()) {
    std::vector<std::string> addresses;
    for (const Member* row : rows) addresses.push_back(BeforeSlash(base::TrimSpace(row->Ip)));
    Recovering([&] {
      const auto rtts = deps_.rtt(addresses, device);
      for (size_t i = 0; i < rows.size() && i < rtts.size(); ++i) rows[i]->Rtt = rtts[i] ? *rtts[i] : "";
    });
  }
  drain();
  helpers.Wait();
}

base::Result<std::vector<Member>> NetListService::getNetList() {
  auto client = saas::CurrentClient();
  if (!client) return base::Fail(kNoClient);
  auto cur = client->Cur();
  if (!cur) {
    ResetNetList();
    return std::vector<Member>{};
  }

  auto members = NetListMembersSource()();
  if (!members) {
    if (auto cached = cachedListWithin(kFallbackAge)) {
      pkg::AppLog().Warnf("获取网络成员失败，回退到上一次列表({}内): {}", base::DurationText(kFallbackAge),
                          members.error());
      return *cached;
    }
    pkg::AppLog().Warnf("获取网络成员失败且无可用近期列表，如实报错: {}", members.error());
    return std::unexpected(members.error());
  }

  std::vector<Member> list;
  std::vector<std::string> online;
  for (const auto& [key, m] : *members) {
    Member row{.Name = m.name(), .Os = m.os(), .Arch = m.arch(), .Ip = m.ip(), .Endpoint = m.endpoint(),
               .PeerId = m.p2p_id()};
    row.Local = sameHostIP(m.ip(), cur->Ip);
    if (m.status() == "offline") {
      row.State = "离线";
      row.Mode = "未连接";
    } else {
      row.State = "在线";
      if (!row.Local) online.push_back(row.PeerId);
    }
    list.push_back(std::move(row));
  }

  auto daemon = cur->GetDaemon();
  // The page asks every few seconds, and a set-up may take longer than that: one under way is
  // not started again beside it (refused at the limit of one; the next ask after it tries again).
  if (!daemon && deps_.initDaemonFn) (void)tasks_.Submit(deps_.initDaemonFn);

  Links links{.daemon = daemon};
  bool& refresh = links.refresh;
  {
    base::MutexLock lk(mu_);
    const auto now = deps_.clock->Now();
    refresh = !lastPeers_ || lastPeers_->size() != online.size() ||
              std::any_of(online.begin(), online.end(), [&](const auto& id) { return !lastPeers_->contains(id); });
    if (!refresh) refresh = now - lastModeQuery_ >= kModeRefresh;
    // A daemon set up again (a reconnect, or its process restarted) knows nothing of the old
    // one's sessions: what the old one said is not held over.
    if (!refresh) refresh = modesFrom_.lock() != daemon;
    if (refresh) {
      lastModeQuery_ = now;
      modesFrom_ = daemon;
    }
    if (lastPeers_) links.held = *lastPeers_;
    if (refresh && lastPeers_ && !lastPeers_->empty()) {
      std::map<std::string, std::string> kept;
      for (const auto& id : online)
        if (auto it = lastPeers_->find(id); it != lastPeers_->end()) kept.insert(*it);
      lastPeers_ = std::move(kept);
    }
  }

  std::vector<Member*> peers;
  bool anyId = false;
  for (auto& row : list) {
    if (row.State == "离线" || row.Local) continue;
    peers.push_back(&row);
    anyId = anyId || !row.PeerId.empty();
  }
  // Without an answer here no peer is asked on its own: the daemon is not there to answer.
  if (daemon && anyId) {
    Recovering([&] {
      if (auto up = daemon->Connections()) links.up.emplace(up->begin(), up->end());
    });
  }
  fillPeers(peers, links);

  if (list.empty()) {
    list.push_back(Member{.Name = client->Name(), .Ip = BeforeSlash(base::TrimSpace(cur->Ip)), .State = "离线",
                          .Mode = "未连接", .Local = true});
  }
  std::sort(list.begin(), list.end(), [](const Member& x, const Member& y) {
    if (x.Local != y.Local) return x.Local;
    return ByAddress(x, y);
  });

  auto others = client->GetOtherMembers();
  if (!others.empty()) {
    std::vector<Member> frozen;
    for (const auto& [key, o] : others)
      frozen.push_back(Member{.Name = o.name(), .Os = o.os(), .Arch = o.arch(), .Ip = BeforeSlash(o.ip()),
                              .State = "已冻结"});
    std::erase_if(list, [&](const Member& row) {
      const std::string ip = BeforeSlash(row.Ip);
      return std::any_of(frozen.begin(), frozen.end(), [&](const Member& f) { return f.Ip == ip; });
    });
    std::sort(frozen.begin(), frozen.end(), ByAddress);
    list.insert(list.end(), frozen.begin(), frozen.end());
  }

  base::MutexLock lk(mu_);
  lastList_ = list;
  lastListAt_ = deps_.clock->Now();
  return list;
}

}  // namespace pellora::service
