#include "netdisk/internal/s3/meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "netdisk/internal/s3/payload.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::s3 {

base::Status WriteFileAtomic(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp-" + task::RandomDigits();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "create " + tmp + ": " + base::ErrnoText(errno)));
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(err, "write " + path + ": " + base::ErrnoText(err)));
  }
  return base::Ok();
}

std::string MetaStore::PathOf(const std::string& key) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  return dir_ + "/" + Hex(std::string_view(reinterpret_cast<char*>(md), n)) + ".json";
}

std::optional<ObjectMeta> MetaStore::Load(const std::string& key, int64_t size, int64_t mtime_ns) const {
  std::ifstream in(PathOf(key));
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    ObjectMeta m;
    m.key = j.value("key", "");
    m.contentType = j.value("contentType", "");
    m.userMeta = j.value("userMeta", std::map<std::string, std::string>{});
    m.etag = j.value("etag", "");
    m.size = j.value("size", int64_t{-1});
    m.mtimeNs = j.value("mtimeNs", int64_t{-1});
    // A hash collision or a record of an older version of the file does not count.
    if (m.key != key || m.size != size || m.mtimeNs != mtime_ns || m.etag.empty()) return std::nullopt;
    return m;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

base::Status MetaStore::Save(const ObjectMeta& m) const {
  nlohmann::ordered_json j;
  j["key"] = m.key;
  j["contentType"] = m.contentType;
  j["userMeta"] = m.userMeta;
  j["etag"] = m.etag;
  j["size"] = m.size;
  j["mtimeNs"] = m.mtimeNs;
  return WriteFileAtomic(PathOf(m.key), j.dump());
}

void MetaStore::Remove(const std::string& key) const { ::unlink(PathOf(key).c_str()); }

}  // namespace netdisk::s3
