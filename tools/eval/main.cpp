// viewmatch-eval REPORT TRUTH: scores viewmatch's console report against the
// ground truth of a synthetic scene.

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/evaluation.h"
#include "common/options.h"
#include "common/report.h"
#include "common/truth.h"

namespace {

const char* const kTool = "viewmatch-eval";

void showHelp() {
  std::cout
      << "Usage: viewmatch-eval REPORT TRUTH [--object NAME] [--max-rotation DEG] [--max-translation FRACTION]\n"
         "                      [--json-only]\n"
         "\n"
         "Reads viewmatch's console output (REPORT, a file, or - for standard input) and a\n"
         "truth file written by viewmatch-scene, and prints per model view and overall\n"
         "the instances reported and which of them are correct, then one JSON line.\n"
         "\n"
         "A reported instance is correct when some target instance of the truth is within\n"
         "15 degrees of rotation and a tenth of its diameter of translation from it. Every\n"
         "model view reports poses of the whole object, so several views may find the same\n"
         "instance: recall counts the target instances found by at least one view,\n"
         "precision the correct share of all reported instances.\n"
         "\n"
         "  --object NAME             only truth targets of this name count (default: all)\n"
         "  --max-rotation DEG        rotation threshold (default 15)\n"
         "  --max-translation F       translation threshold as a fraction of the diameter\n"
         "                            (default 0.1)\n"
         "  --json-only               print the JSON line only\n"
         "\n"
      << kExitStatusHelp;
}

// Declared ahead so that main can name it before its definition.
int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) { return runTool(kTool, run, argc, argv); }

namespace {

// Settles the options first, then reads the report, then the truth, and prints scores only after
// all checks. It returns 0 however poor the scores are, so a caller must judge quality from the
// output.
int run(int argc, char** argv) {
  const ParsedArgs args = parseArgs(kTool, argc, argv, {"--help", "--json-only"});
  bool json_only = false;
  for (const auto& s : args.switches) {
    // Handled before the positional arguments are counted, so help can be asked for without naming
    // any file.
    if (s == "--help") {
      showHelp();
      return 0;
    }
    // Accumulates with "or", so a later switch cannot undo an earlier --json-only.
    json_only = json_only || s == "--json-only";
  }
  Criteria criteria;
  std::string object;
  // When an option is repeated, the last entry in args.options wins.
  for (const auto& o : args.options) {
    if (o.first == "--object") {
      object = o.second;
    } else if (o.first == "--max-rotation") {
      criteria.max_rotation_deg = positiveNumber(kTool, o.first, o.second);
    } else if (o.first == "--max-translation") {
      criteria.max_translation_fraction = positiveNumber(kTool, o.first, o.second);
    } else {
      failUsage(kTool, "unknown option " + o.first);
    }
  }
  if (args.positional.size() != 2) failUsage(kTool, "expected a report file and a truth file");

  std::stringstream text;
  if (args.positional[0] == "-") {
    // With empty input this insertion sets the stream's fail bit, but text.str() still gives an
    // empty string, which ends at the "no model view" failure below.
    text << std::cin.rdbuf();
  } else {
    struct stat info {};
    // A named pipe or a directory is turned down here, so piped output has to come in through "-".
    // A missing path passes this test and is reported by the open.
    if (::stat(args.positional[0].c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      failRun(kTool, "the report '" + args.positional[0] + "' is not a regular file");
    std::ifstream in(args.positional[0], std::ios::binary);
    if (!in) failRun(kTool, "cannot open the report '" + args.positional[0] + "'");
    text << in.rdbuf();
  }
  std::vector<ViewReport> views;
  std::string why;
  if (!parseReport(text.str(), views, &why)) failRun(kTool, "the report '" + args.positional[0] + "' is malformed: " + why);
  Truth truth;
  // The message goes out without a prefix, since readTruth's own messages already name the path.
  if (!readTruth(args.positional[1], truth, &why)) failRun(kTool, why);
  // parseReport succeeds on text without a single view heading, so that case needs its own test.
  if (views.empty()) failRun(kTool, "the report '" + args.positional[0] + "' analyses no model view");
  // True from the start when no name was asked for. Otherwise one instance must carry exactly that
  // name, so a misspelt one ends in an error and not in a score of nothing found.
  bool known = object.empty();
  for (const auto& inst : truth.instances) known = known || inst.name == object;
  if (!known) failRun(kTool, "the truth has no instance named '" + object + "'");

  const Evaluation e = evaluate(views, truth, criteria, object);
  if (!json_only) std::cout << formatEvaluationTable(e, truth) << "\n";
  // The JSON comes last in both modes, so a script can take the final line whether or not the
  // table was printed.
  std::cout << formatEvaluationJson(e, truth) << std::endl;
  return 0;
}

}  // namespace
