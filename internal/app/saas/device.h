// The device-mesh side of the session (binding, unbinding, bringing a bound device online) and
// the values the identity row keeps for it: connect type, device number and cloud address.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "saascliRpc/client.h"

namespace pellora::saas {

// Binds this device with the code; "服务尚未初始化" without a client.
base::Status BindDevice(const std::string& bindCode);
// Waits for the client, unbinds, clears connect type and device number.
base::Status UnbindDevice();
// Brings the bound device online and waits up to 15 s for the connection and control stream.
base::Status OnLineDevice(int64_t deviceId);
base::Result<saascli::DeviceTunnelStatus> HasDeviceTunnel();
// "count", "sum", "ip", "nodeId".
std::map<std::string, std::string> DeviceNetWorkCount();

// The identity row's cloud address, or the default when it is empty or unreadable.
std::string GetGrpcAddress();
base::Status UpdateGrpcAddress(const std::string& address);
// Gives remembered networks without a cloud address the current one.
void MigrateEmptyGrpcAddress();

void SetConnectType(int64_t t);
void SetDeviceId(int64_t id);
int64_t ConnectType();
int64_t GetDeviceId();

}  // namespace pellora::saas
