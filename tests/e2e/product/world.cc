/*
 * Builds a small network of Linux namespaces, runs the real desktop program in it, and gives tests
 * the handles to drive and inspect it. World::Create lays out certificates, a router with a
 * bridge, one end namespace per client, the peer directory, the cloud double and, if asked, a
 * relay. A Client then starts its program on a private X display and session bus and talks to it
 * through its pages. Failures travel back as Status or Result values, and both destructors end
 * programs before the things they run on. The free functions at the end prepare files and play a
 * mouse drag.
 */
#include "tests/e2e/product/world.h"

#include "base/text.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "pkg/notify/testdata/tray_host.h"
#include "shared/keys/keys.h"
#include "tests/support/eventually.h"
#include "tests/tools/cloud_double/test_ca.h"

namespace pellora::e2e {
namespace fs = std::filesystem;

namespace {

base::Error Fail(const std::string& what) { return base::Error(what); }

// A hard link where the file system allows it (the sanitizer builds are large), else a copy.
base::Status Place(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  // Both the link and the copy below refuse an existing target, so an earlier one goes first.
  // Errors of this call and the one before are not looked at: if they matter, the copy fails and
  // reports.
  fs::remove(to, ec);
  fs::create_hard_link(from, to, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(from, to, ec);
    if (ec) return std::unexpected(Fail("copy " + from + " -> " + to + ": " + ec.message()));
  }
  return {};
}

// The child's manifest: its SHA-256 in lower-case hexadecimal, as the installer writes it.
base::Status Manifest(const std::string& exe) {
  // sha256sum prints the 64 hex digits, a separator and the file name; only the digits are kept.
  // An output too short to hold a digest counts as failure and is quoted in the error.
  std::string out = ts::Output({"sha256sum", exe});
  if (out.size() < 64) return std::unexpected(Fail("sha256sum " + exe + ": " + out));
  ts::WriteAll(exe + ".sha256", out.substr(0, 64) + "\n");
  return {};
}

// Waits for `pid` (a child of this process) to exit; its status, 128 + the signal when killed.
base::Result<int> WaitExit(pid_t pid, const std::string& what) {
  // Polls without blocking, so that a program that hangs costs a minute and not the whole run. The
  // successful waitpid also reaps the child: its pid must not be waited for or signalled
  // afterwards.
  int st = -1;
  if (!ts::Eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(60)))
    return std::unexpected(Fail(what + ": no exit within 60 s"));
  // An exit with status 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The nftables table a client's namespace drops packets with.
std::string DropTable() { return "e2r" + std::to_string(::getpid()); }

}  // namespace

Client::Client(std::string name, std::string ns, std::string underlay, std::string root)
    : name_(std::move(name)), ns_(std::move(ns)), underlay_(std::move(underlay)), root_(std::move(root)) {}

// The program goes first, while its display and bus still exist, then the tray host before the bus
// it is connected to. The destructor has to be defined here, where TrayHost is a complete type;
// the header only declares it.
Client::~Client() {
  proc_.reset();
  page_.reset();
  tray_.reset();
  bus_.reset();
  xvfb_.reset();
}

// Runs its steps once per client: a restart after Quit or Kill finds the same files, databases
// included. The flag is set only at the end, so a failed attempt is repeated in full by the next
// Start.
base::Status Client::Install(const Programs& p) {
  if (installed_) return {};
  for (auto [from, to] : {std::pair{p.pellora, Base() + "/Pellora"}, {p.daemon, Base() + "/core/vendral_subprocess"},
                          {p.tunnelHelper, Base() + "/tunnel/osselhost"}})
    if (auto st = Place(from, to); !st) return st;
  if (!p.dragLibrary.empty())
    if (auto st = Place(p.dragLibrary, Base() + "/libuntitled.so"); !st) return st;
  // Hashed after placing, from the installed file itself, so that manifest and program agree.
  for (const auto& child : {Base() + "/core/vendral_subprocess", Base() + "/tunnel/osselhost"})
    if (auto st = Manifest(child); !st) return st;
  fs::create_directories(Home());
  // Becomes XDG_RUNTIME_DIR in Start. The XDG specification wants that folder open to its owner
  // alone, hence the mode set below whatever the umask.
  fs::create_directories(root_ + "/run");
  ::chmod((root_ + "/run").c_str(), 0700);
  installed_ = true;
  return {};
}

// Installs, brings up the desktop, starts the program and waits for its page, in this order. When
// the page never gets ready proc_ stays set: the client counts as running, and Quit or Kill must
// come before another Start.
base::Status Client::Start(const Programs& p, const std::string& caFile, const std::string& directory) {
  if (proc_) return std::unexpected(Fail(name_ + " runs already"));
  if (auto st = Install(p); !st) return st;
  // Display, bus and tray host survive Quit and Kill, so a restarted program meets the same
  // desktop. They are taken down only with the client.
  if (!xvfb_) {
    auto x = ts::Xvfb::Start("1280x800x24");
    if (!x) return std::unexpected(x.error());
    xvfb_ = std::move(*x);
    auto b = ts::SessionBus::Start(root_);
    if (!b) return std::unexpected(b.error());
    bus_ = std::move(*b);
    // The panel is there before the program, as on a desktop: its icon registers at start.
    tray_ = std::make_unique<cmd::testing::TrayHost>(bus_->Address());
    if (!tray_->ok()) return std::unexpected(Fail(name_ + ": no tray host on its bus"));
  }
  // The folders all lie below this client's root, so clients running side by side do not mix their
  // settings and data. The gRPC variable names the root certificates its TLS accepts, here the CA
  // that World::Create made for the double.
  std::map<std::string, std::string> env = {
      {"DISPLAY", xvfb_->Display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
      {"XDG_RUNTIME_DIR", root_ + "/run"},
      {"HOME", Home()},
      {"XDG_CONFIG_HOME", Home() + "/.config"},
      {"XDG_DATA_HOME", Home() + "/.local/share"},
      {"GDK_BACKEND", "x11"},
      {"WAYLAND_DISPLAY", ""},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"NO_AT_BRIDGE", "1"},
      {"PRODUCTION", "false"},
      {"PELLORA_AUTOMATION", "1"},
      {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", caFile},
      // The core daemon finds its peers' addresses in the world's directory.
      {"VENDRAL_PROVIDER_URL", directory},
  };
  // `ip netns exec` replaces itself with the program it is given, so the pid kept in proc_ is that
  // of Pellora. Quit, Kill and Children depend on this.
  auto proc = ts::LineProcess::Start({"ip", "netns", "exec", ns_, Base() + "/Pellora"}, env);
  if (!proc) return std::unexpected(proc.error());
  proc_ = std::move(*proc);
  // A new driver for each run, on the folder the program has just been given as its runtime
  // folder.
  page_ = std::make_unique<ts::PageDriver>(root_ + "/run");
  if (auto st = page_->WaitReady(std::chrono::seconds(120)); !st) {
    std::string tail;
    auto lines = proc_->Lines();
    // At most the last 20 lines: of 50 it starts at index 30, of 7 at 0. The comparison keeps the
    // unsigned subtraction from wrapping round.
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) tail += "\n  " + lines[i];
    return std::unexpected(base::Error::Wrap(st.error(), name_ + "'s last lines:" + tail));
  }
  return {};
}

pid_t Client::Pid() const { return proc_ ? proc_->Pid() : -1; }

std::vector<std::string> Client::Lines() const { return proc_ ? proc_->Lines() : std::vector<std::string>{}; }

// When the wait runs out, proc_ is kept, so the client still counts as running and Kill can end
// it.
base::Result<int> Client::Quit() {
  if (!proc_) return std::unexpected(Fail(name_ + " is not running"));
  pid_t pid = proc_->Pid();
  ::kill(pid, SIGTERM);
  auto code = WaitExit(pid, name_ + " after SIGTERM");
  if (code) proc_.reset();  // reaped already: its destructor's signal finds nothing
  return code;
}

base::Result<int> Client::QuitFromTray() {
  if (!proc_) return std::unexpected(Fail(name_ + " is not running"));
  // The newest icon is this run's: one started earlier on the same bus has left it.
  if (!ts::Eventually([&] { return !tray_->Items().empty(); }, std::chrono::seconds(30))) {
    std::string said;  // what the client said of its tray, for the report
    for (const auto& l : Lines())
      if (l.find("Watcher") != std::string::npos || l.find("ndicator") != std::string::npos ||
          l.find("托盘") != std::string::npos || l.find("session bus") != std::string::npos)
        said += "\n  " + l;
    return std::unexpected(Fail(name_ + ": its tray icon never registered" + said));
  }
  if (!tray_->Click(tray_->Items().back(), "退出"))
    return std::unexpected(Fail(name_ + ": no \"退出\" in its tray menu"));
  // The click only asks the program to leave; the status comes from the same wait as in Quit, with
  // the same rule for proc_.
  auto code = WaitExit(proc_->Pid(), name_ + " after the tray's \"退出\"");
  if (code) proc_.reset();
  return code;
}

// SIGKILL cannot be caught, so the wait below may block without a bound. The signal goes to this
// one process, not to the programs it started. Does nothing when the client is not running.
void Client::Kill() {
  if (!proc_) return;
  ::kill(proc_->Pid(), SIGKILL);
  ::waitpid(proc_->Pid(), nullptr, 0);
  proc_.reset();
}

std::string Client::RowAddress(const nlohmann::json& row) {
  std::string ip = row.value("ip", "");
  return ip.substr(0, ip.find('/'));
}

nlohmann::json Client::MemberRow(const std::string& address) const {
  // page_ outlives Quit and Kill, so this check means that the client was started once, not that
  // it runs now. A call that fails is handled below.
  if (!page_) return nullptr;
  auto list = page_->Call("GetNetList");
  // The rows lie under the key "Date". If it is missing, operator[] on this non-const value
  // inserts a null, which is no array, and the answer is null as well.
  if (!list || !list->is_object() || !(*list)["Date"].is_array()) return nullptr;
  for (const auto& row : (*list)["Date"])
    if (RowAddress(row) == address) return row;
  return nullptr;
}

// The chain hooks output only: packets to the address are dropped as they leave, while those
// coming from it still arrive. A second call with another address adds its rule to the same table,
// as nft accepts a table and chain that exist already.
base::Status Client::DropTo(const std::string& address) {
  const std::string t = DropTable();
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", t},
           {"nft", "add", "chain", "inet", t, "out", "{ type filter hook output priority 0; policy accept; }"},
           {"nft", "add", "rule", "inet", t, "out", "ip", "daddr", address, "drop"},
       })
    if (auto st = ts::ExecIn(ns_, cmd); !st) return st;
  return {};
}

// Removes the whole table and with it the rules of every DropTo so far. Without a DropTo before it
// there is no table, and nft reports an error.
base::Status Client::Undrop() { return ts::ExecIn(ns_, {"nft", "delete", "table", "inet", DropTable()}); }

std::string Client::VirtualAddress() const {
  if (!page_) return "";
  auto list = page_->Call("GetNetList");
  if (!list || !list->is_object() || !(*list)["Date"].is_array()) return "";
  // Picks the row flagged as this client's own; a row without the flag counts as another member.
  for (const auto& row : (*list)["Date"])
    if (row.value("local", false)) return RowAddress(row);
  return "";
}

base::Status Client::Screenshot(const std::string& path) const {
  if (!xvfb_) return std::unexpected(Fail(name_ + " has no display"));
  // What the page's DOM holds reaches the screen a frame or more later: without this wait a
  // list the test had just seen loaded was taken still empty, its spinner turning. A hidden
  // page gets no frames, hence the bound.
  if (page_)
    (void)page_->Eval("await Promise.race([new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() =>\n"
                      "  requestAnimationFrame(r)))), new Promise((r) => setTimeout(r, 1000))]);\nreturn true;");
  return ts::Exec({"import", "-display", xvfb_->Display(), "-window", "root", path});
}

base::Status Client::CheckDatabases() const {
  for (const auto& top : {Base(), Home()}) {
    std::error_code ec;
    // The error-code forms keep the walk from throwing. A folder that cannot be opened yields the
    // end iterator at once and passes as one without databases.
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".db") continue;
      std::string out = ts::Output({"sqlite3", "-readonly", it->path().string(), "PRAGMA integrity_check;"});
      // SQLite answers a single "ok" for an intact file and a list of problems otherwise. Opened
      // read-only, so the check does not change what it examines.
      if (out != "ok\n") return std::unexpected(Fail(it->path().string() + ": " + out));
    }
  }
  return {};
}

std::vector<pid_t> Client::Children() const {
  std::vector<pid_t> out;
  std::error_code ec;
  // The exe links in /proc hold resolved paths, so the folder is resolved too before the
  // comparison. The closing slash keeps a sibling such as "install2" from matching.
  std::string base = fs::weakly_canonical(Base(), ec).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    // Entries that are no process, such as "self" or "meminfo", give 0 and are skipped.
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || pid == Pid()) continue;
    std::error_code le;
    // Network namespaces do not hide processes, so /proc lists those of all clients and the
    // install folder tells them apart. This works because Place makes hard links or copies: a
    // symbolic link would resolve to the built file outside it. Processes whose link cannot be
    // read are passed over.
    std::string exe = fs::read_symlink(e.path() / "exe", le).string();
    if (le || exe.rfind(base, 0) != 0) continue;
    out.push_back(pid);
  }
  return out;
}

// Reads the link again, so a process that ended since Children listed it gives an empty name and
// does not match.
pid_t Client::Child(const std::string& name) const {
  for (pid_t p : Children()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename() == name) return p;
  }
  return -1;
}

// Each step needs those before it: certificates for the double, the bridge address for what
// listens on it, end namespaces for the relay's host files. An early return destroys the
// half-built world, whose destructor copes with the parts not yet made.
base::Result<std::unique_ptr<World>> World::Create(const Options& o) {
  std::unique_ptr<World> w(new World());
  w->opts_ = o;
  // The double's certificate names the bridge address the clients dial.
  auto ca = clouddouble::TestCA::New("product e2e CA");
  if (!ca) return std::unexpected(ca.error());
  auto kp = ca->Issue({kRouterAddr, "127.0.0.1", "localhost"});
  if (!kp) return std::unexpected(kp.error());
  w->caFile_ = w->dir_ / "ca.pem";
  w->certFile_ = w->dir_ / "cloud.pem";
  w->keyFile_ = w->dir_ / "cloud.key";
  w->seedFile_ = w->dir_ / "seed.json";
  ts::WriteAll(w->caFile_, ca->CertPem());
  ts::WriteAll(w->certFile_, kp->certPem);
  ts::WriteAll(w->keyFile_, kp->keyPem);
  // A seed left unset is a JSON null and would be written as "null"; the double gets an empty
  // object in its place.
  ts::WriteAll(w->seedFile_, o.seed.is_null() ? "{}" : o.seed.dump());
  ::chmod(w->dir_.path().c_str(), 0755);  // the clients' folders below are reached by their programs

  // Router and clients share one /24 on the bridge, so they reach each other without any routes.
  auto r = ts::NetNs::Create(o.prefix + "r");
  if (!r) return std::unexpected(r.error());
  w->router_ = std::move(*r);
  const std::string& rn = w->router_->name();
  if (auto st = ts::ExecIn(rn, {"ip", "link", "add", "br0", "type", "bridge"}); !st) return std::unexpected(st.error());
  if (auto st = ts::ExecIn(rn, {"ip", "addr", "add", std::string(kRouterAddr) + "/24", "dev", "br0"}); !st)
    return std::unexpected(st.error());
  if (auto st = ts::ExecIn(rn, {"ip", "link", "set", "br0", "up"}); !st) return std::unexpected(st.error());
  int host = 1;
  for (const auto& name : o.names) {
    auto e = ts::NetNs::Create(o.prefix + name);
    if (!e) return std::unexpected(e.error());
    const std::string en = (*e)->name();
    // Linux allows 15 characters in an interface name, which leaves 12 for the client's.
    std::string port = "to-" + name;
    std::string addr = "198.51.100." + std::to_string(host++);
    // The first command creates the pair with its far end already inside the client's namespace as
    // eth0, so that no end ever appears in the host's. The second plugs the near end into the
    // bridge.
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "-n", rn, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", en},
             {"ip", "-n", rn, "link", "set", port, "master", "br0", "up"},
             {"ip", "-n", en, "addr", "add", addr + "/24", "dev", "eth0"},
             {"ip", "-n", en, "link", "set", "eth0", "up"},
         })
      if (auto st = ts::Exec(cmd); !st) return std::unexpected(st.error());
    w->ends_[name] = std::move(*e);
    w->clients_[name] = std::make_unique<Client>(name, en, addr, w->dir_ / name);
  }
  // Listens on the bridge address, so it can come only after br0 has it. Clients get its URL
  // through Start.
  w->peers_ = std::make_unique<ts::PeerDirectory>(rn, kRouterAddr, 8000);
  if (!w->peers_->ok()) return std::unexpected(Fail("the peer directory cannot listen"));
  w->directory_ = std::string("http://") + kRouterAddr + ":8000";
  if (auto st = w->LaunchCloud(); !st) return std::unexpected(st.error());
  if (o.relay)
    if (auto st = w->LaunchRelay(); !st) return std::unexpected(st.error());
  return w;
}

// The services go before the router namespace they run in. The folders under /etc/netns lie
// outside the world's temporary folder and so need removing by name.
World::~World() {
  clients_.clear();  // every client ends before its namespace goes
  if (cloud_) cloud_.reset();
  peers_.reset();
  relay_.reset();
  ends_.clear();
  router_.reset();
  for (const auto& d : etcDirs_) {
    std::error_code ec;
    fs::remove_all(d, ec);
  }
}

base::Status World::LaunchCloud() {
  std::string addrFile = dir_ / "cloud.addr";
  // Port 0 lets the system choose a free port; the double writes the one it got into the address
  // file, which must be complete by the time it reports ready.
  std::string listen = std::string(kRouterAddr) + ":0";
  auto p = ts::Process::Start({"ip", "netns", "exec", router_->name(), opts_.programs.cloudDouble, "--cert", certFile_, "--key",
                               keyFile_, "--listen", listen, "--seed", seedFile_, "--admin-port", "0", "--addr-file", addrFile},
                              "ready");
  if (!p) return std::unexpected(p.error());
  cloud_ = std::move(*p);
  for (const auto& line : [&] {
         std::vector<std::string> lines;
         std::ifstream in(addrFile);
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }()) {
    if (line.rfind("grpc=", 0) == 0) grpc_ = line.substr(5);
    if (line.rfind("admin=", 0) == 0) admin_ = line.substr(6);
  }
  if (grpc_.empty() || admin_.empty()) return std::unexpected(Fail("the double wrote no addresses"));
  return {};
}

// Has to run before any client starts, since the hosts file is laid over /etc at the moment `ip
// netns exec` starts a program. Then a daemon is started in the router and told over its HTTP API
// to act as the relay.
base::Status World::LaunchRelay() {
  // `ip netns exec` lays the files of /etc/netns/<name>/ over /etc for what it starts.
  for (const auto& [name, ns] : ends_) {
    std::string d = "/etc/netns/" + ns->name();
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) return std::unexpected(Fail("mkdir " + d + ": " + ec.message()));
    // Noted only once the folder exists, and before later steps can fail, so that the destructor
    // removes it either way.
    etcDirs_.push_back(d);
    ts::WriteAll(d + "/hosts", std::string("127.0.0.1 localhost\n::1 localhost\n") + kRouterAddr + " relay.tamsel.net\n");
  }
  // Sodium must be initialised before a key is made. Its failure is turned into the same Result
  // type, so the one check below covers both.
  auto kp = vendral::crypto::InitSodium() ? vendral::crypto::GenerateKeyPair() : base::Result<vendral::crypto::KeyPair>(base::Fail("sodium"));
  if (!kp) return std::unexpected(Fail("relay key: " + kp.error().Message()));
  const std::string key = vendral::crypto::PrivateKeyToBase58(kp->private_key);
  // A fixed port can be used because the router namespace has its own set of ports, apart from the
  // host's and from other worlds'.
  constexpr int kControl = 18070;
  // Its token lies in its state folder once it serves.
  const std::string state = dir_ / "relay-state";
  auto p = ts::Process::Start({"ip", "netns", "exec", router_->name(), opts_.programs.daemon, "--port", std::to_string(kControl),
                               "--state-dir", state, "--config-dir", dir_ / "relay-config", "--log-dir", dir_ / "relay-logs"},
                              "API token in " + state + "/api-token");
  if (!p) return std::unexpected(p.error());
  relay_ = std::move(*p);
  // Trimmed because the token goes into an HTTP header, where a trailing newline has no place.
  const std::string token(base::TrimSpace(ts::ReadAll(state + "/api-token")));
  // The relay listens on all of the router's addresses, so the name in the hosts files leads to it
  // on port 18080. The empty server list is spelled array(), as bare braces would become a null.
  nlohmann::json body = {{"config",
                          {{"private_key", key},
                           {"log", {{"level", "error"}}},
                           {"tun", {{"name", "tun0"}, {"mtu", 1500}, {"address", "10.26.250.254/32"}}},
                           {"relay", {{"enabled", true}, {"listen_addrs", {"tcp://0.0.0.0:18080"}}, {"relay_servers", nlohmann::json::array()}}},
                           {"nat", {{"enabled", false}}},
                           {"upnp", {{"enabled", false}}},
                           {"provider", {{"enabled", false}}}}}};
  base::Status out = std::unexpected(Fail("relay: not created"));
  ts::InNetns(router_->name(), [&] {
    httplib::Client c("127.0.0.1", kControl);
    c.set_bearer_token_auth(token);
    c.set_connection_timeout(5);
    c.set_read_timeout(60);
    auto res = c.Post("/api/v1/daemon", body.dump(), "application/json");
    if (!res) out = std::unexpected(Fail("relay create: " + httplib::to_string(res.error())));
    else if (res->status != 200) out = std::unexpected(Fail("relay create: " + std::to_string(res->status) + " " + res->body));
    else out = {};
  });
  return out;
}

// Stops the gRPC side through the admin port, which has to go on answering: CloudUp sends its
// restart the same way.
base::Status World::CloudDown() {
  auto r = Admin("POST", "/stop");
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status World::CloudUp() {
  auto r = Admin("POST", "/restart");
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status World::SetRelays(const std::string& uuid, const std::vector<std::string>& relays) {
  auto r = Admin("POST", "/relays", {{"network", uuid}, {"relays", relays}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Makes the request from inside the router namespace and brings the answer out through `out`.
// Transport errors and any status but 200, other 2xx codes included, come back as errors.
base::Result<nlohmann::json> World::Admin(const std::string& method, const std::string& path,
                                          const nlohmann::json& body) const {
  base::Result<nlohmann::json> out = std::unexpected(Fail("admin " + path + ": not run"));
  ts::InNetns(router_->name(), [&] {
    auto colon = admin_.rfind(':');
    httplib::Client c(admin_.substr(0, colon), std::atoi(admin_.substr(colon + 1).c_str()));
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    std::string text = body.is_null() ? "" : body.dump();
    // Any method but GET and DELETE is sent as a POST, the only one that carries the body.
    auto res = method == "GET" ? c.Get(path) : method == "DELETE" ? c.Delete(path) : c.Post(path, text, "application/json");
    if (!res) {
      out = std::unexpected(Fail("admin " + path + ": " + httplib::to_string(res.error())));
      return;
    }
    if (res->status != 200) {
      out = std::unexpected(Fail("admin " + path + ": " + std::to_string(res->status) + " " + res->body));
      return;
    }
    // Parsed without exceptions. A reply that is not JSON is handed over as a JSON string of its
    // text, so callers still see what was said.
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    out = j.is_discarded() ? nlohmann::json(res->body) : j;
  });
  return out;
}

std::string Client::Display() const { return xvfb_ ? xvfb_->Display() : ""; }

std::string Sha256(const std::string& path) {
  std::string out = ts::Output({"sha256sum", path});
  // The space after the digits tells a digest from other long output. With exactly 64 characters,
  // index 64 reads the string's terminator and the result is "".
  return out.size() >= 64 && out[64] == ' ' ? out.substr(0, 64) : "";
}

base::Status RandomFile(const std::string& path, int64_t size) {
  // The path reaches the shell as $0 and is never parsed as script, so spaces and quotes in it do
  // no harm. An existing file is overwritten.
  return ts::Exec({"sh", "-c", "head -c " + std::to_string(size) + " /dev/urandom > \"$0\"", path});
}

namespace {

using Win = ts::WindowInfo;

// The client's upload window: the 400 × 300 one of class "Pellora" without the main window's
// title (it has an X window only once first shown).
Win UploadWindow(const std::string& display) {
  // Both windows carry the class, so size and title decide. The name is compared with its quotes,
  // as an exact title and not as part of a longer one. When nothing fits, a default Win is
  // returned and the caller keeps polling.
  for (const auto& id : ts::WindowsOfClass(display, "^Pellora$")) {
    Win w = ts::Xwininfo(display, id);
    if (w.width == 400 && w.height == 300 && w.name.find("\"Pellora\"") == std::string::npos) return w;
  }
  return {};
}

}  // namespace

// Plays the drag in steps, each held back until the source prints that the one before took effect:
// ready, drag-begin, accepted, drag-end. Without these waits the pointer would run ahead of the
// programs.
base::Status DropOnUploadWindow(const Client& c, const std::string& dragTool, const std::string& scratch,
                                const std::string& file) {
  const std::string display = c.Display();
  if (display.empty()) return std::unexpected(Fail(c.Name() + " has no display"));
  // A file manager to the drag library: its program is named `thunar`.
  const std::string thunar = scratch + "/thunar";
  if (auto st = Place(dragTool, thunar); !st) return st;
  auto src = ts::LineProcess::Start({thunar, "source", "40", "40", file},
                                    {{"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"NO_AT_BRIDGE", "1"}});
  if (!src) return std::unexpected(src.error());
  auto ready = (*src)->WaitFor([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, std::chrono::seconds(90));
  if (!ready) return std::unexpected(Fail("the drag source never drew its window"));
  auto xdo = [&](std::vector<std::string> args) {
    // xdotool finds its display through the environment, so each call gets the client's and not
    // that of the test.
    args.insert(args.begin(), {"env", "DISPLAY=" + display, "xdotool"});
    return ts::Exec(args);
  };
  const auto s = [](int v) { return std::to_string(v); };
  // Pressed on the source and moved past GTK's threshold: the drag has begun. The source comes
  // to the top first, as the main window covers it.
  if (!ts::RaiseUnderPointer(display, ready->substr(6), 140, 115, std::chrono::seconds(60)))
    return std::unexpected(Fail("the drag source never came to the top"));
  std::vector<std::vector<std::string>> begin = {{"mousedown", "1"}};
  // From the press at (140, 115) the pointer passes (150, 120), (160, 125), (180, 135) and (200,
  // 145): several motions, each further from the start.
  for (int d : {10, 20, 40, 60}) begin.push_back({"mousemove", s(140 + d), s(115 + d / 2)});
  for (const auto& args : begin)
    if (auto st = xdo(args); !st) return st;
  if (!(*src)->WaitFor("drag-begin", std::chrono::seconds(90))) return std::unexpected(Fail("the drag never began"));
  Win up;
  // The window is looked up afresh on every try, and `up` keeps the last result, whose position is
  // used below.
  if (!ts::Eventually([&] { return (up = UploadWindow(display)).viewable; }, std::chrono::seconds(60)))
    return std::unexpected(Fail("the drag did not bring up the upload window"));
  // The centre: a window at (440, 250) gives (640, 400). The pointer first stops at (620, 380), so
  // that it also moves inside the window and does not merely appear there.
  const int x = up.x + up.width / 2, y = up.y + up.height / 2;
  for (const auto& args : std::vector<std::vector<std::string>>{{"mousemove", s(x - 20), s(y - 20)}, {"mousemove", s(x), s(y)}})
    if (auto st = xdo(args); !st) return st;
  // The button stays down until the target has accepted; released earlier, the file would be
  // dropped on nothing.
  if (!(*src)->WaitFor("accepted", std::chrono::seconds(90))) return std::unexpected(Fail("the upload window did not take the drag"));
  if (auto st = xdo({"mouseup", "1"}); !st) return st;
  if (!(*src)->WaitFor("drag-end", std::chrono::seconds(90))) return std::unexpected(Fail("the drag never ended"));
  return {};
}

}  // namespace pellora::e2e
