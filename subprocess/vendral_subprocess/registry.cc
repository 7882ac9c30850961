/*
 * Creates daemons, hands out numeric handles for them and remembers how they ended. A config file
 * is confined to its folder, read and given a private key before the daemon is built; Register
 * then makes it live and starts a watch that waits for its end. A daemon leaves the live map
 * through Archive, reached from CloseDaemon or from its watch, and its last status stays readable
 * for a bounded number of closed handles. The maps are under mu_, each runtime's changing fields
 * under its own lock, and neither is held while a daemon is closed or waited for.
 */
#include "subprocess/vendral_subprocess/registry.h"

#include "base/mutex.h"
#include "subprocess/vendral_subprocess/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <sodium.h>

#include "base/escape.h"
#include "base/fd.h"
#include "base/text.h"
#include "p2p-vendral/config/codec.h"
#include "p2p-vendral/config/manager.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/setup.h"

namespace vendral::subprocess {

DaemonAdapter::DaemonAdapter(std::shared_ptr<v2adiza::Daemon> inner) : inner_(std::move(inner)) {}

base::Status DaemonAdapter::Close() { return inner_->Close(); }

// The inner call's outcome is not passed on: the caller is told of success in every case.
base::Status DaemonAdapter::DeletePeerRoutes(const std::string& peer_id) {
  inner_->DeletePeerRoutes(peer_id);
  return base::Ok();
}

DeviceInfo DaemonAdapter::GetDeviceInfo() {
  auto dev = inner_->Device();
  DeviceInfo out{dev.Name(), {}};
  for (const auto& p : dev.Addresses()) out.Addresses.push_back(p.String());
  return out;
}

std::vector<std::string> DaemonAdapter::ListConnections() { return inner_->ListConnections(); }
std::vector<std::string> DaemonAdapter::ListenerErrors() { return inner_->ListenerErrors(); }
std::string DaemonAdapter::LocalID() { return inner_->LocalID(); }
std::vector<config::PeerConfig> DaemonAdapter::PeerRoutes() { return inner_->PeerRoutes(); }
std::string DaemonAdapter::PeerState(const std::string& peer_id) { return inner_->PeerState(peer_id); }

base::Result<PeerStatus> DaemonAdapter::PeerStatusInfo(const std::string& peer_id) {
  auto st = inner_->GetPeerStatus(peer_id);
  if (!st) return base::Fail(st.error());
  return PeerStatus{st->Status, st->BestAddr, st->ActiveAddrs};
}

base::Result<base::Duration> DaemonAdapter::Ping(const std::string& peer_id, base::Duration timeout) {
  return inner_->Ping(peer_id, timeout);
}

base::Status DaemonAdapter::SetBatchPeerRoutes(const v2adiza::BatchRoutes& batch) {
  return inner_->SetBatchPeerRoutes(batch);
}

base::Status DaemonAdapter::SetPeerRoutes(const std::string& peer_id, const v2adiza::RouteTable& routes) {
  return inner_->SetPeerRoutes(peer_id, routes);
}

base::Status DaemonAdapter::SetRelayList(const std::vector<std::string>& addrs) { return inner_->SetRelayList(addrs); }
base::Status DaemonAdapter::Wait() { return inner_->Wait(); }

// Peers listed under the node's own ID do not count: three entries of which one is the node itself
// give 2. With no known node ID all entries count, and a null manager gives 0.
int64_t ConfiguredPeerCountExcludingSelf(const config::ConfigManager* mgr) {
  if (!mgr) return 0;
  std::string self = mgr->GetNodeID();
  int64_t n = 0;
  for (const auto& [id, p] : mgr->GetAllPeerConfigs()) {
    if (self.empty() || id != self) n++;
  }
  return n;
}

namespace {

using base::PathError;

// The whole of a regular file; a symbolic link in its last element is not followed (the path
// was resolved and confined just before).
base::Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; for a regular file
  // it changes nothing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  struct stat st{};
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(PathError("open", path, EINVAL));
  }
  std::string out;
  int err = base::ReadAll(fd, out);
  ::close(fd);
  if (err != 0) return base::Fail(PathError("read", path, err));
  return out;
}

bool WritesFile(const config::LogConfig& log) {
  // Case and surrounding blanks do not matter: " File " counts as "file".
  for (const auto& o : log.Outputs)
    if (base::ToLower(base::TrimSpace(o)) == "file") return true;
  return false;
}

}  // namespace

Registry::Registry(Folders folders) : folders_(std::move(folders)) {}

base::Result<std::string> Registry::LogFile(const std::string& path) const {
  return Confine(folders_.log, path, "log file");
}

base::Status Registry::ConfineLog(config::Config& cfg) const {
  // The default output is standard output; a record that names no file writes none.
  if (!WritesFile(cfg.Log)) return base::Ok();
  auto file = LogFile(cfg.Log.FilePath.empty() ? std::string(config::kDefaultLogFilePath) : cfg.Log.FilePath);
  if (!file) return base::Fail(file.error());
  // The resolved path replaces the record's own, so this must run before the daemon is built from
  // the record. An empty path has become the default one by now and is confined like any other.
  cfg.Log.FilePath = *file;
  return base::Ok();
}

// Returns the key kept for a config file that has none of its own, making and saving it on first
// use. The key file is named after the config file's path relative to the config folder, so later
// loads of the same file find the same key.
base::Result<std::string> Registry::StateKey(const std::string& config_file) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(folders_.config), ec);
  const std::string name = base::PercentEscape(fs::path(config_file).lexically_relative(base).string(), ".");
  const std::string key_file = (fs::path(folders_.state) / "keys" / (name + ".key")).string();
  if (auto text = ReadRegularFile(key_file)) {
    std::string key(base::TrimSpace(*text));
    // The text read holds the key in the clear and is wiped whether or not it was usable. A file
    // with nothing but blanks falls through to a new key.
    sodium_memzero(text->data(), text->size());
    if (!key.empty()) return key;
  } else if (text.error().Errno() != ENOENT) {
    return base::Fail(base::Wrap(text.error(), "failed to read generated key"));
  }
  auto kp = crypto::GenerateKeyPair();
  if (!kp) return base::Fail(base::Wrap(kp.error(), "failed to generate key pair"));
  std::string key = crypto::PrivateKeyToBase58(kp->private_key);
  sodium_memzero(kp->private_key.data(), kp->private_key.size());
  // The key is returned only once it is saved; otherwise the daemon would run under an identity
  // that the next start could not find again.
  if (auto st = WritePrivateFile(key_file, key); !st) {
    sodium_memzero(key.data(), key.size());
    return base::Fail(base::Wrap(st.error(), "failed to save generated key pair"));
  }
  return key;
}

base::Result<config::Config> Registry::LoadConfigFile(const std::string& path, int64_t* peers) const {
  auto file = Confine(folders_.config, path, "config_path");
  if (!file) return base::Fail(file.error());
  config::Config cfg;
  if (auto text = ReadRegularFile(*file)) {
    auto decoded = config::DecodeYAML(*text);
    if (!decoded) return base::Fail(base::Wrapf(base::Wrap(decoded.error(), "failed to parse config file"),
                                                "failed to load config from {}", path));
    cfg = std::move(*decoded);
  } else if (text.error().Errno() == ENOENT) {
    cfg = config::NewGeneratedConfig();
  } else {
    return base::Fail(base::Wrapf(base::Wrap(text.error(), "failed to read config file"), "failed to load config from {}", path));
  }
  if (cfg.PrivateKey.empty()) {
    auto key = StateKey(*file);
    if (!key) return base::Fail(base::Wrapf(key.error(), "failed to load config from {}", path));
    cfg.PrivateKey = std::move(*key);
  }
  // The manager gets the record after its key is set; it validates the load and supplies the peer
  // count, while the record itself is what the caller receives.
  config::Manager mgr;
  if (auto st = mgr.LoadFromConfig(&cfg); !st) return base::Fail(base::Wrapf(st.error(), "failed to load config from {}", path));
  if (peers) *peers = ConfiguredPeerCountExcludingSelf(&mgr);
  return cfg;
}

Registry::~Registry() {
  // The watches use this object, so they must end before its members go. Closing the daemons first
  // is what lets their Wait return.
  CloseAll();
  watches_.Wait();
}

void Registry::CloseAll() {
  std::vector<uint64_t> handles;
  {
    base::ReaderMutexLock lk(mu_);
    // Handles are copied first because CloseDaemon takes mu_ itself, also for writing in Archive.
    // Daemons registered after this copy are not closed here.
    for (const auto& [h, rt] : live_) handles.push_back(h);
  }
  for (auto h : handles) (void)CloseDaemon(h);
}

base::Result<uint64_t> Registry::NewDaemonFromConfig(config::Config cfg) {
  if (auto st = ConfineLog(cfg); !st) return base::Fail(st.error());
  base::MutexLock create(create_mu_);
  auto d = v2adiza::New(&cfg);
  if (!d) return base::Fail(d.error());
  return Register(std::move(*d), static_cast<int64_t>(cfg.Peers.size()));
}

base::Result<uint64_t> Registry::NewDaemon(const std::string& path) {
  auto cfg = LoadConfigFile(path);
  if (!cfg) return base::Fail(cfg.error());
  if (auto st = ConfineLog(*cfg); !st) return base::Fail(st.error());
  base::MutexLock create(create_mu_);
  auto d = v2adiza::New(&*cfg);
  if (!d) return base::Fail(d.error());
  // -1 stands for a peer count that was not determined. Status treats only 0 as idle, so such a
  // daemon shows as connecting or connected.
  return Register(std::move(*d), -1);
}

base::Result<uint64_t> Registry::NewDaemonWithOptions(const std::string& path, const std::string& level,
                                                      const std::string& kind, const std::string& file,
                                                      bool keep_alive) {
  // The log mode's file, not the record's, is the one written.
  std::string log_file = file;
  if (kind == "file") {
    auto confined = LogFile(file);
    if (!confined) return base::Fail(confined.error());
    log_file = *confined;
  }
  int64_t count = 0;
  auto cfg = LoadConfigFile(path, &count);
  if (!cfg) return base::Fail(cfg.error());
  // Held from before the log override is set until it is cleared, so no other daemon of this
  // registry is created under it.
  base::MutexLock create(create_mu_);
  // Refused before the override is set, so there is nothing to undo. A config that lists only the
  // node itself has count 0 and is refused too.
  if (count == 0 && !keep_alive) {
    return base::Fail("keep_alive_without_peers=false is not allowed with zero configured peers");
  }
  if (auto st = logger::BeginStartupLogMode(level, kind, log_file); !st) return base::Fail(st.error());
  auto d = v2adiza::New(&*cfg);
  if (!d) {
    // Once the override has begun, both ways out clear it; left set, it would still be in force
    // for the next daemon created.
    logger::ClearStartupLogOverride();
    return base::Fail(d.error());
  }
  auto handle = Register(std::move(*d), count);
  logger::ClearStartupLogOverride();
  return handle;
}

uint64_t Registry::Register(std::shared_ptr<v2adiza::Daemon> d, int64_t configured) {
  auto rt = std::make_shared<Runtime>(std::make_shared<DaemonAdapter>(std::move(d)), configured);
  // fetch_add returns the old value, so a counter at 0 gives handle 1. GetRuntime and Archive
  // treat 0 as no handle.
  uint64_t handle = handle_counter_.fetch_add(1) + 1;
  {
    base::MutexLock lk(mu_);
    live_[handle] = rt;
    if (archive_.erase(handle)) std::erase(closed_order_, handle);
  }
  // Started only after the runtime is in live_: a daemon that ended at once would otherwise be
  // archived first and then entered as live, with no watch left to remove it.
  watches_.Go([this, rt, handle] { Watch(rt, handle); });
  return handle;
}

void Registry::Watch(std::shared_ptr<Runtime> rt, uint64_t handle) {
  std::shared_ptr<DaemonAdapter> d;
  {
    base::ReaderMutexLock lk(rt->mu);
    d = rt->daemon;
  }
  // Empty when CloseDaemon finished before this watch began; that call does the archiving.
  if (!d) return;
  // Waits without the runtime's lock, which CloseDaemon and Status need while the daemon runs.
  auto st = d->Wait();
  RuntimeStatus status;
  {
    base::MutexLock lk(rt->mu);
    // An error counts as the daemon's own failure only if nobody asked for the close. It then
    // shows as LastError in the archived status.
    if (!st && !rt->host_initiated_close) rt->last_error = st.error().Message();
    rt->state = "stopped";
    status = ClosedStatus(*rt);
    rt->daemon.reset();
  }
  Archive(handle, rt, std::move(status));
}

base::Result<std::shared_ptr<Runtime>> Registry::GetRuntime(uint64_t handle) const {
  if (handle == 0) return base::Fail("invalid handle");
  base::ReaderMutexLock lk(mu_);
  auto it = live_.find(handle);
  if (it == live_.end()) return base::Fail(fmt::format("daemon handle {} not found", handle));
  return it->second;
}

base::Result<std::shared_ptr<DaemonAdapter>> Registry::GetDaemon(uint64_t handle) const {
  auto rt = GetRuntime(handle);
  if (!rt) return base::Fail(rt.error());
  base::ReaderMutexLock lk((*rt)->mu);
  // Covers the short time in which a daemon has ended but its runtime is still in live_.
  if (!(*rt)->daemon) return base::Fail(fmt::format("daemon handle {} is closed", handle));
  // The caller shares ownership, so the adapter outlives a close that happens during its use.
  return (*rt)->daemon;
}

std::optional<RuntimeStatus> Registry::GetClosedRuntimeStatus(uint64_t handle) const {
  if (handle == 0) return std::nullopt;
  base::ReaderMutexLock lk(mu_);
  auto it = archive_.find(handle);
  if (it == archive_.end()) return std::nullopt;
  return it->second;
}

base::Status Registry::CloseDaemon(uint64_t handle) {
  auto rt = GetRuntime(handle);
  if (!rt) {
    // Closing twice succeeds as long as the closed status is still kept; after it has been pushed
    // out the handle is reported as not found.
    if (GetClosedRuntimeStatus(handle)) return base::Ok();
    return base::Fail(rt.error());
  }
  std::shared_ptr<DaemonAdapter> d;
  {
    base::MutexLock lk((*rt)->mu);
    (*rt)->state = "stopping";
    (*rt)->host_initiated_close = true;
    d = (*rt)->daemon;
    // The watch saw the daemon end first, so the "stopping" set above is taken back.
    if (!d) {
      (*rt)->state = "stopped";
      return base::Ok();
    }
  }
  // Called without the lock, since the watch takes it as soon as Wait returns.
  if (auto st = d->Close(); !st) {
    // The daemon stays registered after a failed close. An empty state makes Status work it out
    // from the connections again, and the cleared flag lets the watch record a later error.
    base::MutexLock lk((*rt)->mu);
    (*rt)->state.clear();
    (*rt)->host_initiated_close = false;
    return st;
  }
  RuntimeStatus status;
  {
    base::MutexLock lk((*rt)->mu);
    (*rt)->state = "stopped";
    status = ClosedStatus(**rt);
    (*rt)->daemon.reset();
  }
  Archive(handle, *rt, std::move(status));
  return base::Ok();
}

// Reads fields that change, so the caller holds the runtime's lock. The connection count of a
// closed daemon is 0.
RuntimeStatus Registry::ClosedStatus(const Runtime& rt) {
  RuntimeStatus s{"stopped", rt.configured_peer_count, 0, std::nullopt};
  if (!rt.last_error.empty()) s.LastError = rt.last_error;
  return s;
}

void Registry::Archive(uint64_t handle, const std::shared_ptr<Runtime>& rt, RuntimeStatus status) {
  if (handle == 0) return;
  {
    // Leaving live_ and entering archive_ happen under one lock, so a caller that misses the
    // handle in the first finds it in the second. The lock is released before changedMu_ is taken,
    // because WaitAllStopped takes the two in the opposite order.
    base::MutexLock lk(mu_);
    if (auto it = live_.find(handle); it != live_.end() && it->second == rt) live_.erase(it);
    // CloseDaemon and the watch may both archive the same handle. It is queued once and the later
    // status replaces the earlier; a second entry would use up room and push out other statuses
    // too soon.
    if (!archive_.count(handle)) closed_order_.push_back(handle);
    archive_[handle] = std::move(status);
    while (closed_order_.size() > kMaxClosedStatuses) {
      archive_.erase(closed_order_.front());
      closed_order_.pop_front();
    }
  }
  { base::MutexLock wake(changedMu_); }  // a waiter between its look and its wait hears this
  changed_.notify_all();
}

RuntimeStatus Registry::Status(const Runtime& rt) const {
  std::string state, last_error;
  bool host_close = false;
  std::shared_ptr<DaemonAdapter> d;
  {
    base::ReaderMutexLock lk(rt.mu);
    state = rt.state;
    host_close = rt.host_initiated_close;
    last_error = rt.last_error;
    d = rt.daemon;
  }
  int64_t configured = rt.configured_peer_count;
  int64_t connected = d ? static_cast<int64_t>(d->ListConnections().size()) : 0;
  auto err = last_error.empty() ? std::nullopt : std::optional<std::string>(last_error);
  // The order decides: a recorded state wins over an error, and an error over a requested close.
  // Only when none of these is present is the daemon reported as running.
  if (state == "stopped") return {"stopped", configured, connected, err};
  if (state == "stopping") return {"stopping", configured, connected, std::nullopt};
  if (err) return {"stopped", configured, connected, err};
  if (host_close) return {"stopped", configured, connected, std::nullopt};
  RuntimeStatus s{"running_connecting", configured, 0, std::nullopt};
  // Two configured peers give "running_connecting" with no connection and "running_connected" with
  // one. With none configured the state is "running_idle" even if someone has connected, and the
  // count still shows it.
  if (configured == 0) {
    s = {"running_idle", 0, connected, std::nullopt};
  } else if (connected > 0) {
    s = {"running_connected", configured, connected, std::nullopt};
  }
  if (d) s.ListenerErrors = d->ListenerErrors();
  return s;
}

size_t Registry::LiveCount() const {
  base::ReaderMutexLock lk(mu_);
  return live_.size();
}

bool Registry::WaitAllStopped(base::Duration timeout) const {
  base::MutexLock lk(changedMu_);
  // The condition is looked at under changedMu_, which Archive also takes before it notifies. The
  // result is false if daemons are still live when the time is up.
  return changed_.WaitFor(changedMu_, timeout, [&] { return LiveCount() == 0; });
}

}  // namespace vendral::subprocess
