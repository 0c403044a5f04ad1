#include "velmor/app/run.hpp"

#include <cstdio>
#include <cstring>

#include "velmor/app/version.hpp"

namespace velmor::app {

int run(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("velmor, version %s\n", VERSION);
    return 0;
  }
  return 0;
}

}  // namespace velmor::app
