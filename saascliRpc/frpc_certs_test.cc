// Certificate and key files of "https" proxies fetched from a local HTTPS server (a test CA the
// client is told to trust) into the client's folder below the temporary folder (this test's own).
#include "saascliRpc/frpc_certs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/test_pki.h"

namespace saascli {
namespace {

namespace ts = ::vendral::testsupport;
namespace fs = std::filesystem;

// Points the temporary folder at a fresh one for the test's life.
class TempRoot {
 public:
  TempRoot() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TempRoot() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  fs::path Tunnel(int64_t id) const { return fs::path(dir_.path()) / "saascli" / "frpc" / ("tunnel_" + std::to_string(id)); }
  fs::path path() const { return dir_.path(); }

 private:
  ts::TempDir dir_;
  std::optional<std::string> old_;
};

// A test CA that the client trusts while the fixture lives ($TAMSEL_HTTPS_CA_FILE), and the
// server certificate it signed.
class FrpcCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = ts::MakeTestPki(pki_);
    ASSERT_TRUE(pki) << pki.error().Message();
    ::setenv("TAMSEL_HTTPS_CA_FILE", (pki_ / "ca.pem").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TAMSEL_HTTPS_CA_FILE"); }
  ts::HttpServer::Tls Tls() const { return {pki_ / "srv.pem", pki_ / "srv.key"}; }

  ts::TempDir pki_;
};

InstanceConfig WithPlugin(const std::string& name, const std::string& crt, const std::string& key) {
  InstanceConfig c{.serverAddr = "s", .serverPort = 7000};
  c.proxies.push_back({.type = "tcp", .name = "plain"});
  c.proxies.push_back({.type = "https", .name = name, .plugin = ProxyPlugin{.crtPath = crt, .keyPath = key}});
  return c;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FrpcCertNames, NamesAndSegments) {
  struct {
    std::string url, want;
  } files[] = {
      {"https://h.example/keys/site.key", "site.key"},
      {"  http://h.example/a/b.crt?x=1#f  ", "b.crt"},
      {"https://h.example/keys/", "cert.key"},
      {"https://h.example", "cert.key"},
      {"https://h.example/a/..", "cert.key"},
      {"https://h.example/a%2F..", "cert.key"},
      {"https://h.example/x%20y.key", "x y.key"},
      {"not a url", "cert.key"},
  };
  for (const auto& c : files) EXPECT_EQ(fileNameFromURL(c.url, "cert.key"), c.want) << c.url;
  struct {
    std::string name, want;
  } segs[] = {{"my web: 1", "my_web__1"}, {"  ", "proxy"}, {"a/b\\c", "a_b_c"}, {"..", "proxy"}, {".", "proxy"},
              {" web ", "web"},
              // A NUL byte cut the name where the system read it, so "..\0x" opened the tunnel
              // folder's parent.
              {std::string("..\0x", 4), ".._x"}, {std::string(".\0", 2), "._"}, {std::string("a\0b", 3), "a_b"}};
  for (const auto& c : segs) EXPECT_EQ(sanitizePathSegment(c.name), c.want) << c.name;
}

TEST_F(FrpcCerts, FetchesURLsAndKeepsLocalPaths) {
  TempRoot tmp;
  ts::HttpServer srv([](httplib::Server& s) {
    s.Get("/keys/site.key", [](const httplib::Request&, httplib::Response& w) { w.set_content("KEY", "text/plain"); });
    s.Get("/certs/", [](const httplib::Request&, httplib::Response& w) { w.set_content("CRT", "text/plain"); });
    s.Get("/moved.crt", [](const httplib::Request&, httplib::Response& w) { w.set_redirect("/certs/"); });
    s.Get("/big.crt", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(kMaxCertFileSize + 1, 'x'), "text/plain");
    });
  }, Tls());

  // A local path and an empty key stay as they are; nothing is fetched.
  auto local = prepareFRPCInstanceConfig(3, WithPlugin("web", "C:\\certs\\a.crt", ""));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->proxies[1].plugin->crtPath, "C:\\certs\\a.crt");
  EXPECT_EQ(local->proxies[1].plugin->keyPath, "");
  EXPECT_TRUE(srv.Requests().empty());

  auto got = prepareFRPCInstanceConfig(3, WithPlugin("my web: 1", srv.URL("/certs/"), " " + srv.URL("/keys/site.key")));
  ASSERT_TRUE(got) << got.error().What();
  const fs::path dir = tmp.Tunnel(3) / "my_web__1";
  EXPECT_EQ(got->proxies[1].plugin->crtPath, (dir / "cert.crt").string());
  EXPECT_EQ(got->proxies[1].plugin->keyPath, (dir / "site.key").string());
  EXPECT_FALSE(got->proxies[0].plugin);
  EXPECT_EQ(ts::ReadAll(dir / "cert.crt"), "CRT");
  EXPECT_EQ(ts::ReadAll(dir / "site.key"), "KEY");
  EXPECT_EQ(Mode(dir / "site.key"), 0600u);
  for (fs::path p = dir; p != tmp.path(); p = p.parent_path()) EXPECT_EQ(Mode(p), 0700u) << p;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no leftovers

  // Redirects are followed; a later fetch overwrites.
  auto moved = materializeRemoteFile(3, "my web: 1", srv.URL("/moved.crt"), "cert.crt");
  ASSERT_TRUE(moved) << moved.error().What();
  EXPECT_EQ(*moved, (dir / "moved.crt").string());
  EXPECT_EQ(ts::ReadAll(dir / "moved.crt"), "CRT");
}

TEST_F(FrpcCerts, FailuresWriteNothing) {
  TempRoot tmp;
  ts::HttpServer srv([](httplib::Server& s) {
    s.Get("/big.crt", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(std::string(kMaxCertFileSize + 1, 'x'), "text/plain");
    });
  }, Tls());
  srv.Reply(404, "no such file", "text/plain");

  auto st = prepareFRPCInstanceConfig(4, WithPlugin("web", srv.URL("/gone.crt"), ""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "prepare cert file for proxy web: download failed: 404 Not Found");
  st = prepareFRPCInstanceConfig(4, WithPlugin("web", "/local.crt", srv.URL("/gone.key")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "prepare key file for proxy web: download failed: 404 Not Found");

  auto big = materializeRemoteFile(4, "web", srv.URL("/big.crt"), "cert.crt");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "file larger than 1048576 bytes");
  EXPECT_TRUE(fs::is_empty(tmp.Tunnel(4) / "web"));

  // Folders that another user could have laid in the shared temporary folder are refused.
  TempRoot other;
  const fs::path elsewhere = other.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, other.path() / "saascli");
  auto linked = materializeRemoteFile(5, "web", srv.URL("/x.crt"), "cert.crt");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().What(), "open " + (other.path() / "saascli").string() + ": not a directory");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  if (::geteuid() == 0) {
    fs::remove(other.path() / "saascli");
    fs::create_directories(other.path() / "saascli");
    ASSERT_EQ(::chown((other.path() / "saascli").c_str(), 65534, 65534), 0);
    auto foreign = materializeRemoteFile(5, "web", srv.URL("/x.crt"), "cert.crt");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().What(), "unsafe folder " + (other.path() / "saascli").string() + ": not owned by this user");
  }
}

// Whoever can answer a plain http fetch, or pose as the host without a certificate the client
// trusts, could hand the tunnel a key of their own: only https with a trusted certificate is
// fetched, redirects included, and a refusal writes nothing.
TEST_F(FrpcCerts, OnlyHTTPSWithATrustedCertificateIsFetched) {
  TempRoot tmp;
  ts::HttpServer plain;
  plain.Reply(200, "PLAIN", "text/plain");
  ts::HttpServer srv([&](httplib::Server& s) {
    s.Get("/down.crt", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(plain.URL("/x.crt")); });
  }, Tls());
  srv.Reply(200, "CRT", "text/plain");

  struct {
    std::string name, url, want;
  } cases[] = {
      {"plain http", plain.URL("/site.crt"),
       "prepare cert file for proxy web: refused certificate URL " + plain.URL("/site.crt") + ": only https is fetched"},
      {"redirect to http", srv.URL("/down.crt"),
       "prepare cert file for proxy web: refused certificate URL " + plain.URL("/x.crt") + ": only https is fetched"},
  };
  for (const auto& c : cases) {
    auto st = prepareFRPCInstanceConfig(6, WithPlugin("web", c.url, ""));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().What(), c.want) << c.name;
  }
  EXPECT_TRUE(plain.Requests().empty());

  // A certificate that the trusted authorities did not sign: the system's authorities alone do
  // not know the test CA.
  ::unsetenv("TAMSEL_HTTPS_CA_FILE");
  auto untrusted = materializeRemoteFile(6, "web", srv.URL("/site.crt"), "cert.crt");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_TRUE(fs::is_empty(tmp.Tunnel(6) / "web"));

  ::setenv("TAMSEL_HTTPS_CA_FILE", (pki_ / "ca.pem").c_str(), 1);
  auto trusted = materializeRemoteFile(6, "web", srv.URL("/site.crt"), "cert.crt");
  ASSERT_TRUE(trusted) << trusted.error().What();
  EXPECT_EQ(ts::ReadAll(*trusted), "CRT");
}

}  // namespace
}  // namespace saascli
