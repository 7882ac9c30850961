// The method table and the dispatcher: each method's argument kinds, whether recoverPanic
// guards it, its reply after a panic, and what it runs.
#include "internal/app/api/api_server.h"

#include <exception>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "internal/global/recover.h"

namespace pellora::app {

using ojson = nlohmann::ordered_json;

// The kind of one argument. Not file-local: ApiServer::Method holds a list of them.
enum class Arg { Text, Bool, Unsigned, Any };

namespace {

// Completes the sentence "argument N must be ..." in Call's error. Any shares the final return, a
// phrase Call never prints because Fits accepts every value for that kind.
const char* KindText(Arg a) {
  switch (a) {
    case Arg::Text: return "text";
    case Arg::Bool: return "a boolean";
    case Arg::Unsigned: return "an unsigned integer";
    case Arg::Any: break;
  }
  return "any value";
}

// Tests the JSON type only and converts nothing: the text "1" does not pass as Unsigned, nor does
// the number 1 as Bool.
bool Fits(Arg a, const nlohmann::json& v) {
  switch (a) {
    case Arg::Text: return v.is_string();
    case Arg::Bool: return v.is_boolean();
    // A JSON value built from a signed C++ integer is stored as signed even when it is positive,
    // so 5 is accepted in either form while -1 and 5.0 are refused. The unsigned test comes first
    // so that a value above the int64_t range is never read as int64_t, where it could turn
    // negative.
    case Arg::Unsigned: return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case Arg::Any: return true;
  }
  return false;
}

// S, B and U read argument i without a bounds check of their own. They rely on Call having matched
// the count and the kinds against the row, so the index a row uses must lie within its args list
// and the reader must suit the kind declared there.
std::string S(const nlohmann::json& a, size_t i) { return a[i].get<std::string>(); }
bool B(const nlohmann::json& a, size_t i) { return a[i].get<bool>(); }
uint64_t U(const nlohmann::json& a, size_t i) { return a[i].get<uint64_t>(); }

ojson R(const service::Result& r) { return r.ToJSON(); }

}  // namespace

// One row of the table. Rows are filled by position with braces, so the order of these fields
// matters; a row that stops after `run` is guarded and answers a default Result after a panic.
struct ApiServer::Method {
  std::vector<Arg> args;
  // Takes the server as a parameter because the table is shared by all ApiServer objects and so
  // cannot hold on to one of them.
  std::function<ojson(ApiServer&, const nlohmann::json&)> run;
  bool guarded = true;                    // by recoverPanic
  ojson zero = service::Result{}.ToJSON();  // the reply after a panic
};

// Looks the name up by exact, case-sensitive match and gives null for an unknown one. The table is
// built once, on the first call, and never changes afterwards, so the returned pointer stays
// valid.
const ApiServer::Method* ApiServer::Find(const std::string& name) {
  using J = const nlohmann::json&;
  using A = ApiServer&;
  static const std::map<std::string, Method> table = [] {
    std::map<std::string, Method> t;
    // These helpers pick the service at call time from the server passed in. The rows capture them
    // by value, since they are locals of this initialiser and a reference would dangle once it
    // returns. The explicit reference return type keeps `auto` from deducing a copy of the
    // service.
    auto net = [](A s) -> service::NetworkService& { return *s.deps_.services.network; };
    auto dev = [](A s) -> service::DeviceMeshService& { return *s.deps_.services.device; };
    auto cfg = [](A s) -> service::ConfigService& { return *s.deps_.services.config; };
    // Network service.
    t["Login"] = {{Arg::Text}, [=](A s, J a) { return R(net(s).Login(S(a, 0))); }};
    t["Logout"] = {{}, [=](A s, J) { return R(net(s).Logout()); }};
    t["ReStart"] = {{}, [=](A s, J) { return R(net(s).ReStart()); }};
    t["LinkNets"] = {{Arg::Text}, [=](A s, J a) { return R(net(s).LinkNets(S(a, 0))); }};
    t["AutoLink"] = {{}, [=](A s, J) { return R(net(s).AutoLink()); }};
    t["GetAuto"] = {{}, [=](A s, J) { return R(net(s).GetAuto()); }};
    t["GetNowState"] = {{}, [=](A s, J) { return R(net(s).GetNowState()); }};
    t["GetLinkState"] = {{}, [=](A s, J) { return R(net(s).GetLinkState()); }};
    // Device service.
    t["BindDevice"] = {{Arg::Text}, [=](A s, J a) { return R(dev(s).BindDevice(S(a, 0))); }};
    t["DeviceNetWorkCount"] = {{}, [=](A s, J) { return R(dev(s).DeviceNetWorkCount()); }};
    t["GetConnectType"] = {{}, [=](A s, J) { return R(dev(s).GetConnectType()); }};
    t["GetDeviceId"] = {{}, [=](A s, J) { return R(dev(s).GetDeviceId()); }};
    t["GetQuickAccess"] = {{}, [=](A s, J) { return R(dev(s).GetQuickAccess()); }};
    t["ResetConnect"] = {{}, [=](A s, J) { return R(dev(s).ResetConnect()); }};
    t["UnbindDevice"] = {{}, [=](A s, J) { return R(dev(s).UnbindDevice()); }};
    // Member list.
    t["GetNetList"] = {{}, [](A s, J) { return R(s.deps_.services.netList->GetNetList()); }};
    // Settings service, with its inside-network, start-at-logon and update operations.
    t["GetTokens"] = {{}, [=](A s, J) { return R(cfg(s).GetTokens()); }};
    t["DelToken"] = {{Arg::Unsigned}, [=](A s, J a) { return R(cfg(s).DelToken(U(a, 0))); }};
    t["UpdateName"] = {{Arg::Text}, [=](A s, J a) { return R(cfg(s).UpdateName(S(a, 0))); }};
    t["GetName"] = {{}, [=](A s, J) { return R(cfg(s).GetName()); }};
    t["GetOsDate"] = {{}, [=](A s, J) { return R(cfg(s).GetOsDate()); }};
    t["GetVersion"] = {{}, [=](A s, J) { return R(cfg(s).GetVersion()); }};
    t["GetBroadcastState"] = {{}, [=](A s, J) { return R(cfg(s).GetBroadcastState()); }};
    t["SetBroadcastState"] = {{Arg::Bool}, [=](A s, J a) { return R(cfg(s).SetBroadcastState(B(a, 0))); }};
    t["GetLoggerStatus"] = {{}, [=](A s, J) { return R(cfg(s).GetLoggerStatus()); }};
    t["ChangeLogStatus"] = {{Arg::Bool}, [=](A s, J a) { return R(cfg(s).ChangeLogStatus(B(a, 0))); }};
    t["IsFirstCall"] = {{}, [=](A s, J) { return R(cfg(s).IsFirstCall()); }};
    t["GetContextMenuState"] = {{}, [=](A s, J) { return R(cfg(s).GetContextMenuState()); }};
    t["SetContextMenuState"] = {{Arg::Bool}, [=](A s, J a) { return R(cfg(s).SetContextMenuState(B(a, 0))); }};
    t["GetTransferWindowState"] = {{}, [=](A s, J) { return R(cfg(s).GetTransferWindowState()); }};
    t["SetTransferWindowState"] = {{Arg::Bool},
                                   [=](A s, J a) { return R(cfg(s).SetTransferWindowState(B(a, 0))); }};
    t["GetRelayState"] = {{}, [=](A s, J) { return R(cfg(s).GetRelayState()); }};
    t["SetRelayState"] = {{Arg::Bool}, [=](A s, J a) { return R(cfg(s).SetRelayState(B(a, 0))); }};
    t["GetNetdiskShare"] = {{}, [=](A s, J) { return R(cfg(s).GetNetdiskShare()); }};
    t["GetTun"] = {{}, [=](A s, J) { return R(cfg(s).GetTun()); }};
    t["GetInsideNetwork"] = {{}, [=](A s, J) { return R(cfg(s).GetInsideNetwork()); }};
    t["SetInsideNetwork"] = {{Arg::Bool}, [=](A s, J a) { return R(cfg(s).SetInsideNetwork(B(a, 0))); }};
    t["GetAutoState"] = {{}, [=](A s, J) { return R(cfg(s).GetAutoState()); }};
    t["OpenAutoStart"] = {{}, [=](A s, J) { return R(cfg(s).OpenAutoStart()); }};
    t["CloseAutoStart"] = {{}, [=](A s, J) { return R(cfg(s).CloseAutoStart()); }};
    t["Update"] = {{}, [=](A s, J) { return R(cfg(s).Update()); }};
    // Hands over the context that Stop cancels, so that shutting down can end this call early.
    t["Updates"] = {{Arg::Text, Arg::Text},
                    [=](A s, J a) { return R(cfg(s).Updates(s.stop_.first, S(a, 0), S(a, 1))); }};
    // The firewall as a whole and the speed.
    t["FireWallCheck"] = {{}, [](A s, J) { return R(s.FireWall(0)); }};
    t["FireWallOpen"] = {{}, [](A s, J) { return R(s.FireWall(1)); }};
    t["FireWallClose"] = {{}, [](A s, J) { return R(s.FireWall(2)); }};
    t["GetSpeed"] = {{}, [](A s, J) { return R(s.GetSpeed()); }};
    // Work of their own.
    t["NetdiskPort"] = {{}, [](A s, J) { return ojson(s.NetdiskPort()); }, true, ojson(0)};
    t["NetdiskUpload"] = {{Arg::Text, Arg::Text}, [](A s, J a) { return R(s.NetdiskUpload(S(a, 0), S(a, 1))); }};
    t["NetdiskDownload"] = {{Arg::Text, Arg::Text},
                            [](A s, J a) { return R(s.NetdiskDownload(S(a, 0), S(a, 1))); }};
    t["CheckDeviceTunnel"] = {{}, [](A s, J) { return R(s.CheckDeviceTunnel()); }};
    // Throws inside the guard, which exercises the whole recording path; the caller gets the
    // default Result. The return type is spelled out because a body that only throws would deduce
    // void, which does not fit `run`.
    t["TestPanic"] = {{}, [](A, J) -> ojson { throw std::runtime_error("手动触发的测试panic（用于验证日志上报链路）"); }};
    t["GetNetworkName"] = {{}, [](A s, J) { return R(s.GetNetworkName()); }};
    t["GetGrpcAddress"] = {{}, [](A s, J) { return R(s.GetGrpcAddress()); }};
    // The false turns the guard off: Call runs this one directly, so an exception leaving it would
    // pass through Call to its caller.
    t["SetGrpcAddress"] = {{Arg::Text}, [](A s, J a) { return R(s.SetGrpcAddress(S(a, 0))); }, false};
    t["SetNetdiskShare"] = {{Arg::Bool}, [](A s, J a) { return R(s.SetNetdiskShare(B(a, 0))); }};
    t["OpenSettingsWindow"] = {{}, [](A s, J) { return R(s.OpenSettingsWindow()); }};
    t["GetVendralStatus"] = {{}, [](A s, J) { return R(s.GetVendralStatus()); }};
    // The page cannot hand over process objects: its call is accepted and changes nothing.
    t["SetVendral"] = {{Arg::Any, Arg::Any}, [](A, J) { return ojson(nullptr); }, false, ojson(nullptr)};
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

ApiServer::ApiServer(Deps deps) : deps_(std::move(deps)) {
  // From here on the firewall pointer is set, whether or not the caller supplied one.
  if (!deps_.firewall) deps_.firewall = std::make_shared<firewall::FirewallService>();
}

ApiServer::~ApiServer() {
  // Cancelling comes first so that tasks waiting on the stop context can finish; the wait then
  // keeps the members alive until the last task is done.
  Stop();
  tasks_.Wait();
}

// Finds the row, checks the arguments, runs the row and serialises its reply. For example,
// "DelToken" with [-1] passes the count check (1 and 1), fails Fits, and returns "DelToken:
// argument 1 must be an unsigned integer".
base::Result<std::string> ApiServer::Call(const std::string& method, const nlohmann::json& args) {
  const Method* m = Find(method);
  if (!m) return base::Fail(fmt::format("{}: no such method", method));
  // Null stands for an empty list, so methods without arguments can be called with either. An
  // object is refused here, before its size could be mistaken for an argument count.
  if (!args.is_array() && !args.is_null()) return base::Fail(fmt::format("{}: the arguments must be a list", method));
  const size_t n = args.is_array() ? args.size() : 0;
  // The count must match exactly, as there are no optional arguments: "Login" with [] gives
  // "Login: takes 1 argument(s), got 0".
  if (n != m->args.size())
    return base::Fail(fmt::format("{}: takes {} argument(s), got {}", method, m->args.size(), n));
  for (size_t i = 0; i < n; ++i)
    if (!Fits(m->args[i], args[i]))
      return base::Fail(fmt::format("{}: argument {} must be {}", method, i + 1, KindText(m->args[i])));
  // Static, so that the reference below can bind to it without copying the caller's list in the
  // usual case.
  static const nlohmann::json kNone = nlohmann::json::array();
  const nlohmann::json& a = args.is_array() ? args : kNone;
  // The zero reply is passed by value, which leaves the table's own copy intact for the next
  // panic.
  ojson reply = m->guarded ? recoverPanic([&] { return m->run(*this, a); }, m->zero) : m->run(*this, a);
  // Paths and names need not be UTF-8: such bytes go out as U+FFFD rather than as an exception.
  return reply.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

ojson ApiServer::recoverPanic(const std::function<ojson()>& fn, ojson zero) {
  std::string what;
  try {
    return fn();
  } catch (const std::exception& e) {
    // The text is copied because the exception object is gone by the time it is recorded below.
    what = e.what();
  } catch (...) {
    what = "unknown panic";
  }
  global::RecordPanic(what, "API调用崩溃", "api-crash.log", deps_.crashLogBase, deps_.clock->WallNow());
  return zero;
}

// For code that works with a Result instead of JSON. It runs through the other overload, so both
// record a panic the same way, and carries the value out through `out`. If `fn` throws, the
// assignment never happens and the default Result is returned.
service::Result ApiServer::recoverPanic(const std::function<service::Result()>& fn) {
  service::Result out;
  recoverPanic(
      [&] {
        out = fn();
        // A placeholder to satisfy the other overload's signature; it is discarded.
        return ojson();
      },
      ojson());
  return out;
}

// Each pointer is replaced atomically but separately, so a concurrent reader can see the new
// manager beside the former client.
void ApiServer::SetVendral(vendral::Manager* mgr, vendral::Client* client) {
  mgr_.store(mgr);
  client_.store(client);
}

}  // namespace pellora::app
