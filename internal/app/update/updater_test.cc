/*
 * Runs the updater against a local HTTPS server that plays both the version service and the
 * download host. The fixture creates certificates, starts the server and gives each test an empty
 * installer folder; a test publishes files with signatures, calls Updater and then looks at the
 * replies, the server's request counts, the files left and a marker file. The installers are real
 * shell scripts, so a run is proved by the line it adds to the marker. Table-driven cases also
 * call TrustedHosts, Validate and ProgressWriter directly.
 */
#include "internal/app/update/updater.h"

#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "base/http_server.h"
#include "base/mutex.h"
#include "internal/app/update/download.h"
#include "internal/app/update/signature.h"
#include "tests/support/files.h"
#include "tests/support/std_capture.h"
#include "tests/support/test_pki.h"

namespace pellora::update {
namespace {

namespace ts = ::vendral::testsupport;
namespace fs = std::filesystem;

// A fresh pair for each object, so a second one can act as a signer whose key the updater was not
// given.
struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  KeyPair() { crypto_sign_keypair(pk.data(), sk.data()); }
  std::string Hex() const {
    // Two digits for each of the 32 bytes plus the closing null that sodium_bin2hex writes: 65.
    char out[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(out, sizeof out, pk.data(), pk.size());
    return out;
  }
  // Ed25519ph over `data`, the 64 raw bytes of a ".sig" file.
  std::string Sign(const std::string& data) const {
    crypto_sign_state st;
    crypto_sign_init(&st);
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(crypto_sign_BYTES, '\0');
    // The length output is not asked for, since this signature has a fixed size.
    crypto_sign_final_create(&st, reinterpret_cast<unsigned char*>(sig.data()), nullptr, sk.data());
    return sig;
  }
};

// The maker's two hosts in one: /getVersion, files, redirect chains ("/hop/<n>/<file>" points
// to "/hop/<n-1>/<file>", "/hop/0/<file>" is the file), a redirect set per path, and a file
// that stalls after its first bytes.
class UpdateHost {
 public:
  explicit UpdateHost(const ts::TempDir& dir) : srv_((dir / "srv.pem").c_str(), (dir / "srv.key").c_str()) {
    // Two workers, so a handler waiting in "/stall" leaves one for other requests.
    srv_.new_task_queue = [] { return new httplib::ThreadPool(2); };
    srv_.Get(R"(/hop/(\d+)/(.*))", [this](const httplib::Request& r, httplib::Response& w) {
      Record(r.path);
      int n = std::stoi(r.matches[1]);
      if (n == 0) return Serve(r.matches[2], w);
      w.status = 302;
      // "/hop/2/a" leads to "/hop/1/a" and then "/hop/0/a", which is served: two redirects. The
      // signature at "/hop/2/a.sig" passes through a chain of the same length.
      w.set_header("Location", Base() + "/hop/" + std::to_string(n - 1) + "/" + std::string(r.matches[2]));
    });
    srv_.Get("/stall", [this](const httplib::Request& r, httplib::Response& w) {
      Record(r.path);
      // A length of 1 MiB is announced but only ten bytes are sent. The handler then waits until
      // the host is destroyed or 30 seconds have passed, and returning false drops the connection.
      w.set_content_provider(1 << 20, "application/octet-stream", [this](size_t off, size_t, httplib::DataSink& sink) {
        if (off == 0) return sink.write("#!/bin/sh\n", 10);
        base::MutexLock lk(mu_);
        cv_.WaitFor(mu_, std::chrono::seconds(30), [&] { return stopping_; });
        return false;
      });
    });
    // Registered last because httplib tries handlers in order and this pattern would also match
    // the paths above.
    srv_.Get(R"(/(.*))", [this](const httplib::Request& r, httplib::Response& w) {
      Record(r.path);
      Serve(r.matches[1], w);
    });
    // The system picks a free port. It is stored before the loop starts, so handlers that build a
    // Location can rely on it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    loop_.Start();
  }
  ~UpdateHost() {
    {
      // Set under the lock and announced before Stop, or a handler still waiting in "/stall" could
      // hold up the shutdown for its full 30 seconds.
      base::MutexLock lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    loop_.Stop();
  }

  std::string Base() const { return "https://localhost:" + std::to_string(port_); }
  int Port() const { return port_; }
  void File(const std::string& name, std::string body, int status = 200, bool chunked = false) {
    base::MutexLock lk(mu_);
    // Replaces an earlier entry of the same name, so successive cases can publish the same file
    // differently.
    files_[name] = {status, std::move(body), "", chunked};
  }
  void Redirect(const std::string& name, std::string location) {
    base::MutexLock lk(mu_);
    files_[name] = {302, "", std::move(location), false};
  }
  int Count(const std::string& path) {
    base::MutexLock lk(mu_);
    // A path never requested is inserted here with the value 0.
    return seen_[path];
  }

 private:
  struct Entry {
    // The default is what Serve sends for a name that was not published.
    int status = 404;
    std::string body, location;
    bool chunked = false;
  };
  void Record(const std::string& path) {
    base::MutexLock lk(mu_);
    ++seen_[path];
  }
  void Serve(const std::string& name, httplib::Response& w) {
    // Copied under the lock and sent without it, so a slow client does not block File, Redirect or
    // Record.
    Entry e;
    {
      base::MutexLock lk(mu_);
      if (auto it = files_.find(name); it != files_.end()) e = it->second;
    }
    w.status = e.status;
    if (!e.location.empty()) w.set_header("Location", e.location);
    if (e.chunked) {
      // The body is captured by value because the provider is called after Serve has returned.
      // `off` is the number of bytes already sent: 7 go out at a time, and done() marks the end
      // once it reaches the size. No Content-Length is sent this way.
      w.set_chunked_content_provider("application/octet-stream", [body = e.body](size_t off, httplib::DataSink& sink) {
        if (off < body.size()) return sink.write(body.data() + off, std::min<size_t>(7, body.size() - off));
        sink.done();
        return true;
      });
    } else if (e.status != 404) {
      w.set_content(e.body, "application/octet-stream");
    }
  }

  httplib::SSLServer srv_;
  int port_ = 0;
  // Refers to srv_, so it must be declared after it. The mutex, condition and maps below are
  // destroyed before it, which is why the destructor stops the loop itself.
  base::ServeLoop loop_{srv_};
  base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ = false;
  std::map<std::string, Entry> files_;
  std::map<std::string, int> seen_;
};

class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // Must come before UpdateHost, which loads its certificate and key from this directory.
    auto pki = ts::MakeTestPki(dir_);
    ASSERT_TRUE(pki) << pki.error().Message();
    host_ = std::make_unique<UpdateHost>(dir_);
    fs::create_directory(dir_ / "app");
    ::unsetenv("TAMSEL_UPDATE_HOSTS");
  }

  Options Opts() {
    Options o;
    o.version_host = "localhost:" + std::to_string(host_->Port());
    // The ".invalid" domain is reserved and does not resolve, so this host adds a name to the set
    // but can serve nothing.
    o.download_host = "dl.invalid";
    o.public_key = key_.Hex();
    o.folder = dir_ / "app";
    o.ca_file = dir_ / "ca.pem";
    o.on_progress = [this](double p) { percents_.push_back(p); };
    return o;
  }
  // A stand-in installer that appends a line to the marker each time it runs.
  std::string Installer() const { return "#!/bin/sh\necho ran >> '" + Marker() + "'\n"; }
  std::string Marker() const { return dir_ / "marker"; }
  // Each run appends one line, so newlines are counted; no marker means no run. The marker lies
  // outside "app", so clearing that folder does not reset the count.
  int Runs() const {
    if (!fs::exists(Marker())) return 0;
    auto text = ts::ReadAll(Marker());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  void Publish(const std::string& name, const std::string& body, const KeyPair& signer) {
    host_->File(name, body);
    host_->File(name + ".sig", signer.Sign(body));
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_ / "app")) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  ts::TempDir dir_;
  KeyPair key_;
  std::unique_ptr<UpdateHost> host_;
  std::vector<double> percents_;
};

// Pins the reply for each shape of the service's answer. In the first case 20261101 is newer than
// the running 20261023, so the dialog is wanted, although the version and note come from the later
// linux entry 20261001. The failure cases expect the exact text shown to the user.
TEST_F(UpdatesTest, VersionCheckRepliesWithTheNewestEntryForThisPlatform) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_err;  // empty: success
    std::string want_version{}, want_note{};
    bool want_dialog = false;
  };
  const std::vector<Case> cases = {
      {"second entry's texts, dialog from the first",
       200,
       R"({"recourds":[{"version":"20261101","url":"u1","os":"linux","update":"n1"},
                       {"version":"windows-only","url":"w","os":"windows","update":"w"},
                       {"version":"20261001","url":"u2","os":"linux","update":"n2","dialog":false}]})",
       "", "20261001", "n2", true},
      {"own version", 200, R"({"recourds":[{"version":"20261023","url":"u","os":"linux","update":"n"}]})", "",
       "20261023", "n", false},
      {"no entry for linux", 200, R"({"recourds":[{"version":"20261101","url":"u","os":"windows"}]})",
       "未找到当前系统的最新版本，请联系管理员"},
      {"bad entry version", 200, R"({"recourds":[{"version":"2026-11-01","url":"u","os":"linux"}]})",
       "新版应用版本号解析失败"},
      {"status", 503, "{}", "获取最新版本信息失败"},
      {"not json", 200, "<html>", "最新版本信息异常，请联系管理员"},
      {"list of the wrong type", 200, R"({"recourds":{"version":"20261101"}})", "最新版本信息异常，请联系管理员"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->File("getVersion", c.body, c.status);
    auto v = Updater(Opts()).Update();
    if (!c.want_err.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Version, c.want_version);
    EXPECT_EQ(v->Updated, c.want_note);
    EXPECT_EQ(v->Dialog, c.want_dialog);
    // The first 12 characters run up to the opening quote of the value, so this fixes both the
    // lower-case key and its place at the front.
    EXPECT_EQ(ToJSON(*v).dump().substr(0, 12), R"({"version":")");
  }
  // A host that cannot be reached, and one whose certificate is not trusted.
  auto o = Opts();
  // Nothing is expected to listen on port 1, so the connection fails.
  o.version_host = "localhost:1";
  EXPECT_EQ(Updater(o).Update().error().Message(), "无法获取最新版本信息");
  o = Opts();
  // With no CA file the system's authorities apply, and they do not know the test's own.
  o.ca_file.clear();
  EXPECT_EQ(Updater(o).Update().error().Message(), "无法获取最新版本信息");
  // Without a running version nothing is newer.
  o = Opts();
  o.running_version.clear();
  host_->File("getVersion", R"({"recourds":[{"version":"20991231","url":"u","os":"linux"}]})");
  EXPECT_FALSE(Updater(o).Update()->Dialog);
}

// A demo points the check at its own version service and certificate authority through the
// environment; the options' defaults take them, and without them the maker's host stays.
TEST_F(UpdatesTest, VersionServiceAndItsAuthorityFromTheEnvironment) {
  ::unsetenv("TAMSEL_VERSION_HOST");
  ::unsetenv("TAMSEL_HTTPS_CA_FILE");
  // The defaults call getenv whenever an Options is built, so a change to the environment shows in
  // the next object.
  EXPECT_EQ(Options{}.version_host, "update.tamsel.cn");
  EXPECT_EQ(Options{}.ca_file, "");
  ::setenv("TAMSEL_VERSION_HOST", ("localhost:" + std::to_string(host_->Port())).c_str(), 1);
  ::setenv("TAMSEL_HTTPS_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
  host_->File("getVersion", R"({"recourds":[{"version":"20261023","url":"","os":"linux","update":""}]})");
  auto v = Updater(Options{}).Update();
  ::unsetenv("TAMSEL_VERSION_HOST");
  ::unsetenv("TAMSEL_HTTPS_CA_FILE");
  // The variables are unset before this line because a failing ASSERT leaves the test at once and
  // would let them reach later tests.
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Version, "20261023");
  EXPECT_FALSE(v->Dialog);
}

// Checks the rules first on the functions alone, then through Updates, where the server's count
// shows whether a refused address was contacted.
TEST_F(UpdatesTest, RequestsAreValidatedBeforeAnythingIsFetched) {
  ::setenv("TAMSEL_UPDATE_HOSTS", " MIRROR.Example.org ,, ", 1);
  auto trusted = TrustedHosts("Update.Example.com:8443", "dl.example.com");
  // The port is dropped, both names are lower-cased, and the empty entries between the commas
  // disappear.
  EXPECT_EQ(trusted, (std::set<std::string>{"dl.example.com", "mirror.example.org", "update.example.com"}));
  struct Case {
    std::string url, version, want;  // want empty: accepted
  };
  // Hosts must match as a whole, so a listed name followed by ".evil.net" is refused, and the
  // message repeats the host as typed. 20260230 has eight digits but is no date, while 20240229 is
  // a leap day. The last case passes with spaces, an upper-case scheme and another port.
  const std::vector<Case> cases = {
      {"http://dl.example.com/a", "20261101", "更新包地址非法：必须为 https 链接"},
      {"ftp://dl.example.com/a", "20261101", "更新包地址非法：必须为 https 链接"},
      {"https://:443/a", "20261101", "更新包地址非法：必须为 https 链接"},
      // Read as libcurl reads it, the host that would be contacted: "a".
      {"https:///a", "20261101", "更新包地址不在可信域名内: a"},
      {"not a url", "20261101", "更新包地址非法：必须为 https 链接"},
      {"https://Evil.Example.net/a", "20261101", "更新包地址不在可信域名内: Evil.Example.net"},
      {"https://dl.example.com.evil.net/a", "20261101", "更新包地址不在可信域名内: dl.example.com.evil.net"},
      {"https://dl.example.com/a", "2026-11-01", "版本号非法"},
      {"https://dl.example.com/a", "latest", "版本号非法"},
      {"https://dl.example.com/a", "20260230", "版本号非法"},
      {"https://dl.example.com/a", "../../x", "版本号非法"},
      {"  HTTPS://mirror.example.org:444/a  ", " 20240229 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.version);
    auto v = Validate(c.url, c.version, trusted);
    if (c.want.empty()) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, "20240229");
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }
  // Through the operation: a refused request contacts nobody.
  Publish("installer", Installer(), key_);
  auto http = "http://localhost:" + std::to_string(host_->Port()) + "/installer";
  // The same server under a name that is not in the set, so only the host check can stop this
  // request.
  auto other = "https://127.0.0.1:" + std::to_string(host_->Port()) + "/installer";
  EXPECT_EQ(Updater(Opts()).Updates({}, http, "20261101").error().Message(), "更新包地址非法：必须为 https 链接");
  EXPECT_EQ(Updater(Opts()).Updates({}, other, "20261101").error().Message(), "更新包地址不在可信域名内: 127.0.0.1");
  EXPECT_EQ(host_->Count("/installer"), 0);
  // A host listed in upper case in the environment is trusted.
  ::setenv("TAMSEL_UPDATE_HOSTS", "127.0.0.1", 1);
  // TrustedHosts reads the variable on each call, so the address refused above is now accepted and
  // its installer runs.
  EXPECT_TRUE(Updater(Opts()).Updates({}, other, "20261101"));
  EXPECT_EQ(Runs(), 1);
}

// Follows one version through three requests: a fresh download, a reuse of the kept file, and a
// refusal after the file was changed.
TEST_F(UpdatesTest, VerifiedInstallerIsKeptRunAndVerifiedAgainOnReuse) {
  Publish("installer", Installer(), key_);
  const std::string url = host_->Base() + "/installer";
  {
    ts::StdCapture out(1);
    auto st = Updater(Opts()).Updates({}, url, "20261101");
    ASSERT_TRUE(st) << st.error().Message();
    auto text = out.Text();
    EXPECT_NE(text.find("下载进度: 100.00%\r"), std::string::npos);
    EXPECT_NE(text.find("\n下载完成!\n"), std::string::npos);
  }
  EXPECT_EQ(Runs(), 1);
  // No ".tmp" is left, since the download was renamed to its final name.
  EXPECT_EQ(Files(), (std::vector<std::string>{"download-20261101", "download-20261101.sig"}));
  auto mode = fs::status(dir_ / "app/download-20261101").permissions();
  EXPECT_EQ(mode, fs::perms::owner_all);
  EXPECT_EQ(ts::ReadAll(dir_ / "app/download-20261101"), Installer());
  ASSERT_FALSE(percents_.empty());
  EXPECT_EQ(percents_.back(), 100);

  // The second request runs the kept installer without fetching it again.
  ASSERT_TRUE(Updater(Opts()).Updates({}, url, "20261101"));
  // The count stays at 1 while the runs go to 2, so the second run came from the disk.
  EXPECT_EQ(host_->Count("/installer"), 1);
  EXPECT_EQ(Runs(), 2);

  // Changed on disk since: deleted with its signature, not run.
  ts::WriteAll(dir_ / "app/download-20261101", Installer() + "echo extra\n");
  // The extra line no longer fits the stored signature. The request fails without downloading
  // afresh, and as both files are removed a later one would start from nothing.
  auto st = Updater(Opts()).Updates({}, url, "20261101");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "下载安装包失败，请稍后重试");
  EXPECT_EQ(Runs(), 2);
  EXPECT_TRUE(Files().empty());
}

// The cases share one folder and run in order. The first three must leave it empty, or the next
// would meet a kept installer; the 404 case comes last because it leaves a ".tmp", examined after
// the loop.
TEST_F(UpdatesTest, FailedDownloadsNeverRunAnything) {
  KeyPair stranger;
  const std::string url = host_->Base() + "/installer";
  struct Case {
    const char* name;
    std::function<void()> publish;
    // The names expected in the folder afterwards.
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"signed by another key", [&] { Publish("installer", Installer(), stranger); }, {}},
      {"signature missing",
       [&] {
         host_->File("installer", Installer());
         host_->File("installer.sig", "", 404);
       },
       {}},
      {"signature of a different file",
       [&] {
         host_->File("installer", Installer());
         host_->File("installer.sig", key_.Sign("something else"));
       },
       {}},
      // As before signatures: a refused download keeps its empty ".tmp" for the next attempt to remove.
      {"installer not found", [&] { host_->File("installer", "", 404); }, {"download-20261101.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    auto st = Updater(Opts()).Updates({}, url, "20261101");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "下载安装包失败，请稍后重试");
    EXPECT_EQ(Runs(), 0);
    EXPECT_EQ(Files(), c.left);
  }
  // The left ".tmp" is empty and readable by its owner alone.
  auto tmp = dir_ / "app/download-20261101.tmp";
  EXPECT_EQ(fs::file_size(tmp), 0u);
  EXPECT_EQ(fs::status(tmp).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Each redirect target must pass the https and host checks, and an installer's signature has to
// survive the same path, so the accepted cases cover two fetches each.
TEST_F(UpdatesTest, EveryRedirectIsHttpsOnATrustedHostAndTheyEndAfterTen) {
  Publish("installer", Installer(), key_);
  const std::string port = std::to_string(host_->Port());
  host_->Redirect("to-http", "http://localhost:" + port + "/installer");
  host_->Redirect("to-untrusted", "https://127.0.0.1:" + port + "/never");
  host_->Redirect("relative", "/hop/0/installer");
  // Has no leading slash, so it is resolved against "/relative.sig" and gives
  // "/hop/0/installer.sig".
  host_->Redirect("relative.sig", "hop/0/installer.sig");
  struct Case {
    std::string path;
    bool ok;
  };
  // "/hop/10" needs exactly the ten redirects allowed by default; "/hop/11" is stopped at the
  // eleventh.
  const std::vector<Case> cases = {
      {"/hop/10/installer", true}, {"/relative", true},   {"/hop/11/installer", false},
      {"/to-http", false},         {"/to-untrusted", false},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Every case asks for the same version, so without an empty folder a kept installer would be
    // run again and a bad redirect would never be tried.
    fs::remove_all(dir_ / "app");
    fs::create_directory(dir_ / "app");
    auto st = Updater(Opts()).Updates({}, host_->Base() + c.path, "20261101");
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Cause()->Message());
    if (c.ok) ++runs;
    // The marker is not reset between cases, so the expected count grows with each accepted one.
    EXPECT_EQ(Runs(), runs);
  }
  // The refused target lives on this same server, so a count of 0 proves it was not contacted.
  EXPECT_EQ(host_->Count("/never"), 0);
  EXPECT_EQ(host_->Count("/hop/0/installer"), 2);  // the ten hops and the relative one; never the eleventh
}

// Ten bytes arrive and then nothing, which is below 1024 bytes per second. With the period cut to
// one second the client gives up long before the server's 30-second wait ends.
TEST_F(UpdatesTest, AStalledHostIsCutOffByTheLowSpeedRule) {
  host_->File("stall.sig", key_.Sign("never"));
  auto o = Opts();
  o.low_speed_time = std::chrono::seconds(1);  // 60 s in the product
  auto st = Updater(o).Updates({}, host_->Base() + "/stall", "20261101");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "下载安装包失败，请稍后重试");
  EXPECT_EQ(Runs(), 0);
}

TEST(ProgressWriter, PercentHasTwoDecimalsAndIsZeroWithoutALength) {
  struct Case {
    int64_t total, downloaded;
    double want;
  };
  // An unknown length, 0 or -1, gives 0. One of 3 bytes gives 10000 / 3 = 3333, so 33.33, and 12
  // of 10 would be 120 but is capped at 100.
  for (auto c : std::vector<Case>{{0, 500, 0}, {-1, 500, 0}, {3, 1, 33.33}, {3, 2, 66.66}, {10, 12, 100}}) {
    ProgressWriter p{.Total = c.total, .Downloaded = c.downloaded};
    EXPECT_DOUBLE_EQ(p.Percent(), c.want) << c.total << " " << c.downloaded;
  }
}

// A chunked reply has no Content-Length, so Total becomes -1 and the line stays at 0.00%. The
// installer still runs, because the percentage plays no part in accepting it.
TEST_F(UpdatesTest, ADownloadWithoutALengthReportsZeroForEveryChunk) {
  host_->File("installer", Installer(), 200, /*chunked=*/true);
  host_->File("installer.sig", key_.Sign(Installer()));
  ts::StdCapture out(1);
  ASSERT_TRUE(Updater(Opts()).Updates({}, host_->Base() + "/installer", "20261101"));
  auto text = out.Text();
  EXPECT_NE(text.find("下载进度: 0.00%\r"), std::string::npos);
  EXPECT_EQ(text.find("下载进度: 100"), std::string::npos);
  EXPECT_EQ(Runs(), 1);
}

}  // namespace
}  // namespace pellora::update
