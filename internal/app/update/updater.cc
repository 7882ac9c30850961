/*
 * Checks for a new version and carries out an installer download from request to launch. Updates
 * validates the address and version, then downloadAndStart either rechecks a kept installer or
 * fetches a new one into a ".tmp" file, with its signature, and renames it once the signature
 * matches. Both ways end in the same call that opens the installer. Every fetch goes through
 * Fetch, which follows redirects itself, and detailed errors go to the log while the caller gets a
 * general message.
 */
#include "internal/app/update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/fd.h"
#include "base/http_client.h"
#include "base/text.h"
#include "internal/app/update/download.h"
#include "internal/app/update/signature.h"
#include "pkg/cmd.h"
#include "pkg/log.h"
#include "pkg/os.h"

namespace pellora::update {

namespace {

base::Error SysError(const std::string& op, const std::string& path) {
  // Taken before the strings are built, since an allocation may change errno.
  int err = errno;
  return base::Error::FromErrno(err, op + " " + path + ": " + base::ErrnoText(err));
}

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

// The largest ".sig" body read: a signature is 64 bytes.
constexpr size_t kMaxSig = 4096;

// GET `url`, following up to `max_redirects` redirects by hand so that every hop is checked
// before it is contacted. `on_head` judges the final reply (false: no body is read),
// `on_body` takes its body.
base::Result<base::HttpResponse> Fetch(base::HttpClient& client, const base::Context& ctx, const std::string& url,
                                       const std::set<std::string>& trusted, int max_redirects,
                                       const std::function<bool(const base::HttpResponse&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_body) {
  std::string target = url;
  for (int hop = 0;; ++hop) {
    bool redirected = false;
    base::HttpRequest req;
    req.url = target;
    auto resp = client.Stream(
        ctx, req,
        [&](const base::HttpResponse& head) {
          // A redirect's own body is not wanted, so the head callback stops there and on_head
          // never sees the reply. A 3xx without a target is passed to on_head as a final reply.
          if (head.status >= 300 && head.status < 400 && !head.redirect_url.empty()) {
            redirected = true;
            return false;
          }
          return on_head(head);
        },
        [&](int, std::string_view chunk) { return on_body(chunk); });
    if (!resp) return resp;
    if (!redirected) return resp;
    // The count is taken before the next request: with a limit of 10, the redirects at hop 0 to 9
    // are followed and the one at hop 10 ends the fetch.
    if (hop >= max_redirects)
      return base::Fail("Get " + base::Quote(target) + ": stopped after " + std::to_string(max_redirects) + " redirects");
    // Only redirect targets are tested here; the first URL must have been validated by the caller.
    if (auto st = CheckHop(resp->redirect_url, trusted); !st)
      return base::Fail(base::Wrap(st.error(), "Get " + base::Quote(target)));
    target = resp->redirect_url;
  }
}

std::string StatusText(const base::HttpResponse& r) {
  return r.reason.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + r.reason;
}

base::Status WriteFile0600(const std::string& path, std::string_view data) {
  // O_EXCL below fails on an existing name, so an old file or link has to go first.
  RemoveQuietly(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(SysError("open", path));
  int err = base::WriteAll(fd, data);
  ::close(fd);
  if (err) return base::Fail(base::Error::FromErrno(err, "write " + path + ": " + base::ErrnoText(err)));
  return base::Ok();
}

// The whole file at `path` when it is a regular file of at most kMaxSig bytes.
bool ReadSmall(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // One byte more than the limit, so that a file of exactly 4096 bytes can be told from a longer
  // one.
  char buf[kMaxSig + 1];
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  if (got > kMaxSig) return false;
  out.assign(buf, got);
  return true;
}

}  // namespace

std::string DefaultVersionHost() {
  const char* env = std::getenv("TAMSEL_VERSION_HOST");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : "update.tamsel.cn";
}

std::string HttpsCAFileSetting() {
  const char* env = std::getenv("TAMSEL_HTTPS_CA_FILE");
  return env ? env : "";
}

Updater::Updater(Options opts) : opts_(std::move(opts)) {
  // Filled in here so that downloadAndStart can call it without a test.
  if (!opts_.open_installer) opts_.open_installer = pkg::OpenInstaller;
}

base::Result<version> Updater::Update() {
  base::HttpClient client({.timeout = opts_.check_timeout, .max_body = 1 << 20, .ca_file = opts_.ca_file});
  auto v = GetVersion(client, opts_.version_host, opts_.running_version, opts_.check_timeout);
  // The message alone is the reply's text; the log gets the underlying cause when there is one.
  if (!v && v.error().Cause()) pkg::AppLog().Errorf("version check: {}", v.error().Cause()->Message());
  return v;
}

base::Status Updater::Updates(const base::Context& ctx, std::string_view address, std::string_view ver) {
  auto trusted = TrustedHosts(opts_.version_host, opts_.download_host);
  auto v = Validate(address, ver, trusted);
  if (!v) {
    pkg::AppLog().Errorf("download rejected: {}", v.error().Message());
    return base::Fail(v.error());
  }
  // Validate trims only its own view of the address, so it is trimmed again for the fetch. The
  // version used from here on is the one Validate returned.
  if (auto st = downloadAndStart(ctx, std::string(base::TrimSpace(address)), *v, trusted); !st) {
    pkg::AppLog().Errorf("download err: {}", st.error().Message());
    return base::Fail(base::Error::WithCause("下载安装包失败，请稍后重试", st.error()));
  }
  return base::Ok();
}

base::Status Updater::downloadAndStart(const base::Context& ctx, const std::string& address, const std::string& ver,
                                       const std::set<std::string>& trusted) {
  // Parsed before the disk or network is touched: without a usable key the request ends here.
  auto key = ParsePublicKey(opts_.public_key);
  if (!key) return base::Fail(key.error());
  const std::string folder = opts_.folder.empty() ? pkg::OsPath() : opts_.folder;
  const std::string path = folder + "/download-" + ver;
  const std::string sig_path = path + ".sig";
  const std::string tmp = path + ".tmp";
  auto discard = [&] {
    RemoveQuietly(tmp);
    RemoveQuietly(path);
    RemoveQuietly(sig_path);
  };

  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this name is not taken for a kept
  // installer; it goes to the other branch and is unlinked.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Kept from an earlier request: it is run only if it still matches its signature.
    std::string sig;
    if (!ReadSmall(sig_path, sig)) {
      discard();
      return base::Fail("installer signature missing: " + sig_path);
    }
    if (auto vs = VerifyFile(path, sig, *key); !vs) {
      discard();
      return vs;
    }
  } else {
    // Leftovers of an earlier attempt are removed, or O_EXCL would make the open fail.
    RemoveQuietly(path);
    RemoveQuietly(tmp);
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Fail(SysError("open", tmp));

    base::HttpClient client({.ca_file = opts_.ca_file,
                             .low_speed_limit = opts_.low_speed_limit,
                             .low_speed_time = opts_.low_speed_time,
                             // Larger pieces: fewer writes, hash updates and progress lines.
                             .buffer_size = 512 << 10});
    // Declared outside the fetch because hashing may still be running while the signature is
    // downloaded. On an early return its destructor joins the thread.
    BackgroundVerifier verifier;
    ProgressWriter progress{.StartTime = base::Clock::Real().Now(), .on_percent = opts_.on_progress};
    int write_err = 0;
    auto resp = Fetch(
        client, ctx, address, trusted, opts_.max_redirects,
        [&](const base::HttpResponse& head) {
          // Another status reads no body, so the ".tmp" stays empty; the status is reported after
          // the fetch.
          if (head.status != 200) return false;
          auto len = head.Header("Content-Length");
          // Without a length Total is -1, which keeps Percent at 0.
          progress.Total = len.empty() ? -1 : std::strtoll(len.c_str(), nullptr, 10);
          return true;
        },
        [&](std::string_view chunk) {
          // Written before it is hashed or counted, so progress covers only bytes that reached the
          // file. The error code is kept for use after the transfer.
          if ((write_err = base::WriteAll(fd, chunk)) != 0) return false;
          verifier.Update(chunk);
          progress.Write(chunk.size());
          return true;
        });
    ::close(fd);
    if (!resp) return base::Fail(resp.error());
    if (write_err) return base::Fail(base::Error::FromErrno(write_err, "write " + tmp + ": " + base::ErrnoText(write_err)));
    if (resp->status != 200) return base::Fail("bad status: " + StatusText(*resp));

    // The signature: "<address>.sig", fetched under the same rules, kept beside the installer.
    std::string sig;
    auto sresp = Fetch(
        client, ctx, address + ".sig", trusted, opts_.max_redirects,
        [](const base::HttpResponse& head) { return head.status == 200; },
        [&](std::string_view chunk) {
          if (sig.size() + chunk.size() > kMaxSig) return false;
          sig.append(chunk);
          return true;
        });
    // The first failure decides: no reply, then a wrong status, then the signature itself. Verify
    // waits here for the remaining chunks to be hashed.
    base::Status verified = !sresp                  ? base::Status(base::Fail(sresp.error()))
                            : sresp->status != 200  ? base::Status(base::Fail("signature: bad status: " + StatusText(*sresp)))
                                                    : verifier.Verify(sig, *key);
    // The order matters: the signature is stored and the file made executable before the rename
    // gives it its final name. If the process stops in between, the next request finds no
    // installer at `path` and downloads again.
    if (verified) verified = WriteFile0600(sig_path, sig);
    if (verified && ::chmod(tmp.c_str(), 0700) != 0) verified = base::Fail(SysError("chmod", tmp));
    if (verified && ::rename(tmp.c_str(), path.c_str()) != 0) verified = base::Fail(SysError("rename", tmp));
    if (!verified) {
      discard();
      return verified;
    }
    std::printf("\n下载完成!\n");
    std::fflush(stdout);
  }
  // Reached from both branches, each only after the signature has matched.
  opts_.open_installer(path);
  return base::Ok();
}

}  // namespace pellora::update
