/*
 * Turns the certificate and key references of a proxy configuration into local file paths.
 * `prepareFRPCInstanceConfig` hands both references of each plugin to `materializeRemoteFile`,
 * which returns a local path unchanged and otherwise walks down from the temporary folder, one
 * checked folder at a time, before `downloadFile` writes into the last one. The walk and the write
 * go through folder descriptors, so a folder that was checked cannot be exchanged by name before
 * the file lands in it. The path text is built alongside for messages and for the result. The
 * first error ends the work and is passed up.
 */
#include "saascliRpc/frpc_certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/fd.h"
#include "base/http_client.h"
#include "saascliRpc/client.h"
#include "saascliRpc/log.h"

namespace saascli {

namespace {

using namespace std::chrono_literals;

// The result is a view into `s` and lives no longer than its text. Blank input gives an empty
// view. A NUL is not in the set and stays, so callers deal with it themselves.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Plain http counts as remote too, so that it reaches `RequireHTTPS` and is refused there instead
// of being passed on as a local path.
bool IsRemote(std::string_view ref) {
  if (!ref.starts_with("http://") && !ref.starts_with("https://")) return false;
  return static_cast<bool>(base::ParseURL(ref));
}

// Gives "404 Not Found" for a code in the table and "599 status code 599" for one that is not.
std::string ReasonPhrase(int code) {
  static const std::vector<std::pair<int, const char*>> kPhrases = {
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [c, p] : kPhrases)
    if (c == code) return fmt::format("{} {}", code, p);
  return fmt::format("{} status code {}", code, code);
}

// A folder descriptor, closed on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // The source is left with -1, so exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // After the swap the old descriptor sits in `o` and is closed when `o` is destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens (making it when missing) the folder `name` below `parent` without following a link,
// and accepts it only when it belongs to this user: another user of the shared temporary
// folder must not choose where the key lands or read it.
base::Result<Fd> OpenOwnDir(int parent, const std::string& name, const std::string& shown) {
  // An existing folder is no error here; whether it may be used is decided by the open and the
  // owner check below.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::Wrapf(base::FromErrno(errno), "mkdir {}", shown));
  // With these flags a link in the folder's place makes the open fail instead of leading
  // elsewhere.
  Fd d(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return base::Fail(base::Wrapf(base::FromErrno(errno), "open {}", shown));
  struct stat st {};
  // Asks the open descriptor, not the name, so the owner checked belongs to the very folder that
  // is returned.
  if (::fstat(d.fd, &st) != 0) return base::Fail(base::Wrapf(base::FromErrno(errno), "stat {}", shown));
  if (st.st_uid != ::geteuid()) return base::Fail(fmt::format("unsafe folder {}: not owned by this user", shown));
  return d;
}

// The tunnel's TLS key and certificate decide who can pose as its site, so they are fetched
// only over https with a certificate the client trusts, redirects included: a plain http hop
// would let anyone on the path hand over a key of their own.
base::Status RequireHTTPS(const std::string& url) {
  // A URL that cannot be split is refused in the same way as one with another scheme.
  auto parts = base::SplitURL(url);
  if (!parts || parts->scheme != "https")
    return base::Fail(fmt::format("refused certificate URL {}: only https is fetched", url));
  return base::Ok();
}

constexpr int kMaxRedirects = 10;

// Downloads `url` into `file` in the folder `dir`: 0600 from the start, complete or not at all.
base::Status downloadFile(const std::string& url, int dir, const std::string& file, const std::string& path) {
  base::HttpClient http({.timeout = 30s, .max_body = kMaxCertFileSize, .ca_file = HttpsCAFile()});
  std::string at = url;
  base::Result<base::HttpResponse> resp = base::Fail("no attempt");
  // Redirects are followed here one by one so that each target passes `RequireHTTPS` before it is
  // requested. `hops` counts the redirects already followed: ten are allowed, which makes eleven
  // requests at most, and an eleventh redirect fails.
  for (int hops = 0;; ++hops) {
    if (auto st = RequireHTTPS(at); !st) {
      // The log line starts with the URL first asked for, while the error names the hop that was
      // refused.
      FrpcLogger().Errorf("download url {}: {}", url, st.error().What());
      return st;
    }
    resp = http.Get(base::Background(), at);
    if (!resp) return base::Fail(resp.error());
    // A 3xx answer without a target, such as 304, also leaves the loop and then fails the status
    // check below.
    if (resp->status < 300 || resp->status > 399 || resp->redirect_url.empty()) break;
    if (hops == kMaxRedirects) return base::Fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    at = resp->redirect_url;
  }
  if (resp->status < 200 || resp->status > 299) {
    FrpcLogger().Errorf("download url {} status code {}", url, resp->status);
    return base::Fail(fmt::format("download failed: {}", ReasonPhrase(resp->status)));
  }
  auto fail = [&](const base::Error& e) {
    FrpcLogger().Errorf("download file {} failed: {}", path, e.What());
    return base::Fail(e);
  };
  // Checked before a file is created, because a cut body would otherwise be stored as if it were
  // whole.
  if (resp->truncated) return fail(base::Errorf("file larger than {} bytes", kMaxCertFileSize));

  static std::atomic<uint64_t> seq{0};
  // Process id and counter keep parallel downloads of one file apart, as in
  // ".site.key.812-0.part". The name lies in the target folder so that the rename stays within one
  // file system.
  const std::string tmp = fmt::format(".{}.{}-{}.part", file, ::getpid(), seq++);
  Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return fail(base::FromErrno(errno));
  base::Status st = base::Ok();
  // Each step runs only if the ones before it succeeded, so `st` keeps the first error. The sync
  // comes before the rename so that the final name does not appear ahead of its data after a
  // crash. The rename replaces an earlier download in one step.
  if (int err = base::WriteAll(f.fd, resp->body)) st = base::Fail(base::FromErrno(err));
  if (st && ::fsync(f.fd) != 0) st = base::Fail(base::FromErrno(errno));
  if (st && ::renameat(dir, tmp.c_str(), dir, file.c_str()) != 0) st = base::Fail(base::FromErrno(errno));
  if (!st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    // Reached only after the exclusive open succeeded, so the temporary file just removed was this
    // call's own.
    return fail(st.error());
  }
  return base::Ok();
}


}  // namespace

// Makes one folder name out of a proxy's name: "a:b c" becomes "a_b_c", and a blank name becomes
// "proxy".
std::string sanitizePathSegment(std::string_view name) {
  std::string s(Trim(name));
  // "." and ".." would name the tunnel's folder or its parent, not a folder of this proxy.
  if (s.empty() || s == "." || s == "..") return "proxy";
  // A NUL would end the name where the system reads it: "..\0x" would open the parent.
  for (char& c : s)
    if (c == '/' || c == '\\' || c == ':' || c == ' ' || c == '\0') c = '_';
  // Replacing a character with "_" neither empties the name nor turns it into "." or "..", so the
  // check made before the loop still holds.
  return s;
}

std::string fileNameFromURL(std::string_view url, const std::string& defaultName) {
  url = Trim(url);
  if (!base::ParseURL(url)) return defaultName;
  std::string_view rest = url.substr(url.find("://") + 3);
  const size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  // Decoding comes before the cut at the last slash, so an encoded slash separates too:
  // "/a%2Fb.crt" gives "b.crt", not a name with a slash in it.
  const std::string decoded = base::PercentDecode(path);
  const size_t last = decoded.find_last_of('/');
  std::string name(Trim(last == std::string::npos ? decoded : decoded.substr(last + 1)));
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return defaultName;
  return name;
}

base::Result<std::string> materializeRemoteFile(int64_t tunnelId, const std::string& proxyName, std::string_view ref,
                                                const std::string& defaultName) {
  ref = Trim(ref);
  // An empty reference means no file and is no error.
  if (ref.empty()) return std::string();
  if (!IsRemote(ref)) return std::string(ref);

  const std::filesystem::path root = std::filesystem::temp_directory_path();
  // The temporary folder itself may be a link or belong to another user, as /tmp usually does, so
  // the checks of `OpenOwnDir` start one level below it.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return base::Fail(base::Wrapf(base::FromErrno(errno), "open {}", root.string()));
  std::filesystem::path shown = root;
  for (const std::string& part :
       {std::string("saascli"), std::string("frpc"), fmt::format("tunnel_{}", tunnelId), sanitizePathSegment(proxyName)}) {
    shown /= part;
    auto next = OpenOwnDir(dir.fd, part, shown.string());
    if (!next) return base::Fail(next.error());
    // The parent's descriptor moves into `next` and is closed at the end of this round, so the
    // walk holds no more than it needs.
    dir = std::move(*next);
  }
  const std::string file = fileNameFromURL(ref, defaultName);
  const std::string path = (shown / file).string();
  if (auto st = downloadFile(std::string(ref), dir.fd, file, path); !st) return base::Fail(st.error());
  return path;
}

base::Result<InstanceConfig> prepareFRPCInstanceConfig(int64_t tunnelId, InstanceConfig cfg) {
  for (auto& p : cfg.proxies) {
    // Proxies without a plugin have no files and pass through unchanged.
    if (!p.plugin) continue;
    auto crt = materializeRemoteFile(tunnelId, p.name, p.plugin->crtPath, "cert.crt");
    if (!crt) {
      FrpcLogger().Infof("prepare cert file for proxy {}: {}", p.name, crt.error().What());
      return base::Fail(base::Wrapf(crt.error(), "prepare cert file for proxy {}", p.name));
    }
    auto key = materializeRemoteFile(tunnelId, p.name, p.plugin->keyPath, "cert.key");
    if (!key) {
      FrpcLogger().Infof("prepare key file for proxy {}: {}", p.name, key.error().What());
      return base::Fail(base::Wrapf(key.error(), "prepare key file for proxy {}", p.name));
    }
    // Both paths are replaced only once both files are ready. A failure returns the error alone,
    // never a configuration with one path changed, though a certificate already fetched stays on
    // disk.
    p.plugin->crtPath = std::move(*crt);
    p.plugin->keyPath = std::move(*key);
  }
  return cfg;
}

}  // namespace saascli
