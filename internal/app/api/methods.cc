// The methods that do work of their own: network-disk transfers against this device's disk,
// the cloud address, the sharing switch, the settings window, the core daemon's status, and
// the two connections of the start-up's reconnection.
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/context.h"
#include "base/stack.h"
#include "base/text.h"
#include "internal/app/api/api_server.h"
#include "internal/app/saas/client.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/session.h"
#include "internal/models/records.h"
#include "netdisk/client/transfer.h"
#include "netdisk/internal/perm/perm.h"
#include "pkg/log.h"
#include "pkg/panicreport/reporter.h"

namespace pellora::app {

using service::Failure;
using service::Success;
using ojson = nlohmann::ordered_json;

namespace {

using pkg::Log;

// States 2 and 4 are the settled connections, 2 for a network and 4 for the device mesh. The
// passing states 1 (joining) and 3 (leaving) do not count.
bool Connected(int st) { return st == 2 || st == 4; }

// The exception's text, or "unknown panic".
std::string CurrentPanic() {
  // Rethrowing is how the exception in flight gets a type to catch here. Call this only from
  // inside a catch block: with nothing in flight, a bare throw ends the process.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace

int ApiServer::NetdiskPort() const {
  return deps_.netdiskPort ? deps_.netdiskPort() : deps_.state.Daemon().getNetdiskPort();
}

// Success here means only that the transfer was started. Its outcome reaches the page later as
// events, so a missing local file still answers Success and then sends netdisk-upload-error.
service::Result ApiServer::NetdiskUpload(const std::string& localPath, const std::string& remoteDir) {
  startTransfer("upload", "网盘上传失败", localPath, {{"path", localPath}, {"dir", remoteDir}},
                [=](const std::string& base, const netdisk::client::ProgressFunc& progress) {
                  return netdisk::client::UploadFile(base, localPath, remoteDir, progress);
                });
  return Success();
}

service::Result ApiServer::NetdiskDownload(const std::string& remotePath, const std::string& localPath) {
  startTransfer("download", "网盘下载失败", remotePath, {{"path", remotePath}, {"local", localPath}},
                [=](const std::string& base, const netdisk::client::ProgressFunc& progress) {
                  return netdisk::client::DownloadFile(base, remotePath, localPath, progress);
                });
  return Success();
}

// Runs one transfer in the background. The kind builds the event names: "upload" gives
// netdisk-upload-progress, then netdisk-upload-done or netdisk-upload-error. Progress and error
// events carry the path, while the done event is sent as the caller built it.
void ApiServer::startTransfer(const std::string& kind, const std::string& failText, const std::string& path,
                              nlohmann::json done, TransferFn run) {
  // The port is read on the calling thread, so a transfer keeps the address it started with.
  const std::string base = "127.0.0.1:" + std::to_string(NetdiskPort());
  tasks_.Go([=, this, done = std::move(done), run = std::move(run)] {
    auto fail = [&](const std::string& why) {
      Log().Errorf("{} {}: {}", failText, path, why);
      deps_.state.sendMsg("netdisk-" + kind + "-error", {{"path", path}, {"error", why}});
    };
    // A panic is recorded like any method's, and the page still hears that the transfer ended:
    // its progress dialog waits for one of the final events.
    std::optional<std::string> panicked;
    recoverPanic([&] {
      base::Status st;
      try {
        st = run(base, [&](int64_t n, int64_t total) {
          deps_.state.sendMsg("netdisk-" + kind + "-progress", {{"path", path}, {"done", n}, {"total", total}});
        });
      } catch (...) {
        // The text is kept for the error event, then the rethrow hands the exception to
        // recoverPanic, which records it. Without the rethrow the crash would be missing from the
        // log.
        panicked = CurrentPanic();
        throw;
      }
      if (!st)
        fail(st.error().Message());
      else
        deps_.state.sendMsg("netdisk-" + kind + "-done", done);
      return ojson();
    }, ojson());
    if (panicked) fail(*panicked);
  });
}

service::Result ApiServer::CheckDeviceTunnel() {
  auto r = saas::HasDeviceTunnel();
  if (!r) return Failure(r.error().Message());
  return Success({{"bound", r->Bound}, {"count", r->Count}});
}

service::Result ApiServer::GetNetworkName() {
  const int st = deps_.state.State();
  // State 3 still shows the name while a network is being left. The type check keeps it empty when
  // the connection being left is the device mesh, type 2.
  if ((st == 2 || st == 3) && saas::ConnectType() != 2) return Success(deps_.state.NetworkName()->Get());
  return Success("");
}

service::Result ApiServer::GetGrpcAddress() { return Success(saas::GetGrpcAddress()); }

// The order matters: an empty address is refused before anything is torn down, then the connection
// ends, the old client closes, and only then is the new address stored and a client set up from
// it.
service::Result ApiServer::SetGrpcAddress(const std::string& address) {
  try {
    const std::string addr = std::string(base::TrimSpace(address));
    if (addr.empty()) return Failure("地址不能为空");
    // Any connection ends through the full disconnect, so no daemon outlives the client it
    // belonged to, also when the cloud client is already gone.
    if (deps_.state.State() != 0) {
      if (auto s = deps_.state.changeStateEx(0, true); !s) Log().Errorf("断开连接失败: {}", s.error().Message());
    }
    saas::CloseClient();
    saas::SetConnectType(0);
    saas::SetDeviceId(0);
    if (auto s = saas::UpdateGrpcAddress(addr); !s) return Failure("更新地址失败: " + s.error().Message());
    // The set-up can be slow, so the reply does not wait for it. The task needs its own catch
    // because the outer one covers only the calling thread.
    tasks_.Go([addr] {
      try {
        saas::Init();
        if (saas::CurrentClient())
          Log().Infof("grpc地址修改后重新初始化成功，地址: {}", addr);
        else
          Log().Errorf("grpc地址修改后重新初始化失败，地址: {}", addr);
      } catch (...) {
        const std::string what = CurrentPanic();
        panicreport::Report("app", what);
        Log().Errorf("异步重新初始化saascli panic: {}", what);
      }
    });
    return Success(ojson::object(), "grpc地址已更新，正在重新初始化服务");
  } catch (...) {
    const std::string what = CurrentPanic();
    panicreport::Report("app", what);
    Log().Errorf("修改grpc地址时panic: {}\n{}", what, base::StackTrace());
    return Failure("修改地址时发生异常: " + what);
  }
}

// The setting is stored first, and a failed store changes nothing else. Turning sharing off
// withdraws the endpoint in whatever state; turning it on reports one only in state 2 or 4, so
// when idle it is just stored.
service::Result ApiServer::SetNetdiskShare(bool on) {
  auto r = deps_.services.config->SetNetdiskShare(on);
  if (r.Code != 1) return r;
  if (deps_.setNetdiskShared)
    deps_.setNetdiskShared(on);
  else
    netdisk::perm::SetShared(on);
  if (!on)
    deps_.state.Daemon().clearNetdiskEndpoint();
  else if (Connected(deps_.state.State()))
    deps_.state.Daemon().reportNetdiskEndpoint();
  return Success();
}

service::Result ApiServer::OpenSettingsWindow() {
  if (!deps_.openSettings) return Failure("设置窗口尚未初始化");
  deps_.openSettings();
  return Success();
}

service::Result ApiServer::GetVendralStatus() {
  VendralProcess p;
  if (deps_.vendralProcess) {
    p = deps_.vendralProcess();
  } else if (auto* m = mgr_.load()) {
    p = {m->IsRunning(), m->Port()};
  }
  // Loaded once, so the null check and the call use the same pointer even if SetVendral swaps it
  // meanwhile. A stopped daemon skips the health check and its wait of up to 2 seconds.
  auto* c = client_.load();
  const bool healthy = p.running && c && c->HealthWithTimeout(std::chrono::seconds(2)).has_value();
  return Success({{"running", p.running}, {"healthy", healthy}, {"port", p.port}});
}

// 0 checks, 1 opens, and other values close.
service::Result ApiServer::FireWall(int op) {
  auto& fw = *deps_.firewall;
  if (op == 0) return Success(fw.FireWallCheck());
  auto st = op == 1 ? fw.FireWallOpen() : fw.FireWallClose();
  return st ? Success() : Failure(st.error().Message());
}

service::Result ApiServer::GetSpeed() {
  // The stop context lets Stop end a reading early, which then answers Failure with "context
  // canceled".
  auto r = deps_.services.speed->GetSpeed(stop_.first);
  if (!r) return Failure(r.error().Message());
  return Success(speed::ToJSON(*r));
}

service::Result ApiServer::AutoLinkDevice(int64_t deviceId) {
  return recoverPanic([&] { return deps_.services.device->AutoLinkDevice(deviceId); });
}

service::Result ApiServer::AutoLinkNetWorks(const std::string& networkId) {
  return recoverPanic([&] { return autoLinkNetWorks(networkId); });
}

// Moves 0 to 1 to 2. A failure after the first step goes back to idle, so the page sees "1", "3",
// "0".
service::Result ApiServer::autoLinkNetWorks(const std::string& networkId) {
  AppState& st = deps_.state;
  // Only from idle, checked and moved at once: a connection the user started meanwhile stands.
  if (!st.TryChangeState(0, 1)) return Failure("请先断开当前连接");
  st.SetNetworkId(networkId);
  if (auto s = saas::EnsureClientContext(stop_.first); !s) {
    Log().Errorf("无法自动连接：SAAS 客户端初始化失败: {}", s.error().Message());
    (void)st.changeStateEx(0, true);
    return Failure(s.error().Message());
  }
  auto client = saas::CurrentClient();
  // A missing client becomes a failed status, so it takes the same way back to idle as a refused
  // join.
  base::Status joined = client ? client->JointNetwork(networkId) : base::Status(base::Fail("服务尚未初始化"));
  if (!joined) {
    Log().Errorf("加入网络失败 - 网络 ID: {}, error: {}", networkId, joined.error().Message());
    (void)st.changeStateEx(0, true);
    return Failure(joined.error().Message());
  }
  saas::SetConnectType(1);
  saas::SetDeviceId(0);
  // The records only add names and times: without a database the join still stands.
  if (auto db = models::TheDB()) {
    const std::string address = saas::GetGrpcAddress();
    std::optional<models::Token> first;
    if (auto rows = models::TokensOf(*db, address)) {
      // Each record of this network at this address gets the new time, but the first one found
      // supplies the names. With two records for u-a, both are stamped and the second's names are
      // ignored.
      for (const auto& row : *rows) {
        if (row.AreaId != networkId) continue;
        if (!first) first = row;
        models::Token t;
        t.LastLink = db->Now();
        if (auto s = models::UpdateToken(*db, row.ID, t); !s) Log().Errorf("token更新失败：{}", s.error().Message());
      }
    }
    if (first) {
      st.NetworkName()->Set(first->AreaName);
      if (!first->DeviceName.empty()) {
        // The client keeps the name it sends.
        if (auto s = client->UpdateName(first->DeviceName); !s)
          Log().Errorf("自动设置设备名失败, error: {}", s.error().Message());
      }
    }
  }
  // Comes last, so the connection type and names are in place when the page hears "2".
  if (auto s = st.changeStateEx(2, true); !s) return Failure(s.error().Message());
  return Success();
}

}  // namespace pellora::app
