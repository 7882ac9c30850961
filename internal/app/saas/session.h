// Creating, finding and closing the process's one cloud session client (client.h holds the
// published reference), the shell's hooks, the panic forwarder and the cloud client's log files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/app/saas/client.h"
#include "pkg/writer.h"
#include "saascliRpc/client.h"

namespace pellora::saas {

// The running build's version, reported to the cloud once per client.
inline constexpr std::string_view kVersion = "20261023";

// The cloud address used when the identity row names none: $TAMSEL_GRPC_ADDRESS when set (a
// private or demo cloud, `make run`), else the product's service.
std::string DefaultGrpcAddress();

// What the set-up depends on outside the identity row. The product runs on the defaults; tests
// point them at a fake clock, test trees and the cloud double.
struct Settings {
  // Used when the identity row names no cloud address.
  std::string defaultGrpcAddress = DefaultGrpcAddress();
  // The clock of the retry and readiness waits.
  base::Clock* clock = &base::Clock::Real();
  // The folder whose "logs" hold the cloud client's log files and crash logs ("" = the program's).
  std::string baseDir;
  // The root below which the hardware identifiers are read ("/" on a real machine).
  std::string hardwareRoot = "/";
  // The folder of the file-manager action files ("" = $XDG_DATA_HOME or ~/.local/share, then
  // "file-manager/actions").
  std::string contextMenuDir;
  // Options added after the ones made from the identity row (tests: dial settings, clock).
  std::vector<saascli::Option> extraOptions;
};

Settings CurrentSettings();
void SetSettings(Settings s);

// The shell's hooks; each may be empty.
using ClientCreatedHook = std::function<void(const std::shared_ptr<saascli::Client>&)>;
using NetworkClosedHook = std::function<void()>;
using DeviceCountHook = std::function<void(int64_t online, int64_t total, const std::string& ip,
                                           const std::string& networkName)>;
// The cloud's join push to `uid`, after the client's own handling: `joined` is the network now
// current, or null when the join failed and the device is in no network any more.
using NetworkJoinedHook =
    std::function<void(const std::string& uid, const std::shared_ptr<saascli::CurrentNetwork>& joined)>;
void SetOnClientCreated(ClientCreatedHook h);
void SetOnNetworkClosedByServer(NetworkClosedHook h);
void SetOnDeviceCount(DeviceCountHook h);
void SetOnNetworkJoinedByServer(NetworkJoinedHook h);
NetworkClosedHook OnNetworkClosedByServer();
DeviceCountHook OnDeviceCount();
NetworkJoinedHook OnNetworkJoinedByServer();

// Creates and publishes the client when none exists. Failures are logged; they show as a
// client that still does not exist.
void Init();

// Returns once a client exists (running Init up to 30 times, 2 s apart), the context's failure
// when it ends first, or "服务初始化失败，请检查网络后重试".
base::Status EnsureClientContext(const base::Context& ctx);

// The waits of the page's calls into the session (the client's start, a join's retries, the
// wait for the control stream) end with this context: a call under way at the quit must not
// hold the bridge's join for seconds. EndCallWaits ends it; ResumeCallWaits gives calls made
// later a live one again (a session started anew, as tests do).
base::Context CallWaits();
void EndCallWaits();
void ResumeCallWaits();

// Closes and forgets the client; the next Init creates a new one.
void CloseClient();

// The writers of the loggers "tamsel-cli" and "frpc-cli": daily files "saasLog.log" and
// "frpcLog.log" below the base folder's "logs", standard error while they cannot be opened.
std::shared_ptr<pkg::Writer> SaasLogOutput();
std::shared_ptr<pkg::Writer> FrpcLogOutput();
void CloseSaasLog();

// The panic reporter Init installs: a caught panic goes to the cloud as a "panic" log report.
void ForwardPanic(const std::string& source, const std::string& value, const std::optional<std::string>& stack);

// The base folder of Settings, the program's own when unset.
std::string BaseDir();

}  // namespace pellora::saas
