// Stands in for the client when an autostart entry is launched: writes the arguments it got,
// each ended by a NUL byte, to the file named by FW_ARGV_OUT (through a temporary name, so the
// test never reads half of it).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("FW_ARGV_OUT");
  if (!out) return 2;
  std::string tmp = std::string(out) + ".part";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 1;
  for (int i = 0; i < argc; ++i) std::fwrite(argv[i], 1, std::char_traits<char>::length(argv[i]) + 1, f);
  if (std::fclose(f) != 0) return 1;
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 1;
}
