/*
 * Holds the chunk arithmetic of a task, its conversion to and from JSON, and the random names and
 * ID test that go with its files. Has and Missing need doneChunks in ascending order; FromJSON
 * restores that order whatever the input held. Errors thrown while reading JSON are caught there
 * and returned as a failed result.
 */
#include "netdisk/internal/task/task.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace netdisk::task {

const base::Error ErrTaskNotFound("task not found");
const base::Error ErrInvalidTask("invalid task");

// With size 25 and chunkSize 10, chunks 0 to 3 give 10, 10, 5 and 0; the last has a negative rest.
int64_t Task::WantLen(int64_t i) const {
  int64_t rest = size - i * chunkSize;
  if (rest < 0) return 0;
  return std::min(rest, chunkSize);
}

bool Task::Has(int index) const { return std::binary_search(doneChunks.begin(), doneChunks.end(), index); }

// Walks the sorted list and the index range side by side, so j never moves back. With four chunks
// and {1, 3} done, the result is {0, 2}. Entries outside the range have no effect.
std::vector<int> Task::Missing() const {
  std::vector<int> out;
  size_t j = 0;
  for (int i = 0; i < totalChunks; ++i) {
    while (j < doneChunks.size() && doneChunks[j] < i) ++j;
    if (j < doneChunks.size() && doneChunks[j] == i) continue;
    out.push_back(i);
  }
  return out;
}

double Task::Percent() const {
  if (totalChunks < 1) return 0;
  // Counting through Missing keeps stray indices in doneChunks from pushing the result above 100.
  return static_cast<double>(totalChunks - static_cast<int>(Missing().size())) / totalChunks * 100;
}

nlohmann::ordered_json ToJSON(const Task& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["kind"] = t.kind;
  j["state"] = t.state;
  j["name"] = t.name;
  j["dir"] = t.dir;
  j["path"] = t.path;
  j["size"] = t.size;
  j["chunkSize"] = t.chunkSize;
  j["totalChunks"] = t.totalChunks;
  // Set as an array first, since a task with nothing done would otherwise be written with null
  // here.
  j["doneChunks"] = nlohmann::ordered_json::array();
  for (int i : t.doneChunks) j["doneChunks"].push_back(i);
  j["doneBytes"] = t.doneBytes;
  j["ip"] = t.ip;
  j["modTime"] = names::FormatTime(t.modTime);
  j["createdAt"] = names::FormatTime(t.createdAt);
  j["updatedAt"] = names::FormatTime(t.updatedAt);
  return j;
}

void CheckWhole(const nlohmann::json& v, const char* field) {
  if (!v.is_number_integer())
    throw nlohmann::json::type_error::create(302, std::string("field ") + field + " must be an integer, but is " + v.type_name(), &v);
}

base::Result<Task> FromJSON(const nlohmann::json& j) {
  try {
    if (!j.is_object()) return base::Fail("task is not a JSON object");
    Task t;
    auto str = [&](const char* k, std::string& out) {
      // A missing or null field keeps the default of Task. The contains test must come first, as
      // operator[] on a const object requires the key to exist.
      if (j.contains(k) && !j[k].is_null()) out = j[k].get<std::string>();
    };
    auto num = [&](const char* k, auto& out) {
      if (!j.contains(k) || j[k].is_null()) return;
      CheckWhole(j[k], k);
      out = j[k].get<std::remove_reference_t<decltype(out)>>();
    };
    auto tm = [&](const char* k, names::Time& out) -> bool {
      if (!j.contains(k) || j[k].is_null()) return true;
      auto p = names::ParseTime(j[k].get<std::string>());
      if (!p) return false;
      out = *p;
      return true;
    };
    str("id", t.id);
    str("kind", t.kind);
    str("state", t.state);
    str("name", t.name);
    str("dir", t.dir);
    str("path", t.path);
    num("size", t.size);
    num("chunkSize", t.chunkSize);
    num("totalChunks", t.totalChunks);
    if (j.contains("doneChunks") && !j["doneChunks"].is_null()) {
      if (j["doneChunks"].is_array())
        for (const auto& c : j["doneChunks"]) CheckWhole(c, "doneChunks");
      // A value that is not an array skips the loop above and makes this conversion throw, which
      // the handler below turns into a failure.
      t.doneChunks = j["doneChunks"].get<std::vector<int>>();
    }
    num("doneBytes", t.doneBytes);
    str("ip", t.ip);
    if (!tm("modTime", t.modTime) || !tm("createdAt", t.createdAt) || !tm("updatedAt", t.updatedAt))
      return base::Fail("task has a malformed time");
    std::sort(t.doneChunks.begin(), t.doneChunks.end());
    t.doneChunks.erase(std::unique(t.doneChunks.begin(), t.doneChunks.end()), t.doneChunks.end());
    return t;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

std::string NewID() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string out;
  // Two digits for each byte, zero-padded, so 8 bytes always give 16 characters.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool SafeID(std::string_view id) {
  return !id.empty() && id.size() <= 32 && id.find_first_of("./\\") == std::string_view::npos;
}

std::string RandomDigits() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return std::to_string(v);
}

}  // namespace netdisk::task
