#pragma once
// Small helpers for the companion tools' command lines.

#include <string>
#include <vector>

// Prints "<tool>: <message>" and the hint to run with --help on standard error and
// ends the process with status 255.
[[noreturn]] void failUsage(const std::string& tool, const std::string& message);
// Prints "<tool>: <message>" on standard error and ends the process with status 255.
[[noreturn]] void failRun(const std::string& tool, const std::string& message);

// Runs a tool's `body`; an exception that escapes it ends the process like
// failRun, with one line naming what went wrong and status 255.
int runTool(const std::string& tool, int (*body)(int, char**), int argc, char** argv);

// The exit statuses, for each tool's --help.
extern const char* const kExitStatusHelp;

// Whole-string number parsing; false for anything else (also for inf and nan).
bool parseNumber(const std::string& text, double& value);
bool parseCount(const std::string& text, long& value);  // a non-negative integer

// Walks argv: options start with "--" and take one value unless listed in
// `switches`; everything else is positional.
struct ParsedArgs {
  std::vector<std::pair<std::string, std::string>> options;  // in command-line order
  std::vector<std::string> switches;
  std::vector<std::string> positional;
};
ParsedArgs parseArgs(const std::string& tool, int argc, char** argv, const std::vector<std::string>& switches);

// Value helpers for one option; each fails the run with a clear message.
double positiveNumber(const std::string& tool, const std::string& option, const std::string& value);
double nonNegativeNumber(const std::string& tool, const std::string& option, const std::string& value);
long countValue(const std::string& tool, const std::string& option, const std::string& value);
