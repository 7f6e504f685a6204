// The baseline for the start-up timing of `node -v`: the least a C++ program built
// with the same toolchain and flags does to print one line and exit.
#include <cstdio>
#include <string>

int main() {
  const std::string line = "build on unknown from unknown at #unknown(unknown)\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
