/*
 * Gives command-line tools their common frame: argument parsing, checked values, one-line errors
 * and the mesh's unit. A tool's body runs inside runTool, splits argv with parseArgs and passes
 * the texts to the value helpers or to MeshScale::take. MeshScale::apply comes later, once the
 * options are taken and the mesh is loaded. Errors end the process through failUsage or failRun,
 * so callers need no error paths of their own.
 */
#include "common/options.h"

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "common/mesh.h"
#include "io/atomic_file.h"

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
void failUsage(const std::string& tool, const std::string& message) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", tool.c_str(), message.c_str(), tool.c_str());
  std::exit(255);
}

void failRun(const std::string& tool, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", tool.c_str(), message.c_str());
  std::exit(255);
}

// Returns the body's own status when nothing fails; the handlers need no return because failRun
// does not come back.
int runTool(const std::string& tool, int (*body)(int, char**), int argc, char** argv) {
  // A reader that goes away makes writes fail (and the tool say so) instead of
  // killing the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  installTemporaryFileCleanup();
  try {
    const int status = body(argc, argv);
    // What the tool printed (--help included) must have reached its reader:
    // a full disk or a closed pipe is an error, not a success.
    std::cout.flush();
    // Both C and C++ streams are checked, as a tool may print through either. A status other than
    // 0 is passed on unchanged.
    if (status == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout.good()))
      failRun(tool, "cannot write to standard output");
    return status;
  } catch (const std::bad_alloc&) {
    failRun(tool, "out of memory");
  } catch (const std::exception& e) {
    std::string what = e.what();
    // Keeps the error to one line; without a line break find gives npos and the whole text stays.
    what = what.substr(0, what.find('\n'));
    failRun(tool, "unexpected error: " + what);
  } catch (...) {
    failRun(tool, "unexpected error");
  }
}

const char* const kExitStatusHelp =
    "Exit status: 0 when done (and after --help); 255 after any error: a wrong\n"
    "command line, an input it cannot read or an output it cannot write. One line\n"
    "on standard error then says what went wrong.\n";

// `value` may be overwritten even when the result is false, so callers must look at the result
// first.
bool parseNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The end test refuses trailing text such as "5mm"; isfinite refuses inf, nan and overflow such
  // as 1e999.
  return *end == '\0' && std::isfinite(value);
}

bool parseCount(const std::string& text, long& value) {
  // Digits only, so signs and blanks are refused. Fifteen digits stay below 10^15, which fits a
  // 64-bit long.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 15) return false;
  value = std::atol(text.c_str());
  return true;
}

ParsedArgs parseArgs(const std::string& tool, int argc, char** argv, const std::vector<std::string>& switches) {
  ParsedArgs out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A bare "--" and words with a single dash, such as "-5", count as positional.
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      bool is_switch = false;
      for (const auto& s : switches) is_switch = is_switch || s == a;
      if (is_switch) {
        out.switches.push_back(a);
      } else {
        if (i + 1 >= argc) failUsage(tool, "the option " + a + " needs a value");
        // The next word is taken whatever it looks like: "--scale --unit" gives the option --scale
        // the value "--unit".
        out.options.emplace_back(a, argv[++i]);
      }
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

double positiveNumber(const std::string& tool, const std::string& option, const std::string& value) {
  double v = 0;
  if (!parseNumber(value, v) || !(v > 0)) failUsage(tool, option + " needs a positive number, not '" + value + "'");
  return v;
}

double nonNegativeNumber(const std::string& tool, const std::string& option, const std::string& value) {
  double v = 0;
  if (!parseNumber(value, v) || v < 0) failUsage(tool, option + " needs a number of at least 0, not '" + value + "'");
  return v;
}

long countValue(const std::string& tool, const std::string& option, const std::string& value) {
  long v = 0;
  if (!parseCount(value, v)) failUsage(tool, option + " needs a whole number, not '" + value + "'");
  return v;
}

// Call once per parsed option; a true result tells the caller that the option is dealt with.
bool MeshScale::take(const std::string& tool, const std::string& option, const std::string& value) {
  if (option != "--scale" && option != "--unit") return false;
  // Repeating the same option is allowed and the last one wins: --unit cm followed by --unit mm
  // leaves 0.001.
  if (!given_.empty() && given_ != option) failUsage(tool, "--scale and --unit cannot be combined");
  given_ = option;
  if (option == "--scale") {
    factor_ = positiveNumber(tool, option, value);
  } else if (value == "mm") {
    factor_ = 0.001;
  } else if (value == "cm") {
    factor_ = 0.01;
  } else if (value == "m") {
    factor_ = 1;
  } else {
    failUsage(tool, "--unit takes mm, cm or m, not '" + value + "'");
  }
  return true;
}

// Call once per loaded mesh, as each call multiplies the coordinates again.
void MeshScale::apply(const std::string& tool, const std::string& path, Mesh& mesh) const {
  if (factor_ != 1) mesh = scaledMesh(mesh, factor_);
  // Runs even with a factor of 1, which catches infinities a reader left, and comes before the
  // diameter is computed from these coordinates.
  for (const auto& v : mesh.vertices)
    if (!v.allFinite()) failRun(tool, "the mesh '" + path + "' scaled by " + std::to_string(factor_) +
                                          " has coordinates beyond the range of numbers");
  const double diameter = meshDiameter(mesh);
  // Beyond 1e16 across the tools refuse the mesh, in one line of their own.
  if (diameter > 0 && diameter < 1e16) warnIfImplausibleSize(tool, path, diameter);
}

// The diameter is taken to be in metres already. A 50 mm part read without a unit measures 50 and
// is reported; with --unit mm it measures 0.05 and is not.
void warnIfImplausibleSize(const std::string& tool, const std::string& mesh, double diameter) {
  // A part in millimetres read as metres is a building; in metres read as
  // millimetres, a grain: either way the defaults (spacing, distances) and the
  // scene's table no longer suit a tabletop object.
  if (diameter > 10 || diameter < 0.005) {
    std::fprintf(stderr,
                 "%s: warning: the mesh '%s' is %g across, implausible in metres (over 10 or under 0.005); "
                 "give its unit with --unit mm|cm|m or --scale S\n",
                 tool.c_str(), mesh.c_str(), diameter);
  }
}
