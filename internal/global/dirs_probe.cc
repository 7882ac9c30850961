// Prints the client's folders as a started program sees them, for the folder tests.
#include <cstdio>

#include "internal/global/folders.h"
#include "pkg/os.h"

int main() {
  std::printf("%s\n%s\n", pellora::global::AppBaseDir().c_str(), pellora::pkg::OsPath().c_str());
  return 0;
}
