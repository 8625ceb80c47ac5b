// The headless agent runtime's entry. The runtime itself is not part of this
// build yet: the program prints its usage and stops.
//
//   tervald -h      usage, exit status 0
//   tervald ...     usage, exit status 2
#include <cstdio>
#include <cstring>

namespace {

void PrintUsage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  tervald signs into a gateway as an agent; the runtime is not built into this\n"
               "  program yet, so it accepts no options.\n",
               prog);
}

bool IsHelp(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "-help") == 0 ||
         std::strcmp(arg, "--h") == 0 || std::strcmp(arg, "--help") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "tervald";
  PrintUsage(prog);
  if (argc == 2 && IsHelp(argv[1])) return 0;
  return 2;
}
