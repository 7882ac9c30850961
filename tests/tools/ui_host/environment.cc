#include "tests/tools/ui_host/environment.h"

#include <filesystem>

#include "base/http_server.h"

#include "internal/app/api/api_server.h"
#include "internal/app/appstate/services.h"
#include "internal/app/autostart/autostart.h"
#include "internal/app/appstate/state.h"
#include "internal/app/diskserver/disk_server.h"
#include "internal/app/saas/client.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/session.h"
#include "internal/models/db.h"
#include "internal/models/startup.h"
#include "internal/app/update/updater.h"
#include "netdisk/mount.h"
#include "saascliRpc/conflict.h"
#include "saascliRpc/testing.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/test_pki.h"
#include "tests/tools/cloud_double/admin.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace pellora::uihost {

using nlohmann::json;

constexpr const char* kVersion = "20261023";

struct Environment::Parts {
  std::unique_ptr<::vendral::testsupport::TempDir> ownDir;
  std::string dir;
  std::unique_ptr<clouddouble::CloudDouble> cloud;
  std::unique_ptr<clouddouble::AdminServer> admin;
  ::vendral::testsupport::HttpServer publicIP;  // the public-address service the cloud client asks
  // The version service (HTTPS, its own CA): it lists only this build, so nothing is offered.
  ::vendral::testsupport::TempDir pki;
  std::unique_ptr<httplib::SSLServer> versions;
  std::unique_ptr<base::ServeLoop> versionsLoop;  // after versions: it goes first

  ~Parts() {
    if (versionsLoop) versionsLoop->Stop();
  }
  std::shared_ptr<models::DB> db;
  std::unique_ptr<app::AppState> state;
  app::Services services;
  std::unique_ptr<diskserver::DiskServer> disk;
  std::unique_ptr<app::ApiServer> api;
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

  if (auto st = ::vendral::testsupport::MakeTestPki(p->pki); !st) return std::unexpected(st.error());
  p->versions = std::make_unique<httplib::SSLServer>((p->pki / "srv.pem").c_str(), (p->pki / "srv.key").c_str());
  p->versions->Get("/getVersion", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(json{{"recourds", {{{"version", kVersion}, {"url", ""}, {"os", "linux"}, {"update", ""}}}}}.dump(),
                  "application/json");
  });
  const int versionPort = p->versions->bind_to_any_port("127.0.0.1");
  if (versionPort <= 0) return base::Fail("ui_host: the version service cannot listen");
  p->versionsLoop = std::make_unique<base::ServeLoop>(*p->versions);
  p->versionsLoop->Start();

  netdisk::SetDataDir(p->dir + "/disk");
  diskserver::DiskServer::Options diskOpts;
  if (!opts.pageOrigin.empty()) diskOpts.mount.page_origins.push_back(opts.pageOrigin);
  p->disk = std::make_unique<diskserver::DiskServer>(std::move(diskOpts));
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
  config.version = kVersion;
  config.stunServers = {"127.0.0.1:9"};  // nothing outside: the NAT test finds no server
  // The machine's own firewall and autostart entries stay untouched: nft is the given program
  // (by default one that always fails), the autostart folder is the host's.
  firewall::Options nft;
  nft.nft = opts.nft.empty() ? "false" : opts.nft;
  config.inside = std::make_shared<firewall::InsideNetwork>(nft);
  autostart::Options autoStart;
  autoStart.folder = p->dir + "/autostart";
  config.autoStart = std::make_shared<autostart::AutoStart>(autoStart);
  config.updater = std::make_shared<update::Updater>(update::Options{
      .version_host = "127.0.0.1:" + std::to_string(versionPort), .download_host = "127.0.0.1:9",
      .running_version = kVersion, .ca_file = p->pki / "ca.pem"});
  p->services = app::InitServices(*p->state, std::move(config));
  p->api = std::make_unique<app::ApiServer>(app::ApiServer::Deps{
      .state = *p->state,
      .services = p->services,
      .firewall = std::make_shared<firewall::FirewallService>(nft),
      .netdiskPort = [disk = p->disk.get()] { return disk->BoundPort(); },
      .crashLogBase = p->dir,
  });
  return std::unique_ptr<Environment>(new Environment(std::move(p)));
}

Environment::Environment(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}

Environment::~Environment() {
  p_->api->Stop();
  p_->api.reset();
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
  return p_->api->Call(method, args);
}

int Environment::AdminPort() const { return p_->admin->Port(); }
int Environment::DiskPort() const { return p_->disk->BoundPort(); }
const std::string& Environment::Dir() const { return p_->dir; }

}  // namespace pellora::uihost
