// Inside the cloud double: its state, shared by the reactors, the model and the public face.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace clouddouble {

// The request and reply types of each unary procedure the desktop client calls (full names in
// the schema).
struct Types {
  const char* request;
  const char* reply;
};
const std::map<std::string, Types>& ProcedureTypes();
// A new message of the named type from the linked schema; null when it is not linked.
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& typeName);
// The first value of a metadata key, or "".
std::string First(const std::multimap<std::string, std::string>& md, const std::string& key);

class StreamReactor;

struct Member {
  std::string nodeId, ip, p2pId, endpoint, status = "online", name, version, os, arch;
  bool away = false;  // offline because its session ended, not because it left
};
struct NetworkState {
  NetworkSeed seed;
  uint32_t nextHost = 1;
  std::map<std::string, Member> members;  // by node id
};

struct CloudDouble::Impl {
  mutable base::Mutex mu;
  mutable base::CondVar cv;
  std::vector<CallRecord> calls GUARDED_BY(mu);
  std::vector<StreamRecord> streams GUARDED_BY(mu);
  std::map<std::string, std::string> replies GUARDED_BY(mu);
  std::map<std::string, Fault> faults GUARDED_BY(mu);
  StreamMode streamMode GUARDED_BY(mu) = StreamMode::Normal;
  Fault refusal GUARDED_BY(mu);
  std::map<std::string, NetworkState> networks GUARDED_BY(mu);  // by uuid
  std::map<std::string, int64_t> bindCodes GUARDED_BY(mu);
  std::vector<pb::QuickAccess> quickAccess GUARDED_BY(mu);
  std::string deviceTunnelJSON GUARDED_BY(mu);
  std::deque<std::string> conflictAddrs GUARDED_BY(mu);
  int64_t logRecord GUARDED_BY(mu) = 0;
  bool harmless GUARDED_BY(mu) = true;
  bool memberPushes GUARDED_BY(mu) = false;  // tell the members when their network's membership changes
  bool stopping GUARDED_BY(mu) = false;

  // Open streams; a reactor removes itself before it is deleted, under this lock.
  base::Mutex streamsMu;
  std::map<uint64_t, StreamReactor*> open GUARDED_BY(streamsMu);

  base::TaskGroup tasks;

  // Records the call and works out the answer: the status, and the reply's bytes when OK.
  std::pair<grpc::Status, std::string> Unary(const std::string& procedure, const std::string& nodeId,
                                             const std::multimap<std::string, std::string>& md,
                                             const std::string& req);
  std::pair<grpc::Status, std::string> Model(const std::string& procedure, const std::string& nodeId,
                                             const std::multimap<std::string, std::string>& md,
                                             const std::string& req);
  int Push(const std::string& nodeId, const pb::StreamResponse& push);
  void HarmlessLoop(Duration interval);

  // Membership pushes: the network's configuration (its members as the map gives them, its
  // relays) as an EVENT_TYPE_NETWORK push, the way a cloud tells members who else is there.
  // Called with `mu` held.
  pb::StreamResponse NetworkPushLocked(const NetworkState& n) const;
  // That push for each member of `n`, to be sent once `mu` is let go; `Send` sends them and
  // answers how many streams got one.
  using Pushes = std::vector<std::pair<std::string, pb::StreamResponse>>;
  void NetworkPushesLocked(const NetworkState& n, Pushes& out) const;
  int Send(const Pushes& pushes);
  // Pushes the configuration of every network `nodeId` belongs to to all of its members'
  // streams (when membership pushes are on); how many streams got one. Takes `mu` itself.
  int PushMembership(const std::string& nodeId);
  // Adds (or replaces) a member of the network `uuid` and pushes the new configuration to the
  // members; the member's address and the push count, or a failure.
  base::Result<std::pair<std::string, int>> AddMember(const std::string& uuid, Member m);
  // A cloud's view of sessions: when the last stream of `nodeId` ends, the node is offline in
  // every network it is online in; when a stream of it opens again, it is back where only that
  // made it offline. The members are told (when membership pushes are on). Nothing changes
  // while the double itself stops. Take `mu` themselves.
  void SessionEnded(const std::string& nodeId);
  void SessionBegan(const std::string& nodeId);
  // The push for the network with this id, when `nodeId` is one of its members.
  std::optional<pb::StreamResponse> NetworkPushFor(int64_t networkId, const std::string& nodeId);

};

}  // namespace clouddouble
