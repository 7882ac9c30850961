#include "tests/tools/ui_host/environment.h"

#include <filesystem>

#include "internal/app/appstate/services.h"
#include "internal/app/appstate/state.h"
#include "internal/app/diskserver/disk_server.h"
#include "internal/app/saas/client.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/session.h"
#include "internal/models/db.h"
#include "internal/models/startup.h"
#include "netdisk/mount.h"
#include "saascliRpc/conflict.h"
#include "saascliRpc/testing.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/tools/cloud_double/admin.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace pellora::uihost {

using nlohmann::json;

struct Environment::Parts {
  std::unique_ptr<::vendral::testsupport::TempDir> ownDir;
  std::string dir;
  std::unique_ptr<clouddouble::CloudDouble> cloud;
  std::unique_ptr<clouddouble::AdminServer> admin;
  ::vendral::testsupport::HttpServer publicIP;  // the public-address service the cloud client asks
  std::shared_ptr<models::DB> db;
  std::unique_ptr<app::AppState> state;
  app::Services services;
  std::unique_ptr<diskserver::DiskServer> disk;
};

base::Result<std::unique_ptr<Environment>> Environment::Start(const EnvironmentOptions& opts, Emit emit) {
  auto p = std::make_unique<Parts>();
  if (opts.dir.empty()) {
    p->ownDir = std::make_unique<::vendral::testsupport::TempDir>();
    p->dir = p->ownDir->path();
  } else {
    p->dir = opts.dir;
    std::error_code ec;
    std::filesystem::create_directories(p->dir, ec);
    if (ec) return base::Fail("ui_host: " + p->dir + ": " + ec.message());
  }

  auto cloud = clouddouble::StartTrusted({.harmlessPushInterval = std::chrono::milliseconds(0)});
  if (!cloud) return std::unexpected(base::Wrap(cloud.error(), "cloud double"));
  p->cloud = std::move(*cloud);
  if (!opts.seedFile.empty()) {
    auto seed = json::parse(::vendral::testsupport::ReadAll(opts.seedFile), nullptr, false);
    if (seed.is_discarded()) return base::Fail("ui_host: the seed is not JSON: " + opts.seedFile);
    if (auto st = clouddouble::ApplySeed(*p->cloud, seed); !st) return std::unexpected(st.error());
  }
  auto admin = clouddouble::AdminServer::Start(*p->cloud, 0);
  if (!admin) return std::unexpected(admin.error());
  p->admin = std::move(*admin);
  p->publicIP.Reply(200, "203.0.113.9\n", "text/plain");

  // The page's addresses are the double's: no clash with this machine's interfaces to resolve.
  saascli::networkInterfacesFn() = [] { return base::Result<std::vector<saascli::networkInterface>>{}; };
  auto db = models::StartDatabaseAt(p->dir + "/tamsel.db");
  if (!db) return std::unexpected(db.error());
  p->db = *db;
  saas::Settings s;
  s.defaultGrpcAddress = p->cloud->Address();
  s.baseDir = p->dir;
  s.hardwareRoot = p->dir + "/hw";
  s.contextMenuDir = p->dir + "/actions";
  s.extraOptions = {saascli::WithDialSettings(saascli::testing::FastDial()),
                    saascli::WithPublicIPService(p->publicIP.URL("/ip"))};
  saas::SetSettings(s);

  netdisk::SetDataDir(p->dir + "/disk");
  p->disk = std::make_unique<diskserver::DiskServer>();
  p->disk->StartWebServer(0);
  if (!p->disk->Serving()) return base::Fail("ui_host: the disk server did not start (see its log)");

  app::Attachment::Deps daemon;
  daemon.removeStaleTun = [] {};
  p->state = std::make_unique<app::AppState>(app::AppState::Deps{
      .emit = std::move(emit),
      .mainWindowHidden = [] { return false; },
      .notify = [](const std::string&, const std::string&) { return base::Status{}; },
      .daemon = daemon,
  });
  p->state->Daemon().setNetdiskPort(p->disk->BoundPort());

  service::ConfigService::Deps config;
  config.db = p->db;
  config.grpcAddress = [] { return saas::GetGrpcAddress(); };
  config.version = "20261023";
  config.stunServers = {"127.0.0.1:9"};  // nothing outside: the NAT test finds no server
  p->services = app::InitServices(*p->state, std::move(config));
  return std::unique_ptr<Environment>(new Environment(std::move(p)));
}

Environment::Environment(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}

Environment::~Environment() {
  p_->disk->StopWebServer();
  saas::CloseClient();
  p_->services = {};
  p_->state.reset();
  p_->admin.reset();
  p_->cloud->Stop();
  models::PublishDB(nullptr);
  saas::SetSettings({});
}

base::Result<std::string> Environment::Call(const std::string& method, const json& args) {
  auto& s = p_->services;
  auto text = [&args](size_t i) { return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : ""; };
  if (method == "NetdiskPort") return std::to_string(p_->disk->BoundPort());
  if (method == "Login") return s.network->Login(text(0)).ToJSON().dump();
  if (method == "Logout") return s.network->Logout().ToJSON().dump();
  if (method == "AutoLink") return s.network->AutoLink().ToJSON().dump();
  if (method == "GetNowState") return s.network->GetNowState().ToJSON().dump();
  if (method == "GetLinkState") return s.network->GetLinkState().ToJSON().dump();
  if (method == "GetNetList") return s.netList->GetNetList().ToJSON().dump();
  if (method == "GetConnectType") return s.device->GetConnectType().ToJSON().dump();
  if (method == "IsFirstCall") return s.config->IsFirstCall().ToJSON().dump();
  if (method == "GetVersion") return s.config->GetVersion().ToJSON().dump();
  if (method == "GetOsDate") return s.config->GetOsDate().ToJSON().dump();
  if (method == "GetTokens") return s.config->GetTokens().ToJSON().dump();
  if (method == "GetNetworkName") {
    const int st = p_->state->State();
    const bool named = (st == 2 || st == 3) && saas::ConnectType() != 2;
    return service::Success(named ? p_->state->NetworkName()->Get() : "").ToJSON().dump();
  }
  return base::Fail("unknown method " + method);
}

int Environment::AdminPort() const { return p_->admin->Port(); }
int Environment::DiskPort() const { return p_->disk->BoundPort(); }
const std::string& Environment::Dir() const { return p_->dir; }

}  // namespace pellora::uihost
