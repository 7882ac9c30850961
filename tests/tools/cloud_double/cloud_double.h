// A stand-in for the cloud control service: a real gRPC server over TLS speaking service
// "peer.service.v1.Peer" (the 16 procedures the desktop client calls), for in-process tests and,
// through the program beside it, for end-to-end runs.
//
// It answers from a small model (networks seeded by the test; a join takes the next address of
// the network's subnet; the network map is built from what the members reported), and every
// reply can be scripted or replaced by a fault. It records every call and every stream, and can
// push any StreamResponse to a node's streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "tamselcloud/api/peer/service/v1/peer.pb.h"

namespace clouddouble {

namespace pb = ::peer::service::v1;
using Duration = std::chrono::milliseconds;

// Full method names: "/peer.service.v1.Peer/" + procedure.
std::string Method(std::string_view procedure);

struct CallRecord {
  std::string method;  // full method name
  std::multimap<std::string, std::string> metadata;  // as received; "-bin" values decoded
  std::string request;      // the request's bytes
  std::string requestText;  // the request decoded, in protobuf text form
  std::string peer;         // "ipv4:127.0.0.1:PORT"
  std::optional<Duration> remainingDeadline;  // none when the call had no deadline
  grpc::StatusCode code = grpc::StatusCode::OK;  // what the double answered

  // The first value of a metadata key, or "".
  std::string MD(const std::string& key) const;
  template <class M>
  M Request() const {
    M m;
    m.ParseFromString(request);
    return m;
  }
};

struct StreamRecord {
  uint64_t id = 0;
  std::string peer;
  std::multimap<std::string, std::string> metadata;
  std::vector<pb::StreamRequest> requests;
  std::vector<pb::StreamResponse> pushes;
  bool open = false;  // registered for pushes and not yet ended
  std::string MD(const std::string& key) const;
};

// A fault on one procedure: a delay before answering, then the status (OK: answer as usual).
struct Fault {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  Duration delay{0};
};

// What the Stream procedure does with the streams opened from now on.
enum class StreamMode {
  Normal,   // record, answer pushes
  Refuse,   // end the call at once with the stream fault's status
  End,      // accept, then end the call after the first StreamRequest
  Silent,   // accept and read, never send anything (not even the harmless push)
};

struct NetworkSeed {
  std::string uuid{};
  std::string identifier{};
  std::string name{};
  int64_t id = 0;
  std::string subnet = "10.26.0.0/24";  // joins take .1, .2, ... in turn
  std::string status = "online";       // the join reply's status
  std::vector<std::string> relays{};
};

// A member put into a network from outside (the operator's console), not by a join.
struct MemberSeed {
  std::string nodeId;
  std::string name{};
  std::string ip{};  // "": the network's next address
  std::string status = "online";
  std::string p2pId{};
};

class CloudDouble {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";
    std::string certPem{};
    std::string keyPem{};
    // The harmless push (EventType 0) to every open stream; 0 turns it off.
    Duration harmlessPushInterval = std::chrono::seconds(30);
  };

  static base::Result<std::unique_ptr<CloudDouble>> Start(Options o);
  ~CloudDouble();

  // Ends every call and stops listening; the records and the model stay.
  void Stop();
  // Serves again on the same port (after Stop).
  base::Status Restart();
  int Port() const { return port_; }
  std::string Address() const;  // the listen host with the bound port

  // The model.
  void AddNetwork(NetworkSeed n);
  // Replaces a network's relay list, its members kept; false when there is no such network.
  bool SetRelays(const std::string& uuid, std::vector<std::string> relays);
  void SetBindCode(const std::string& code, int64_t deviceId);
  void SetQuickAccess(std::vector<pb::QuickAccess> list);
  void SetDeviceTunnelJSON(std::string json);
  // Addresses ResolveIPConflict hands out, in turn (empty: the network's next address).
  void SetConflictAddresses(std::vector<std::string> addrs);
  void SetHarmlessPush(bool on);
  // Membership pushes (off at start): after a join, a status change or a member's new P2P ID or
  // endpoint, every member of that network gets its configuration pushed (EVENT_TYPE_NETWORK:
  // the members as the network map has them, the relays); a stream naming a network it is a
  // member of gets it when it first names it.
  void SetMemberPushes(bool on);
  // Adds a member to the network `networkUuid` and pushes the configuration to every member's
  // streams (whatever SetMemberPushes says): the member's address and how many streams got it.
  base::Result<std::pair<std::string, int>> AddMember(const std::string& networkUuid, const MemberSeed& m);
  // The members of every network, {"<uuid>": {"next_host": n, "members": [{"node_id", "ip",
  // "p2p_id", "endpoint", "status", "name", "version", "os", "arch"}, ...]}}, and the same taken
  // back (into networks seeded already; others are left out): what a restarted double keeps.
  nlohmann::json MembersJSON() const;
  base::Status RestoreMembers(const nlohmann::json& kept);

  // A reply to send instead of the model's, for every later call of `procedure` (its bytes).
  void SetReply(const std::string& procedure, std::string replyBytes);
  template <class M>
  void SetReplyMessage(const std::string& procedure, const M& m) {
    SetReply(procedure, m.SerializeAsString());
  }
  // The same with the reply written as protobuf JSON (for the admin port).
  base::Status SetReplyJSON(const std::string& procedure, const std::string& json);
  void ClearReply(const std::string& procedure);
  void SetFault(const std::string& procedure, Fault f);
  void ClearFault(const std::string& procedure);
  void SetStreamMode(StreamMode m, Fault refusal = {grpc::StatusCode::UNAVAILABLE, "refused by the double", {}});

  // Pushes to every open stream whose node id is `nodeId` ("" pushes to all); how many got it.
  int Push(const std::string& nodeId, const pb::StreamResponse& push);
  // Pushes to the one open stream whose record has this id; false when it is not open.
  bool PushTo(uint64_t streamId, const pb::StreamResponse& push);
  // Ends every open stream (the client sees the call end with `code`).
  void EndStreams(grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE);

  // Records. `procedure` "" means every call.
  std::vector<CallRecord> Calls(const std::string& procedure = "") const;
  std::vector<StreamRecord> Streams() const;
  // Distinct client TCP connections seen (by peer address), calls and streams together.
  std::set<std::string> Peers() const;
  // Waits until `n` calls of `procedure` were recorded; false when `timeout` passed first.
  bool WaitCalls(const std::string& procedure, size_t n, Duration timeout = std::chrono::seconds(10)) const;
  bool WaitStreams(size_t open, Duration timeout = std::chrono::seconds(10)) const;

  struct Impl;
  struct ServerBox;

 private:
  explicit CloudDouble(Options o);
  base::Status Serve();
  Options opts_;
  int port_ = 0;
  std::shared_ptr<Impl> impl_;
  base::Mutex boxMu_;
  std::unique_ptr<ServerBox> box_ GUARDED_BY(boxMu_);  // none while stopped
};

// A double serving the certificate of ProcessPki (the other options as given).
base::Result<std::unique_ptr<CloudDouble>> StartTrusted(CloudDouble::Options o = {});

}  // namespace clouddouble
