// Calls by full method name against a real gRPC server on the loopback that serves the
// generated Peer service and, beside it, the procedures peer.proto does not declare.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "tamselcloud/api/generic_unary_service.h"
#include "base/mutex.h"
#include "tamselcloud/api/peer_methods.h"
#include "tamselcloud/api/schema.h"

namespace tamselcloud::api {
namespace {

// Runs CallUnary against a server built afresh for each fixture test. A call whose method the
// generated Peer service declares lands in PeerService; any other name goes to
// GenericUnaryService, which looks up one of the handlers that SetUp registered and otherwise ends
// the call with UNIMPLEMENTED. Handlers run on gRPC's threads while the test body waits, so the
// list of reports they share with the test is kept under a mutex. SetUp must register handlers and
// services before the server starts, and TearDown must stop it before the fixture's members go.
// The last test compares names and descriptors and needs no server.
std::string Metadata(const grpc::CallbackServerContext& ctx, const std::string& key) {
  auto it = ctx.client_metadata().find(key);
  // The value is a view with a length and no promised terminating zero, so the copy takes both
  // data and size. A missing key reads as an empty string.
  return it == ctx.client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

// The generated service, of which only UnbindDevice is answered.
class PeerService final : public peerv1::Peer::CallbackService {
  grpc::ServerUnaryReactor* UnbindDevice(grpc::CallbackServerContext* ctx,
                                         const devicev1::UnbindDeviceRequest* request,
                                         devicev1::UnbindDeviceResponse* reply) override {
    // The context owns the default reactor, so nothing here frees it. Calling Finish before
    // returning the reactor is allowed.
    auto* reactor = ctx->DefaultReactor();
    if (request->node_id().empty()) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "node_id is empty"));
    } else {
      // The reply depends on the request: node_id "abc" gives id 3. A test that sees 3 knows that
      // both messages crossed the wire intact.
      reply->set_id(static_cast<int64_t>(request->node_id().size()));
      reactor->Finish(grpc::Status::OK);
    }
    return reactor;
  }
};

class PeerMethodsTest : public ::testing::Test {
 protected:
  // Handlers go in first because Handle writes the map that each incoming call reads without a
  // lock. The channel comes last because it needs the port that starting the server yields.
  void SetUp() override {
    extra_.Handle(kReportLog, [this](grpc::CallbackServerContext& ctx,
                                     const peerv1::StreamResponse& req, peerv1::LogoutResponse*) {
      // The handler runs on a gRPC thread, while the test reads reports_ on its own.
      base::MutexLock lock(mu_);
      // Joins metadata and payload into one string, such as n1 {"level":"info"}, so one comparison
      // covers both.
      reports_.push_back(Metadata(ctx, "node_id") + " " + req.msg());
      return grpc::Status::OK;
    });
    extra_.Handle(kHasDeviceTunnel,
                  [](grpc::CallbackServerContext&, const peerv1::GetNetworksRequest&,
                     peerv1::StreamResponse* reply) {
                    reply->set_msg(R"({"Bound":true,"Count":2})");
                    return grpc::Status::OK;
                  });
    extra_.Handle(
        kResolveIPConflict, [](grpc::CallbackServerContext&, const peerv1::StreamResponse& req,
                               peerv1::StreamResponse* reply) {
          // An empty msg is what a default StreamResponse carries, which lets the failure test
          // provoke this refusal without filling in a request.
          if (req.msg().empty())
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no conflict given");
          reply->set_msg(R"({"new_ip":"10.0.0.9/24"})");
          return grpc::Status::OK;
        });
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The number is in
    // port_ once BuildAndStart has returned.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&peer_);
    builder.RegisterCallbackGenericService(&extra_);
    server_ = builder.BuildAndStart();
    // A fatal failure in SetUp skips the test body, but TearDown still runs; hence its null check.
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // Waits for running calls to end. The handlers use mu_ and reports_, which are declared after
    // server_ and so destroyed before it; stopping the server here keeps a handler from touching
    // them too late.
    if (server_) server_->Shutdown();
  }

  // Every call bounded, as the client bounds its own.
  std::unique_ptr<grpc::ClientContext> Context() {
    // A ClientContext serves a single call and can be neither copied nor moved, so each call gets
    // a new one on the heap.
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx->AddMetadata("node_id", "n1");
    return ctx;
  }

  // The server keeps pointers to both services. Declared ahead of server_, they are destroyed
  // after it.
  PeerService peer_;
  GenericUnaryService extra_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  int port_ = 0;
  base::Mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(PeerMethodsTest, ProceduresOutsideTheSchemaFile) {
  peerv1::StreamResponse report;
  report.set_msg(R"({"level":"info"})");
  // The temporary context lives until the end of this statement, which is long enough because
  // CallUnary blocks until the call has ended.
  auto logged = CallUnary(channel_, Context().get(), kReportLog, report);
  ASSERT_TRUE(logged.has_value()) << logged.error().error_message();
  EXPECT_EQ(logged->ByteSizeLong(), 0u);  // an empty reply, not an absent one

  auto tunnels =
      CallUnary(channel_, Context().get(), kHasDeviceTunnel, peerv1::GetNetworksRequest());
  ASSERT_TRUE(tunnels.has_value()) << tunnels.error().error_message();
  EXPECT_EQ(tunnels->msg(), R"({"Bound":true,"Count":2})");

  peerv1::StreamResponse conflict;
  conflict.set_msg(R"({"network_uid":"u","conflict_ip":"10.0.0.2"})");
  auto resolved = CallUnary(channel_, Context().get(), kResolveIPConflict, conflict);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().error_message();
  EXPECT_EQ(resolved->msg(), R"({"new_ip":"10.0.0.9/24"})");

  // The handler stored its report before it returned its status, so the entry is already there
  // once the first call is over.
  base::MutexLock lock(mu_);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], R"(n1 {"level":"info"})");
}

TEST_F(PeerMethodsTest, UnbindDeviceReachesTheGeneratedService) {
  devicev1::UnbindDeviceRequest request;
  request.set_node_id("abc");
  // The extra service has no handler for this name, so an id of 3 can come only from PeerService.
  auto reply = CallUnary(channel_, Context().get(), kUnbindDevice, request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_EQ(reply->id(), 3);

  // The generated stub reaches the same procedure.
  auto stub = peerv1::Peer::NewStub(channel_);
  devicev1::UnbindDeviceResponse out;
  ASSERT_TRUE(stub->UnbindDevice(Context().get(), request, &out).ok());
  EXPECT_EQ(out.id(), 3);
}

TEST_F(PeerMethodsTest, FailuresPassUnchangedWithoutAReply) {
  struct Case {
    const char* name;
    // Deferred, so that each call runs in the loop below, inside the trace that names its case.
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    const char* message;  // nullptr: any
  };
  const Case cases[] = {
      {"handler refuses",
       [&] {
         return CallUnary(channel_, Context().get(), kResolveIPConflict, peerv1::StreamResponse())
             .error();
       },
       grpc::StatusCode::FAILED_PRECONDITION, "no conflict given"},
      {"generated service refuses",
       [&] {
         return CallUnary(channel_, Context().get(), kUnbindDevice, devicev1::UnbindDeviceRequest())
             .error();
       },
       grpc::StatusCode::INVALID_ARGUMENT, "node_id is empty"},
      {"unknown procedure",
       [&] {
         // No service declares this name, so the call reaches GenericUnaryService, whose lookup
         // misses.
         constexpr UnaryMethod<peerv1::GetNetworksRequest, peerv1::StreamResponse> kNone{
             "/peer.service.v1.Peer/NoSuchProcedure"};
         return CallUnary(channel_, Context().get(), kNone, peerv1::GetNetworksRequest()).error();
       },
       grpc::StatusCode::UNIMPLEMENTED, nullptr},
      {"declared but not served",
       [&] {
         // Also UNIMPLEMENTED, but by another route: the schema declares JoinNetwork, so the
         // generated base class answers for the method that PeerService does not override.
         constexpr UnaryMethod<peerv1::JoinNetworkRequest, peerv1::JoinNetworkResponse> kJoin{
             "/peer.service.v1.Peer/JoinNetwork"};
         return CallUnary(channel_, Context().get(), kJoin, peerv1::JoinNetworkRequest()).error();
       },
       grpc::StatusCode::UNIMPLEMENTED, nullptr},
      {"deadline already passed",
       [&] {
         grpc::ClientContext ctx;
         // Needs its own context, since Context() sets a deadline ten seconds ahead.
         ctx.set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
         return CallUnary(channel_, &ctx, kHasDeviceTunnel, peerv1::GetNetworksRequest()).error();
       },
       grpc::StatusCode::DEADLINE_EXCEEDED, nullptr},
      {"cancelled before the call",
       [&] {
         grpc::ClientContext ctx;
         // No call is attached to the context yet; the cancellation is remembered and takes effect
         // when the call starts.
         ctx.TryCancel();
         return CallUnary(channel_, &ctx, kHasDeviceTunnel, peerv1::GetNetworksRequest()).error();
       },
       grpc::StatusCode::CANCELLED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    // Texts are compared just for the two refusals written in this file; the other cases fix the
    // code alone.
    if (c.message != nullptr) {
      EXPECT_EQ(status.error_message(), c.message);
    }
  }
}

TEST(PeerMethods, NamesAreTheServicePaths) {
  // These three are compared with literals because the schema has no descriptor to check them
  // against.
  EXPECT_EQ(kReportLog.name, "/peer.service.v1.Peer/ReportLog");
  EXPECT_EQ(kHasDeviceTunnel.name, "/peer.service.v1.Peer/HasDeviceTunnel");
  EXPECT_EQ(kResolveIPConflict.name, "/peer.service.v1.Peer/ResolveIPConflict");
  // UnbindDevice is declared by the schema: the constant must name its procedure.
  const auto* m = peerv1::Peer::service_full_name() == std::string("peer.service.v1.Peer")
                      ? peerv1::StreamResponse::descriptor()->file()->service(0)->FindMethodByName(
                            "UnbindDevice")
                      : nullptr;
  // Null when the service's full name differs or it has no such method; stopping here keeps the
  // lines below from dereferencing it.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(kUnbindDevice.name, "/" + m->service()->full_name() + "/" + m->name());
  // Comparing pointers is enough: a generated message type has one descriptor in the process. This
  // ties the constant's template arguments to the types the schema declares.
  EXPECT_EQ(m->input_type(), decltype(kUnbindDevice)::Request::descriptor());
  EXPECT_EQ(m->output_type(), decltype(kUnbindDevice)::Reply::descriptor());
}

}  // namespace
}  // namespace tamselcloud::api
