#pragma once
// Small helpers for the companion tools' command lines.

#include <string>
#include <vector>

struct Mesh;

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

// The mesh's unit, from --scale S (output = S x the mesh's coordinates) or
// --unit mm|cm|m (the unit the mesh is in; the output is in metres). Refuses
// a factor that is not a positive finite number, an unknown unit, and both
// options together, as failUsage does.
class MeshScale {
 public:
  // Takes `option` when it is --scale or --unit; false for any other option.
  bool take(const std::string& tool, const std::string& option, const std::string& value);
  double factor() const { return factor_; }
  // Scales `mesh`, read from `path`, by the factor; fails the run when the
  // coordinates then leave the range of numbers, and warns (see
  // warnIfImplausibleSize) when its size is not a tabletop object's in metres.
  void apply(const std::string& tool, const std::string& path, Mesh& mesh) const;

 private:
  double factor_ = 1;
  std::string given_;  // the option that set the factor, if any
};

// Says on standard error, in one line, when a mesh's size (after scaling) is
// implausible for metres: over 10 m or under 5 mm across. The run goes on.
void warnIfImplausibleSize(const std::string& tool, const std::string& mesh, double diameter);
