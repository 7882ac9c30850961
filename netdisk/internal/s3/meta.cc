/*
 * Turns object metadata into JSON records on disk and back. Saving encodes the fields that may
 * hold arbitrary bytes, builds one JSON object and puts it in place through WriteFileAtomic.
 * Loading reverses this and yields a record only if it parses, decodes and agrees with the key,
 * size and time the caller passes in. The encoders and the atomic write are free functions, so
 * multipart uploads keep their own records by the same rules.
 */
#include "netdisk/internal/s3/meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/escape.h"
#include "base/fd.h"
#include "netdisk/internal/s3/internal.h"
#include "netdisk/internal/s3/payload.h"
#include "netdisk/internal/s3/xml.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::s3 {

base::Status WriteFileAtomic(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp-" + task::RandomDigits();
  // O_EXCL makes a clash of temporary names fail instead of writing into another writer's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "create " + tmp + ": " + base::ErrnoText(errno)));
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // close() stands first in the condition so that the descriptor is closed even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept before unlink(), which may set errno itself.
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(err, "write " + path + ": " + base::ErrnoText(err)));
  }
  return base::Ok();
}

nlohmann::ordered_json EncodeText(const std::string& s) {
  if (IsUtf8(s)) return s;
  return nlohmann::ordered_json{{"hex", Hex(s)}};
}

// A plain string is taken as it is. Anything else must be an object with a "hex" string, since
// at() and get() throw on other shapes.
std::string DecodeText(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>();
  auto raw = base::HexDecode(j.at("hex").get<std::string>());
  if (!raw) throw std::invalid_argument("damaged text in a metadata record");
  return *raw;
}

nlohmann::ordered_json EncodeMap(const std::map<std::string, std::string>& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // A name of the single byte 0x99 is not UTF-8 and becomes "hex:99".
  for (const auto& [k, v] : m) j[IsUtf8(k) ? k : "hex:" + Hex(k)] = EncodeText(v);
  return j;
}

std::map<std::string, std::string> DecodeMap(const nlohmann::json& j, const char* name) {
  std::map<std::string, std::string> out;
  if (!j.contains(name)) return out;
  for (const auto& [k, v] : j.at(name).items()) {
    std::string key = k;
    if (key.starts_with("hex:")) key = DecodeText(nlohmann::json{{"hex", key.substr(4)}});
    out[key] = DecodeText(v);
  }
  return out;
}

// A key may contain slashes or be longer than a file name can be; the digest's 32 bytes always
// give 64 hex digits.
std::string HashedName(const std::string& key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(md), n));
}

std::string MetaStore::PathOf(const std::string& key) const { return dir_ + "/" + HashedName(key) + ".json"; }

std::optional<ObjectMeta> MetaStore::Load(const std::string& key, int64_t size, int64_t mtime_ns) const {
  auto text = base::ReadFile(PathOf(key));
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON parses to a discarded value, which the object test below turns
  // away.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    ObjectMeta m;
    m.key = j.contains("key") ? DecodeText(j.at("key")) : "";
    m.contentType = j.contains("contentType") ? DecodeText(j.at("contentType")) : "";
    m.userMeta = DecodeMap(j, "userMeta");
    m.headers = DecodeMap(j, "headers");
    m.etag = j.value("etag", "");
    m.checksumAlgo = j.value("checksumAlgo", "");
    m.checksum = j.value("checksum", "");
    // Numbers are whole and within int64: a fraction or 1e300 converted would be undefined.
    auto whole = [](const nlohmann::json& v) {
      // is_number_integer() also holds for unsigned values, so those above INT64_MAX need their
      // own test before the conversion.
      if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
        throw std::invalid_argument("a number in a metadata record is no whole int64");
      return v.get<int64_t>();
    };
    if (auto it = j.find("partSizes"); it != j.end())
      for (const auto& p : it->get_ref<const nlohmann::json::array_t&>()) m.partSizes.push_back(whole(p));
    m.uploadId = j.value("uploadId", "");
    // A missing size becomes -1, which no file has, so the comparison below rejects the record.
    m.size = j.contains("size") ? whole(j.at("size")) : -1;
    m.mtimeNs = j.contains("mtimeNs") ? whole(j.at("mtimeNs")) : -1;
    // A hash collision or a record of an older version of the file does not count.
    if (m.key != key || m.size != size || m.mtimeNs != mtime_ns || m.etag.empty()) return std::nullopt;
    // Part sizes describe the object or nothing: a part read from a damaged record would be
    // served from beyond the file or with a negative length.
    int64_t total = 0;
    for (int64_t p : m.partSizes) {
      // Comparing with what is left keeps the sum from overflowing. For size 10 and parts 6 and 5,
      // the second fails because 5 > 10 - 6.
      if (p < 0 || p > m.size - total) return std::nullopt;
      total += p;
    }
    // An empty list is valid and means no part sizes were recorded; parts of 6 and 3 for size 10
    // are refused.
    if (!m.partSizes.empty() && total != m.size) return std::nullopt;
    return m;
  } catch (const std::exception&) {  // a damaged record: described afresh
    return std::nullopt;
  }
}

// dump() throws on strings that are not UTF-8, hence the encoding of key, content type and both
// maps. Optional fields are left out when empty, and Load gives them the same empty values.
base::Status MetaStore::Save(const ObjectMeta& m) const {
  nlohmann::ordered_json j;
  j["key"] = EncodeText(m.key);
  j["contentType"] = EncodeText(m.contentType);
  j["userMeta"] = EncodeMap(m.userMeta);
  if (!m.headers.empty()) j["headers"] = EncodeMap(m.headers);
  j["etag"] = m.etag;
  if (!m.checksum.empty()) {
    j["checksumAlgo"] = m.checksumAlgo;
    j["checksum"] = m.checksum;
  }
  if (!m.partSizes.empty()) j["partSizes"] = m.partSizes;
  if (!m.uploadId.empty()) j["uploadId"] = m.uploadId;
  j["size"] = m.size;
  j["mtimeNs"] = m.mtimeNs;
  return WriteFileAtomic(PathOf(m.key), j.dump());
}

void MetaStore::Remove(const std::string& key) const { ::unlink(PathOf(key).c_str()); }

}  // namespace netdisk::s3
