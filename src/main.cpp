#include <cstdio>

#include "config/command_line.h"
#include "pipeline/driver.h"

int main(int argc, char** argv) {
  // Line-buffered even into a file or a pipe: every finished line is out before
  // anything that could go wrong later.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  parseCommandLine(argc, argv);
  return runPipeline(argv[0]);
}
