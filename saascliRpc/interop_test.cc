// Interoperation with grpc-go, a third-party gRPC implementation packaged by Debian
// (golang-go, golang-google-grpc-dev): a small Go server, built offline in GOPATH mode, that
// knows no schema (a raw-bytes codec) prints back what the client sent over TLS, and pushes
// one hand-encoded StreamResponse on a stream. Without the Go toolchain or the library the
// test is skipped.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "saascliRpc/client.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/tools/cloud_double/test_ca.h"

namespace saascli {
namespace {

namespace fs = std::filesystem;
using vendral::testsupport::Eventually;
using vendral::testsupport::ReadAll;

constexpr const char* kGoPath = "/usr/share/gocode";
constexpr const char* kGrpcGoSrc = "/usr/share/gocode/src/google.golang.org/grpc";

class GrpcGoInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kGrpcGoSrc)) return;
    dir_ = new vendral::testsupport::TempDir();
    std::string peer = dir_->path() + "/grpc_peer";
    // The Go build cache lives in the build tree, so only the first run pays for compiling grpc-go.
    auto st = vendral::testsupport::Exec({"env", "GO111MODULE=off", std::string("GOPATH=") + kGoPath,
                                          "GOCACHE=" GRPC_PEER_GOCACHE, "GOFLAGS=", "CGO_ENABLED=0", "go", "build",
                                          "-o", peer, GRPC_PEER_SRC});
    if (st) peer_ = peer;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (peer_.empty()) GTEST_SKIP() << "Go toolchain or grpc-go not available";
  }

  // The lines the Go server wrote that start with `prefix`.
  static std::vector<std::string> Lines(const std::string& file, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(file));
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  static inline vendral::testsupport::TempDir* dir_ = nullptr;
  static inline std::string peer_;
};

TEST_F(GrpcGoInterop, MetadataOverTlsAndAPushOnAStream) {
  const auto& pki = clouddouble::ProcessPki();
  std::string cert = dir_->path() + "/cert.pem", key = dir_->path() + "/key.pem", out = dir_->path() + "/out.txt";
  vendral::testsupport::WriteAll(cert, pki.server.certPem);
  vendral::testsupport::WriteAll(key, pki.server.keyPem);
  auto proc = vendral::testsupport::Process::Start({peer_, cert, key, out}, "ready");
  ASSERT_TRUE(proc) << proc.error().Message();
  auto listen = Lines(out, "LISTEN ");
  ASSERT_EQ(listen.size(), 1u);
  std::string addr = listen[0].substr(7);

  auto client = Client::NewClient({WithAddress(addr), WithNodeID("node-go"), WithName("go-test"), WithVersion("1"),
                                   WithDialSettings(TestDial())});
  ASSERT_TRUE(client) << client.error().Message();
  auto st = (*client)->UpdateVersion("20260102");
  ASSERT_TRUE(st) << st.error().Message();
  const std::string prefix = "CALL /peer.service.v1.Peer/UpdateVersion ";
  ASSERT_TRUE(Eventually([&] { return !Lines(out, prefix).empty(); }));
  auto md = nlohmann::json::parse(Lines(out, prefix)[0].substr(prefix.size()));
  EXPECT_EQ(md, (nlohmann::json{{"node_id-bin", "node-go"}, {"name-bin", "go-test"}, {"version-bin", "20260102"},
                                {"os-bin", "linux"}, {"arch-bin", "amd64"}, {"mac-bin", ""}}));

  auto handle = (*client)->newStreamPeerClient(base::Background());
  ASSERT_TRUE(handle);
  grpc::ClientContext cc;
  (*client)->outgoingCtx(cc);
  auto stream = handle->stub->Stream(&cc);
  pb::StreamRequest hello;
  hello.set_network_id(7);
  hello.set_device_id(3);
  ASSERT_TRUE(stream->Write(hello));
  pb::StreamResponse push;
  ASSERT_TRUE(stream->Read(&push));
  EXPECT_EQ(static_cast<int>(push.eventtype()), 3);
  EXPECT_EQ(push.msg(), "hi");
  ASSERT_TRUE(Eventually([&] { return !Lines(out, "STREAM ").empty(); }));
  EXPECT_EQ(Lines(out, "STREAM ")[0], "STREAM /peer.service.v1.Peer/Stream 08071003");
  cc.TryCancel();
  (void)stream->Finish();
  handle->close();
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace saascli
