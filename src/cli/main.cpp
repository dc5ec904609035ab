#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/command_line.h"
#include "cli/driver.h"
#include "io/atomic_file.h"

int main(int argc, char** argv) {
  // Line-buffered even into a file or a pipe: every finished line is out before
  // anything that could go wrong later.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that goes away makes writes fail (and the run say so) instead of
  // killing the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  // An interrupted run leaves no temporary file of --json or --snapshot behind.
  installTemporaryFileCleanup();
  parseCommandLine(argc, argv);
  const int status = runPipeline(argv[0]);
  if (status == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout.good())) {
    std::cerr << "viewmatch: cannot write the report to standard output" << std::endl;
    return -1;
  }
  return status;
}
