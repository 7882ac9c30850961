#include "internal/app/service/settings_service.h"

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "base/text.h"
#include "internal/app/nattype/nattype.h"
#include "internal/app/saas/client.h"
#include "internal/models/records.h"
#include "pkg/log.h"
#include "saascliRpc/log.h"

namespace pellora::service {

namespace {

std::atomic<bool>& FirstCall() {
  static std::atomic<bool> flag{true};
  return flag;
}

constexpr const char* kNotConnected = "请先连接成功后再进行操作";
constexpr std::string_view kReadFailed = "读取配置失败: ";
constexpr const char* kNameTooLong = "设备名称长度不能超过100个字符";

}  // namespace

void ResetFirstCallForTest() { FirstCall().store(true); }

ConfigService::ConfigService(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.inside) deps_.inside = std::make_shared<firewall::InsideNetwork>();
  if (!deps_.autoStart) deps_.autoStart = std::make_shared<autostart::AutoStart>();
  if (!deps_.updater) {
    update::Options o;
    if (!deps_.version.empty()) o.running_version = deps_.version;
    deps_.updater = std::make_shared<update::Updater>(std::move(o));
  }
}

std::shared_ptr<models::DB> ConfigService::db() const { return deps_.db ? deps_.db : models::TheDB(); }

bool ConfigService::connected() const {
  const int st = deps_.state ? deps_.state() : 0;
  return st == 2 || st == 4;
}

Result ConfigService::getSwitch(bool models::Uuid::*field) {
  auto d = db();
  if (!d) return Failure(std::string(kReadFailed) + "database not ready");
  auto row = models::FirstUuid(*d);
  // An unreadable row is no "off": the page would show a state nobody stored.
  if (!row) return Failure(std::string(kReadFailed) + row.error().Message());
  return Success(*row && (**row).*field);
}

Result ConfigService::setSwitch(const char* column, bool on,
                                const std::function<std::string(const std::string&)>& failure) {
  auto d = db();
  if (!d) return Failure(failure("database not ready"));
  // Found and written in one statement: one busy budget, and no row is a failure, not a
  // success that changed nothing.
  if (auto st = models::UpdateFirstUuid(*d, {{column, on}}); !st) return Failure(failure(st.error().Message()));
  return Success();
}

Result ConfigService::GetBroadcastState() { return getSwitch(&models::Uuid::Broadcast); }
Result ConfigService::GetContextMenuState() { return getSwitch(&models::Uuid::ContextMenu); }
Result ConfigService::GetNetdiskShare() { return getSwitch(&models::Uuid::NetdiskShare); }
Result ConfigService::GetRelayState() { return getSwitch(&models::Uuid::RelayState); }
Result ConfigService::GetTransferWindowState() { return getSwitch(&models::Uuid::TransferWindow); }

Result ConfigService::SetBroadcastState(bool on) {
  return setSwitch("broadcast", on, [](const std::string& e) { return e; });
}

Result ConfigService::SetContextMenuState(bool on) {
  auto r = setSwitch("context_menu", on, [](const std::string& e) { return "更新配置失败: " + e; });
  if (r.Code != 1) return r;
  // Either way the action leaves: the entry it would add is never made on this platform.
  if (deps_.deleteContext) deps_.deleteContext();
  pkg::AppLog().Infof("右键菜单已移除，文件管理器动作残留已清理");
  return r;
}

Result ConfigService::SetNetdiskShare(bool on) {
  return setSwitch("netdisk_share", on, [](const std::string& e) { return "更新网盘共享配置失败: " + e; });
}

Result ConfigService::SetRelayState(bool on) {
  return setSwitch("relay_state", on, [](const std::string& e) { return "更新中继配置失败: " + e; });
}

Result ConfigService::SetTransferWindowState(bool on) {
  return setSwitch("transfer_window", on, [](const std::string& e) { return "更新配置失败: " + e; });
}

Result ConfigService::GetTokens() {
  auto list = nlohmann::ordered_json::array();
  auto d = db();
  const std::string addr = deps_.grpcAddress ? deps_.grpcAddress() : "";
  if (!d) return Success(list);
  auto rows = models::TokensOf(*d, addr);
  if (!rows) return Failure(rows.error().Message());
  std::erase_if(*rows, [](const models::Token& t) { return t.AreaName.empty(); });
  // Newest join first; rows never joined last.
  std::stable_sort(rows->begin(), rows->end(),
                   [](const models::Token& a, const models::Token& b) { return a.LastLink > b.LastLink; });
  if (rows->size() > 3) rows->resize(3);
  for (const auto& t : *rows) list.push_back(models::TokenJSON(t));
  return Success(list);
}

Result ConfigService::DelToken(uint64_t id) {
  pkg::AppLog().Infof("token id: {}", id);
  auto d = db();
  base::Status st = d ? models::DeleteToken(*d, id) : base::Fail("database not ready");
  if (!st) {
    pkg::AppLog().Errorf("del token err: {}", st.error());
    return Failure(st.error().Message());
  }
  return Success();
}

Result ConfigService::GetName() {
  if (!connected()) return Failure(kNotConnected);
  auto c = saas::CurrentClient();
  if (!c) {
    pkg::AppLog().Warnf("GetName called before saas client is ready");
    return Success("");
  }
  return Success(c->Name());
}

Result ConfigService::UpdateName(const std::string& raw) {
  const std::string name(base::TrimSpace(raw));
  if (name.empty()) return Failure("更新后的设备名不可为空");
  // Checked before any call: the cloud refuses a longer name, and some no call can carry.
  if (!saascli::CheckDeviceName(name)) return Failure(kNameTooLong);
  if (!connected()) return Failure(kNotConnected);
  auto c = saas::CurrentClient();
  if (!c) return Failure("客户端尚未初始化");
  auto d = db();
  if (!d) return Failure("database not ready");

  // The cloud call runs before the transaction, not inside it: the database's writers queue
  // behind an open transaction, and none of them should wait on the network. The rename in
  // the cloud is not undone when the rows fail, so the order changes nothing else.
  if (auto st = c->UpdateName(name); !st) return Failure(st.error().Message());

  int64_t connectType = 0;
  auto row = models::FirstUuid(*d);
  // Unread, the connection type would send the rename past the remembered networks unnoticed.
  if (!row) return Failure(row.error().Message());
  if (*row) connectType = (*row)->ConnectType;
  const std::string addr = deps_.grpcAddress ? deps_.grpcAddress() : "";
  const std::string networkId = deps_.networkId ? deps_.networkId() : "";
  const base::WallTime now = d->Now();
  auto st = d->Tx([&](SQLite::Database& conn) {
    std::optional<models::Token> t;
    if (connectType == 2) {
      t = models::NewestTokenOn(conn, addr);
      if (!t || t->DeviceName.empty()) return;
    } else if (connectType == 1 && !networkId.empty()) {
      t = models::FindTokenOn(conn, networkId, addr);
      if (!t) throw std::runtime_error("record not found");
    } else {
      return;
    }
    models::Token change;
    change.DeviceName = name;
    change.NickName = name;
    models::UpdateTokenOn(conn, t->ID, change, now);
  });
  if (!st) return Failure(st.error().Message());
  return Success();
}

Result ConfigService::GetOsDate() {
  std::string ip;
  if (auto c = saas::CurrentClient()) {
    if (auto cur = c->Cur()) {
      auto text = base::TrimSpace(cur->Ip);
      ip = std::string(text.substr(0, text.find('/')));
    }
  }
  nlohmann::ordered_json j;
  j["ip"] = ip;
  j["startTime"] = deps_.linkTime ? deps_.linkTime() : 0;
  return Success(j);
}

Result ConfigService::GetVersion() { return Success(deps_.version); }

Result ConfigService::IsFirstCall() {
  bool expected = true;
  const bool first = FirstCall().compare_exchange_strong(expected, false);
  pkg::AppLog().Infof("IsFirstCall返回: {}", first);
  return Success(first);
}

// The switch shows what the application log does: it writes from the first start (at INFO) until
// turned off, whatever the stored column, which only records the last choice (detailed
// logging on) and is not applied to this log at start.
Result ConfigService::GetLoggerStatus() { return Success(pkg::AppLog().GetLevel() != pkg::Level::Off); }

Result ConfigService::ChangeLogStatus(bool on) {
  if (deps_.reopenCloudLogs) deps_.reopenCloudLogs();
  auto d = db();
  if (!d) return Failure("读取日志配置失败: database not ready");
  models::Uuid row;
  if (auto st = row.GetConfig(*d); !st) return Failure("读取日志配置失败: " + st.error().Message());
  const pkg::Level level = on ? pkg::Level::Debug : pkg::Level::Off;
  saascli::CliLogger().SetLevel(level);
  pkg::AppLog().SetLevel(level);
  if (auto st = models::UpdateUUID(*d, row.ID, {{"log_status", on}}); !st)
    return Failure("更新日志配置失败: " + st.error().Message());
  return Success();
}

namespace {
// A value becomes a success carrying it; a failure's text is the reply's message as it stands.
template <typename T>
Result Reply(const base::Result<T>& r) {
  if (!r) return Failure(r.error().Message());
  if constexpr (std::is_void_v<T>) {
    return Success();
  } else {
    return Success(*r);
  }
}
}  // namespace

Result ConfigService::GetInsideNetwork() { return Success(deps_.inside->GetInsideNetwork()); }

// The page puts the switch back on a failure, so the first failing step's text is replied
// instead of the success the rules' callers used to get whatever happened.
Result ConfigService::SetInsideNetwork(bool on) { return Reply(deps_.inside->SetInsideNetwork(on)); }

Result ConfigService::GetAutoState() { return Success(deps_.autoStart->GetAutoState()); }
Result ConfigService::OpenAutoStart() { return Reply(deps_.autoStart->OpenAutoStart()); }
Result ConfigService::CloseAutoStart() { return Reply(deps_.autoStart->CloseAutoStart()); }

Result ConfigService::Update() {
  auto v = deps_.updater->Update();
  if (!v) return Failure(v.error().Message());
  return Success(update::ToJSON(*v));
}

Result ConfigService::Updates(const base::Context& ctx, const std::string& address, const std::string& version) {
  return Reply(deps_.updater->Updates(ctx, address, version));
}

Result ConfigService::GetTun() {
  if (deps_.natTest) return deps_.natTest();
  auto r = nattype::DetectNatType(deps_.stunServers.empty() ? nattype::Servers() : deps_.stunServers);
  if (!r) return Failure(nattype::kAllFailed);
  return Success(r->ToJson());
}

}  // namespace pellora::service
