// Per-object metadata of the S3 face, one small JSON file per key in `s3meta/objects`, named by
// the SHA-256 of the key: content type, user metadata, the representation headers kept with the
// object, ETag, checksum, part sizes of a multipart object, and the size and modification time
// of the file they describe. Fields added later are optional, so older records still read. A file changed by any other means (the disk's own API, the owner)
// no longer matches its size and time, so its ETag is computed again and the rest dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace netdisk::s3 {

struct ObjectMeta {
  std::string key;
  std::string contentType;
  std::map<std::string, std::string> userMeta;  // names without "x-amz-meta-", lower case
  std::map<std::string, std::string> headers;   // Cache-Control, Content-Disposition, ... as sent
  std::string etag;                             // without quotes
  std::string checksumAlgo;                     // crc32, crc32c, sha1 or sha256; empty when none
  std::string checksum;                         // base64; "<base64>-N" for a multipart object
  std::vector<int64_t> partSizes;               // of a multipart object, in part order
  std::string uploadId;                         // the multipart upload that made it
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

class MetaStore {
 public:
  explicit MetaStore(std::string dir) : dir_(std::move(dir)) {}
  // The record when it exists and still describes a file of this size and time.
  std::optional<ObjectMeta> Load(const std::string& key, int64_t size, int64_t mtime_ns) const;
  base::Status Save(const ObjectMeta& m) const;
  void Remove(const std::string& key) const;
  const std::string& Dir() const { return dir_; }

 private:
  std::string PathOf(const std::string& key) const;
  std::string dir_;
};

// The hex SHA-256 of `key`: the file name of its record, whatever bytes the key holds.
std::string HashedName(const std::string& key);

// Header values and keys arrive as bytes and need not be UTF-8 (a Latin-1 "é" is one byte
// 0xE9); JSON text must be. Text that is not UTF-8 is kept as {"hex": "..."}, and a map's key as
// "hex:...", so every byte comes back as it was sent. The decoders throw on a damaged record.
nlohmann::ordered_json EncodeText(const std::string& s);
std::string DecodeText(const nlohmann::json& j);
nlohmann::ordered_json EncodeMap(const std::map<std::string, std::string>& m);
// The map under `name` in `j`; empty when there is none.
std::map<std::string, std::string> DecodeMap(const nlohmann::json& j, const char* name);

// Writes `data` to `path` through a temporary file beside it and a rename.
base::Status WriteFileAtomic(const std::string& path, const std::string& data);

}  // namespace netdisk::s3
