#pragma once
// Runs the viewmatch executable as a child process and captures what it prints.

#include <string>
#include <vector>

struct ToolRun {
  int status = -1;       // exit status, or 128 + signal when killed by a signal
  bool timed_out = false;
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs `program` with `args` in directory `cwd`, with `env_overrides` ("NAME=VALUE",
// or "NAME" alone to unset) applied to this process's environment. Kills the
// child after `timeout_seconds`.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const std::vector<std::string>& env_overrides = {}, int timeout_seconds = 120);

// runProgram on the viewmatch executable, invoked by its full path.
ToolRun runViewmatch(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env_overrides = {}, int timeout_seconds = 120);

// Replaces the number of every timing line ("Time ...:  <n> ms") by "#".
std::string maskTimings(const std::string& text);

// The usage text as printed for `invocation`.
std::string usageText(const std::string& invocation);

// A fresh, empty directory below the system temp directory.
std::string makeTempDir();

// Whole-file helpers.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
