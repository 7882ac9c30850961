// libFuzzer entry for the disk's files that are read back when it is mounted or a record is
// looked up: the first input byte picks a task file (tasks/<id>.json, read by the task registry
// at mount), a trash item's meta.json, or an S3 object's metadata record; the rest is the file.
// A damaged file is skipped or refused, never a crash or undefined behaviour. What a metadata
// record gives is taken for the key, size and time it names itself, and its part sizes then
// describe the object: none, or sizes of zero or more adding up to its size.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "netdisk/internal/api/trash.h"
#include "netdisk/internal/s3/meta.h"
#include "netdisk/internal/task/registry.h"
#include "tests/fuzz/nesting.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/netdisk_mount_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    top = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  std::string top;
};

void Write(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void S3Meta(const std::string& dir, std::string_view in) {
  // The record's own key, size and time, so that a record which reads is also taken.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("key") || !j["key"].is_string()) return;
  auto whole = [&](const char* k) {
    return j.contains(k) && j[k].is_number_integer() ? j[k].get<int64_t>() : int64_t{-1};
  };
  const std::string key = j["key"].get<std::string>();
  fs::create_directories(dir);
  netdisk::s3::MetaStore store(dir);
  netdisk::s3::ObjectMeta probe;
  probe.key = key;
  probe.etag = "x";
  if (!store.Save(probe)) std::abort();
  // Save named the file; the input replaces it.
  for (const auto& e : fs::directory_iterator(dir)) Write(e.path().string(), in);
  auto m = store.Load(key, whole("size"), whole("mtimeNs"));
  store.Remove(key);
  if (!m || m->partSizes.empty()) return;
  int64_t total = 0;
  for (int64_t p : m->partSizes) {
    if (p < 0 || p > m->size - total) std::abort();
    total += p;
  }
  if (total != m->size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (vendral::fuzz::NestedDeeperThan(in, 48)) return 0;
  const std::string& top = folder.top;
  switch (data[0] % 3) {
    case 0: {
      const std::string dir = top + "/tasks";
      Write(dir + "/0123456789abcdef.json", in);
      auto reg = netdisk::task::Registry::New(dir);
      if (!reg) std::abort();
      (void)(*reg)->Get("0123456789abcdef");
      break;
    }
    case 1: {
      Write(top + "/trash/0123456789abcdef/meta.json", in);
      netdisk::api::Trash trash(top + "/trash");
      (void)trash.Get("0123456789abcdef");
      (void)trash.List(50, netdisk::names::kZeroTime);
      break;
    }
    case 2:
      S3Meta(top + "/s3meta", in);
      break;
  }
  return 0;
}
