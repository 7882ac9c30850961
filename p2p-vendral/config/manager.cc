/*
 * Keeps a node's configuration in memory with its decoded private key, routes and peer table, and
 * reads and writes it as YAML. A load decodes the record, resolves the key pair, validates into a
 * Loaded value and only then installs it, so a failed load leaves the running state untouched.
 * load_mu_ keeps whole loads one after another and is taken before mu_, which guards config_,
 * private_key_, routes_ and config_path_ and is not held during file work. Peer lookups go to
 * peers_ without mu_. The section getters return copies, so callers never hold references into
 * guarded state.
 */
#include "p2p-vendral/config/manager.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "base/text.h"
#include "p2p-vendral/config/codec.h"
#include "p2p-vendral/config/schema.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/pkg/addr/addr.h"

namespace vendral::config {
namespace {

// An error carrying errno, printed the way file operations name their failures:
// "open /etc/x.yaml: permission denied".
using base::PathError;

// Creates missing parents first, by recursion: for "a/b/c" it makes "a", then "a/b", then "a/b/c".
// A directory that exists ends the recursion.
base::Status MkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(dir.substr(0, slash)); !s) return s;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(PathError("mkdir", dir, errno));
  return base::Ok();
}

// Replaces the file at `path` with `data` so that a reader (or a crash) sees either the old
// file or the whole new one, never a part: written to a temporary file beside it, flushed,
// then renamed over it. The file is readable by its owner only.
base::Status ReplaceFile(const std::string& path, std::string_view data) {
  std::string target = path;
  // Write through a symbolic link to the file it names instead of replacing the link.
  struct stat lst{};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  auto slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string base_name = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary file must be in the target's directory, since rename cannot cross file systems.
  // For "/etc/v/node.yaml" the pattern is "/etc/v/.node.yaml.tmp-XXXXXX".
  std::string tmp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base_name +
                    ".tmp-XXXXXX";
  // mkostemp replaces the XXXXXX inside tmp, so from here on tmp names the real file to rename or
  // unlink.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return base::Fail(PathError("open", target, errno));
  // The error number is passed in because close and unlink may change errno. Messages name the
  // target, which the user knows, not the temporary file.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(PathError(op, target, err));
  };
  if (int err = base::WriteAll(fd, data)) return fail("write", err);
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // This does not go through fail, which would close the descriptor a second time; Linux releases
  // it even when close reports an error.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(PathError("close", target, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(PathError("rename", target, err));
  }
  // Make the rename itself durable; a failure here does not undo the write.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

// The bytes are zeroed first because clear only resets the size and leaves them in memory.
// Afterwards the vector is empty, so read its size beforehand if it is needed.
void Wipe(std::vector<uint8_t>& key) {
  if (!key.empty()) sodium_memzero(key.data(), key.size());
  key.clear();
}

}  // namespace

// The text is encoded before the file system is touched, so a record that cannot be encoded leaves
// an existing file as it was.
base::Status WriteConfigFile(const std::string& path, const Config& cfg, bool make_dirs) {
  auto text = EncodeYAML(cfg);
  if (!text) return base::Fail(base::Wrap(text.error(), "failed to marshal config"));
  if (make_dirs) {
    // On Linux only "/" separates path elements; a leading one is the root itself.
    if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
      if (auto s = MkdirAll(path.substr(0, slash)); !s)
        return base::Fail(base::Wrap(s.error(), "failed to create config directory"));
    }
  }
  if (auto s = ReplaceFile(path, *text); !s) return base::Fail(base::Wrap(s.error(), "failed to write config file"));
  return base::Ok();
}

Manager::~Manager() { Wipe(private_key_); }

// ---------------------------------------------------------------------------------------------
// Loading

base::Status Manager::ResolveKey(Config& cfg, std::vector<uint8_t>& key, bool from_file, bool& generated) {
  generated = false;
  // A configured key decides the node ID: whatever NodeID held is overwritten below. Without a
  // key, a new pair fills both fields, and generated tells the caller that the configuration now
  // holds a key its source did not.
  if (!cfg.PrivateKey.empty()) {
    auto raw = crypto::Base58Decode(cfg.PrivateKey);
    if (!raw) {
      return base::Fail(
          base::Wrap(raw.error(), from_file ? "failed to decode private key (base58)" : "failed to decode private key"));
    }
    if (raw->size() != crypto::kPrivateKeySize) {
      // Taken before Wipe, which empties the vector and would make the message report 0.
      size_t got = raw->size();
      Wipe(*raw);
      return base::Fail(
          base::Errorf("invalid private key size: expected {}, got {}", crypto::kPrivateKeySize, got));
    }
    // A key whose public half is not the one its seed gives would announce a node ID that no
    // peer can verify against the sessions it then opens.
    if (auto s = crypto::CheckPrivateKey(*raw); !s) {
      Wipe(*raw);
      return base::Fail(s.error());
    }
    // The raw key is the seed followed by the public key; the node ID is the Base58 text of that
    // second part.
    cfg.NodeID = crypto::Base58Encode(std::span<const uint8_t>(*raw).subspan(crypto::kSeedSize));
    key = std::move(*raw);
    return base::Ok();
  }
  auto kp = crypto::GenerateKeyPair();
  if (!kp) return base::Fail(base::Wrap(kp.error(), "failed to generate key pair"));
  cfg.PrivateKey = crypto::PrivateKeyToBase58(kp->private_key);
  cfg.NodeID = crypto::NodeIDFromPublicKey(kp->public_key);
  key.assign(kp->private_key.begin(), kp->private_key.end());
  sodium_memzero(kp->private_key.data(), kp->private_key.size());
  generated = true;
  return base::Ok();
}

// Fills in defaults, then rebuilds the peer table and route list of l from its configuration. On
// failure l may be half filled, so callers must drop it and wipe its key.
base::Status Manager::ValidateAndConvert(Loaded& l) {
  FillLoadDefaults(l.config);

  l.peers.clear();
  l.routes.clear();
  for (const PeerConfig& p : l.config.Peers) {
    if (p.ID.empty()) return base::Fail("peer ID cannot be empty");
    // Shared and const, so a reader that holds a record keeps it unchanged when a later load
    // replaces or removes the peer.
    l.peers[p.ID] = std::make_shared<const PeerConfig>(p);  // a later entry replaces an earlier one
    for (const RouteConfig& r : p.Routes) {
      // Parsed only as a check; the route keeps the CIDR text as it was written.
      if (auto pr = base::IPPrefix::Parse(r.CIDR); !pr) {
        return base::Fail(base::Error::WithCause(
            fmt::format("invalid CIDR format {} for peer {}: {}", r.CIDR, p.ID, pr.error().Message()), pr.error()));
      }
      l.routes.push_back(Route{r.CIDR, p.ID, r.Metric});
    }
  }

  // A port the listener could never open is the configuration's fault, not a node that runs
  // without the transport; 0 asks the system for a free one.
  const TransportConfig& t = l.config.Transports;
  for (const auto& [key, on, port] : {std::tuple{"tcp", t.TCP.Enabled, t.TCP.Port},
                                      std::tuple{"kcp", t.KCP.Enabled, t.KCP.Port},
                                      std::tuple{"websocket", t.WebSocket.Enabled, t.WebSocket.Port}}) {
    // Only enabled transports are checked: port 70000 fails the load when the transport is on and
    // passes when it is off.
    if (on && (port < detail::kPortRange.min || port > detail::kPortRange.max))
      return base::Fail(fmt::format("invalid transports.{}.port {}: must be 0-65535 (0: any free port)", key, port));
  }

  const RelayConfig& relay = l.config.Relay;
  if (relay.Enabled) {
    if (relay.ListenAddrs.empty()) return base::Fail("relay enabled but listen_addrs is empty");
    for (const std::string& a : relay.ListenAddrs) {
      if (auto s = addr::ParseAddress(a); !s) {
        return base::Fail(base::Error::WithCause(
            fmt::format("invalid relay listen address {}: {}", base::Quote(a), s.error().Message()), s.error()));
      }
    }
  }
  return base::Ok();
}

// The commit step of a load: it reports no failure, so whatever can be refused must be refused
// before it. It takes mu_, so the caller must not hold it.
void Manager::Install(Loaded l) {
  base::MutexLock lk(mu_);
  // The old key is zeroed first, because the move assignment would release its buffer with the
  // bytes still in it.
  Wipe(private_key_);
  private_key_ = std::move(l.key);
  config_ = std::move(l.config);
  routes_ = std::move(l.routes);
  // The peer table is read without mu_; it goes from the old set to the new one key by key.
  peers_.Range([&](const std::string& id, const PeerConfigPtr&) {
    // Going from peers A and B to B and C, A is deleted here, then B is replaced and C added
    // below, so B can be found throughout. Peers added through AddPeerConfig go too unless the new
    // set names them.
    if (!l.peers.contains(id)) peers_.Delete(id);
    return true;
  });
  for (auto& [id, p] : l.peers) peers_.Store(id, std::move(p));
}

base::Status Manager::Load(const std::string& path) {
  base::MutexLock load_lk(load_mu_);
  return LoadLocked(path);
}

// The caller must hold load_mu_ and must not hold mu_.
base::Status Manager::LoadLocked(const std::string& path) {
  struct stat st{};
  // Only a missing file is generated. After another stat failure, such as a directory that may not
  // be searched, the read below reports the error and nothing is overwritten.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    auto kp = crypto::GenerateKeyPair();
    if (!kp) {
      return base::Fail(base::Wrap(base::Wrap(kp.error(), "failed to generate key pair"),
                                   "failed to generate default config"));
    }
    Config def = NewGeneratedConfig();
    def.PrivateKey = crypto::PrivateKeyToBase58(kp->private_key);
    def.NodeID = crypto::NodeIDFromPublicKey(kp->public_key);
    sodium_memzero(kp->private_key.data(), kp->private_key.size());
    auto s = WriteConfigFile(path, def, true);
    sodium_memzero(def.PrivateKey.data(), def.PrivateKey.size());
    if (!s) return base::Fail(base::Wrap(s.error(), "failed to generate default config"));
  }

  // A file generated above is read back like any other, so both cases share the same decoding and
  // validation.
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Wrap(text.error(), "failed to read config file"));
  auto cfg = DecodeYAML(*text);
  if (!cfg) return base::Fail(base::Wrap(cfg.error(), "failed to parse config file"));

  Loaded l;
  l.config = std::move(*cfg);
  bool generated = false;
  if (auto s = ResolveKey(l.config, l.key, true, generated); !s) return s;
  // The file had no key, so the new one is saved; otherwise the node would get a different ID at
  // the next start. This comes before validation, so the key stays in the file even if validation
  // then fails.
  if (generated) {
    // Written as read: defaults are filled in memory only, and unknown keys are not kept.
    if (auto s = WriteConfigFile(path, l.config, true); !s) {
      Wipe(l.key);
      return base::Fail(base::Wrap(s.error(), "failed to save config with generated key pair"));
    }
  }
  if (auto s = ValidateAndConvert(l); !s) {
    Wipe(l.key);
    return base::Fail(base::Wrap(s.error(), "failed to validate config"));
  }
  Install(std::move(l));
  // Install has released mu_ by now, and load_mu_ keeps another load from coming between the two.
  // The path is recorded only after success, so Reload returns to the last file that loaded.
  base::MutexLock lk(mu_);
  config_path_ = path;
  return base::Ok();
}

// Works on a copy of cfg. A key generated here lives in memory only until Save writes it, and
// config_path_ stays as it was, so Reload still refers to the last loaded file, if there was one.
base::Status Manager::LoadFromConfig(const Config* cfg) {
  if (cfg == nullptr) return base::Fail("config cannot be nil");
  base::MutexLock load_lk(load_mu_);
  Loaded l;
  l.config = *cfg;
  bool generated = false;
  if (auto s = ResolveKey(l.config, l.key, false, generated); !s) return s;
  if (auto s = ValidateAndConvert(l); !s) {
    Wipe(l.key);
    return base::Fail(base::Wrap(s.error(), "failed to validate config"));
  }
  Install(std::move(l));
  return base::Ok();
}

base::Status Manager::Reload() {
  // Taken before the path is read, so no other load can change it in between. This is also why
  // LoadLocked is called below and not Load, which would lock load_mu_ again.
  base::MutexLock load_lk(load_mu_);
  std::string path;
  {
    base::ReaderMutexLock lk(mu_);
    path = config_path_;
  }
  if (path.empty()) return base::Fail("no config path set");
  return LoadLocked(path);
}

// Encodes a copy outside the lock, with a configured key replaced by kPrivateKeyMask; an empty key
// is left empty.
base::Result<std::string> Manager::DumpYAML() const {
  Config copy;
  {
    base::ReaderMutexLock lk(mu_);
    if (!config_) return base::Fail("no config loaded");
    copy = *config_;
  }
  if (!copy.PrivateKey.empty()) {
    sodium_memzero(copy.PrivateKey.data(), copy.PrivateKey.size());
    copy.PrivateKey = std::string(kPrivateKeyMask);
  }
  auto text = EncodeYAML(copy);
  if (!text) return base::Fail(base::Wrap(text.error(), "failed to marshal config"));
  return text;
}

// Unlike DumpYAML this writes the real key. It creates no directories and does not change the path
// that Reload uses.
base::Status Manager::Save(const std::string& path) const {
  Config copy;
  {
    base::ReaderMutexLock lk(mu_);
    if (!config_) return base::Fail("no config loaded");
    copy = *config_;
  }
  auto s = WriteConfigFile(path, copy, false);
  sodium_memzero(copy.PrivateKey.data(), copy.PrivateKey.size());
  return s;
}

// ---------------------------------------------------------------------------------------------
// Peers and routes

base::Status Manager::AddPeerConfig(const std::string& node_id, PeerConfigPtr peer) {
  if (node_id.empty()) return base::Fail("peer ID cannot be empty");
  if (!peer) return base::Fail("peer config cannot be nil");
  // Replaces a record already stored under node_id. The peer's own Routes are not added to
  // routes_; that takes AddRoute.
  peers_.Store(node_id, std::move(peer));
  return base::Ok();
}

base::Status Manager::AddRoute(const std::string& cidr, const std::string& peer_id, int metric) {
  if (cidr.empty()) return base::Fail("CIDR cannot be empty");
  if (peer_id.empty()) return base::Fail("peer ID cannot be empty");
  base::MutexLock lk(mu_);
  // The CIDR is stored as given and a repeated route is kept twice. The entry lasts until the next
  // load, when Install replaces the whole list.
  routes_.push_back(Route{cidr, peer_id, metric});
  return base::Ok();
}

void Manager::DeletePeerConfig(const std::string& node_id) {
  // The peer goes first and its routes after it, so for a moment GetRoutes can still name a peer
  // that GetPeerConfig no longer finds. config_ is not touched, so Save still writes a peer that
  // is listed there.
  peers_.Delete(node_id);
  base::MutexLock lk(mu_);
  std::erase_if(routes_, [&](const Route& r) { return r.PeerID == node_id; });
}

base::Result<PeerConfigPtr> Manager::GetPeerConfig(const std::string& node_id) const {
  if (auto p = peers_.Load(node_id)) return *p;
  return base::Fail(base::Errorf("peer config not found: {}", node_id));
}

// Collected without mu_, so during an Install the result can mix old and new peers.
std::map<std::string, PeerConfigPtr> Manager::GetAllPeerConfigs() const {
  std::map<std::string, PeerConfigPtr> out;
  peers_.Range([&](const std::string& id, const PeerConfigPtr& p) {
    out.emplace(id, p);
    return true;
  });
  return out;
}

std::vector<Route> Manager::GetRoutes() const {
  base::ReaderMutexLock lk(mu_);
  return routes_;
}

void Manager::SetRelayServers(std::vector<RelayServerConfig> servers) {
  base::MutexLock lk(mu_);
  // Does nothing before the first load. The change is in memory: Save and DumpYAML include it, and
  // the next load replaces it.
  if (config_) config_->Relay.RelayServers = std::move(servers);
}

// ---------------------------------------------------------------------------------------------
// Sections

std::vector<RouteConfig> Manager::GetLocalRoutes() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return {};
  return config_->TUN.LocalRoutes;
}

// Like the other optional getters, this returns nullopt until a first load has succeeded;
// afterwards the caller owns a copy that later loads do not change.
std::optional<LogConfig> Manager::GetLogConfig() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return std::nullopt;
  return config_->Log;
}

std::optional<NATConfig> Manager::GetNATConfig() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return std::nullopt;
  return config_->NAT;
}

std::string Manager::GetNodeID() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return {};
  return config_->NodeID;
}

std::optional<PprofConfig> Manager::GetPprofConfig() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return std::nullopt;
  return config_->Pprof;
}

base::Result<std::vector<uint8_t>> Manager::GetPrivateKeyBytes() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return base::Fail("config not loaded");
  if (config_->PrivateKey.empty()) return base::Fail("private key not configured");
  // A copy of the decoded bytes: Install and the destructor wipe only the manager's own, so the
  // caller has to wipe this one.
  return private_key_;
}

std::optional<ProviderConfig> Manager::GetProviderConfig() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return std::nullopt;
  return config_->Provider;
}

std::optional<RelayConfig> Manager::GetRelayConfig() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return std::nullopt;
  return config_->Relay;
}

std::optional<TUNConfig> Manager::GetTUNConfig() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return std::nullopt;
  return config_->TUN;
}

std::optional<TransportConfig> Manager::GetTransportConfig() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return std::nullopt;
  return config_->Transports;
}

std::optional<UPnPConfig> Manager::GetUPnPConfig() const {
  base::ReaderMutexLock lk(mu_);
  if (!config_) return std::nullopt;
  return config_->UPnP;
}

}  // namespace vendral::config
