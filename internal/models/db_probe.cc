// Runs the database start-up as the client's entry point does, for the start-up tests: the
// database lands beside this program as it was started.
#include <cstdio>

#include "internal/models/records.h"
#include "internal/models/seal.h"
#include "internal/models/startup.h"

int main(int argc, char** argv) {
  if (argc > 1) pellora::models::SetSealKeyPath(argv[1]);
  pellora::models::InitDatabase();
  auto db = pellora::models::TheDB();
  if (!db) {
    std::printf("no database\n");
    return 0;
  }
  auto u = pellora::models::FirstUuid(*db);
  if (!u || !*u) return 3;
  std::printf("%s %s %s\n", (*u)->UUid.c_str(), (*u)->Name.c_str(), (*u)->PrivateKey.c_str());
  return 0;
}
