/*
 * Turns the argument list into the settings the rest of the program reads, or ends the run with a
 * reason on standard error. parseCommandLine drives everything: help and version first, then
 * unknown words, then the scene, the modes, the model views, the numbers, and last the depth
 * image, workspace and output files. The helpers write straight into shared settings (names ending
 * in an underscore) and exit at the first refusal, so control comes back only for an accepted
 * command line. Order matters, because later checks read what earlier steps stored: the modes
 * decide which options apply, and the depth check looks through the scene list already read.
 */
#include "cli/command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <pcl/console/parse.h>
#include <viewmatch/io/depth_image.h>

#include "io/model_list.h"
#include "cli/settings.h"
#include "cli/timing.h"
#include "cli/version.h"
#include "robust/objects/prepared_file.h"
#include "robust/scene/workspace.h"

namespace {

// The fixed --md list has 41 files, numbered 0 to 40. The help text and the --md refusal spell out
// ../models/40.pcd by hand, so they must change together with this number.
constexpr int kModelViewCount = 41;

// The console's sentence and the usage text on standard output, as ever; the
// option and the reason on standard error, where scripts look for them.
[[noreturn]] void refuse(const std::string& sentence, char* invocation, const std::string& what,
                         const std::string& why) {
  // The sentence and usage are flushed before the reason is written, so that when both streams
  // share a terminal the reason comes last, below the long usage text.
  std::cout << sentence << std::endl;
  showHelp(invocation);
  std::cout.flush();
  std::cerr << "viewmatch: " << what << ": " << why << std::endl;
  // POSIX hands the caller only the low eight bits of the status, so -1 arrives as the 255 the
  // help text promises. std::exit does not unwind the stack: destructors of local objects in the
  // callers do not run.
  std::exit(-1);
}

// A refusal of an option the usage text does not list: its one line goes to
// standard error, and standard output keeps only what was printed before.
[[noreturn]] void refuseOption(const std::string& option, const std::string& why) {
  std::cout.flush();
  std::cerr << "viewmatch: " << option << ": " << why << std::endl;
  std::exit(-1);
}

// The bounds parseNumber applies: PositiveLength takes values above 0, NonNegative takes 0 and up,
// and Count takes 0 up to INT_MAX.
enum class Range { PositiveLength, NonNegative, Count };

// PCL's float helper reports a failure for "abc" or "12abc" but still writes 0
// or 12 into the setting, so a typo such as "0,01" would run silently with a
// wrong radius. The whole value must be one number that a float holds, and
// within the option's range: a radius or size of 0 or less finds nothing, and
// neither does a negative vote threshold.
void parseNumber(int argc, char** argv, const char* option, Range range, float& setting, bool& given) {
  // The first occurrence of an option decides: with "--rf_rad 1 --rf_rad 2" the setting becomes 1.
  // When the option is absent, both setting and given stay untouched, so the default survives.
  const int index = pcl::console::find_argument(argc, argv, option);
  if (index < 0) return;
  // Only the end of the argument list counts as a missing value. In "--rf_rad --auto" the word
  // --auto is taken as the value and then refused below as not being a number.
  if (index + 1 >= argc) refuse(std::string("Missing value for ") + option + ".", argv[0], option, "needs a value");
  const char* text = argv[index + 1];
  char* rest = nullptr;
  errno = 0;
  // Parsing as a double first lets the checks see values a float cannot hold. "12abc" stops at 'a'
  // and an empty word consumes nothing, so both fail on rest; "inf", "nan" and "1e999" fail on
  // isfinite; "1e39" is a finite double but beyond FLT_MAX, about 3.4e38. Converting such a value
  // to float would be undefined, so the test must come before the cast.
  const double value = std::strtod(text, &rest);
  const std::string quoted = std::string("\"") + text + "\"";
  if (rest == text || *rest != '\0' || !std::isfinite(value) || std::fabs(value) > FLT_MAX) {
    const std::string why = quoted + " is not a finite number";
    refuse(std::string("Invalid value for ") + option + ": " + why + ".", argv[0], option, why);
  }
  const float stored = static_cast<float>(value);
  std::string why;
  // The test is on the stored float, not on the double: 1e-50 is positive as typed but becomes 0
  // as a float, and a length of 0 must not get through. The message then tells "too small" apart
  // from "not positive".
  if (range == Range::PositiveLength && !(stored > 0.0f))
    why = value > 0.0 ? quoted + " is too small to be stored as a length (below 1.2e-38)" : quoted + " is not positive";
  if (range == Range::NonNegative && stored < 0.0f) why = quoted + " is negative";
  // Where the threshold is a count of matches (the recommended mode's), it is
  // a whole number: beyond what an int holds it would count nothing.
  if (range == Range::Count && stored < 0.0f) why = quoted + " is negative";
  // The upper bound is compared in double, which holds INT_MAX exactly while a float does not.
  // 3000000000 is refused here, though it would pass as NonNegative.
  if (range == Range::Count && !(value <= static_cast<double>(INT_MAX)))
    why = quoted + " is more matches than can be counted (at most " + std::to_string(INT_MAX) + ")";
  if (!why.empty()) refuse(std::string("Invalid value for ") + option + ": " + why + ".", argv[0], option, why);
  // Written only after every check has passed. The flag is only ever raised, never cleared, so a
  // caller that reuses one variable for several options has to reset it in between.
  setting = stored;
  given = true;
}

// Every option the tool knows, and whether a value follows it.
struct KnownOption {
  // Spelled in full with its dashes, since it is compared with whole argument words.
  const char* name;
  // When true, the following word belongs to the option: checkUnknownOptions does not examine it,
  // and sceneArguments does not count it as a scene even if it ends in .pcd.
  bool takes_value;
};
// An option added to the parser must be added here too, otherwise checkUnknownOptions refuses it
// as a typo of a similar name or reports it as ignored. A wrong takes_value flag either makes a
// value get examined as an option or makes the next real option get skipped. For closest matches,
// the earlier entry wins a tie.
const KnownOption kKnownOptions[] = {
    {"-h", false},           {"-k", false},          {"-c", false},          {"-r", false},
    {"-n", false},           {"--help", false},      {"--version", false},   {"--auto", false},
    {"--verify", false},     {"--robust", false},    {"--no-scene-cache", false},
    {"--algorithm", true},   {"--keypoint", true},   {"--md", true},         {"--models", true},
    {"--model_ss", true},    {"--scene_ss", true},   {"--rf_rad", true},     {"--descr_rad", true},
    {"--cg_size", true},     {"--cg_thresh", true},  {"--snapshot", true},   {"--json", true},
    {"--min-score", true},   {"--min-views", true},  {"--scenes", true},     {"--save-prepared", true},
    {"--seed", true},        {"--search-views", true}, {"--voted-poses", true},  {"--quiet", false},
    {"--depth", true},       {"--intrinsics", true}, {"--depth-scale", true},
    {"--workspace", true},   {"--level-ratio", true},
};

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
  // One row of the usual edit-distance table is enough: after round i, row[j] is the distance
  // between the first i characters of a and the first j of b. It starts as the distances from an
  // empty a, which are j insertions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous round's row[j - 1], which the inner loop is about to overwrite and the
    // substitution case still needs.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are deleting from a, inserting from b, and keeping or substituting a
      // character. For a = "ab" and b = "b" the row starts as 0 1; 'a' makes it 1 1; for 'b' the
      // diagonal is 1 and the characters match, so min(2, 3, 1) leaves 1: one deletion.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A mistyped long option (--robsut) would run another mode than the one asked
// for, quietly: it is refused with the option meant. Any other word that looks
// like an option and is none is named on standard error and otherwise ignored,
// as the library's option helpers ignore it.
void checkUnknownOptions(int argc, char** argv) {
  // Starts at 1 because argv[0] is the program. Runs before the settings are filled, so a mistyped
  // mode ends the run before any model or scene list is read.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const KnownOption* known = nullptr;
    for (const KnownOption& option : kKnownOptions)
      if (word == option.name) known = &option;
    if (known) {
      if (known->takes_value) ++i;  // its value may well start with '-'
      continue;
    }
    // Skips file names, a lone "-" and negative numbers such as "-5" or "-.5"; none of these is a
    // mistyped option.
    if (word.size() < 2 || word[0] != '-' || std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.')
      continue;
    if (word.compare(0, 2, "--") == 0) {
      const char* closest = nullptr;
      // Only distances of 1 or 2 count as a typo. "--robsut" differs from "--robust" by two
      // substitutions, so it is refused with that suggestion; a word three or more edits from
      // every long option is only reported.
      std::size_t best = 3;
      for (const KnownOption& option : kKnownOptions) {
        const std::size_t distance = editDistance(word, option.name);
        // The second dash restricts suggestions to long options, since a short one like "-h" is
        // within a few edits of many short words. The strict comparison keeps the first of equally
        // close names.
        if (option.name[1] == '-' && distance < best) closest = option.name, best = distance;
      }
      if (closest) refuseOption("unknown option " + word, std::string("did you mean ") + closest + "?");
    }
    // Reached by unknown short options and by long ones that resemble nothing known. The loop goes
    // on, so one run can report several of them.
    std::cerr << "viewmatch: unknown option " << word << ", ignored" << std::endl;
  }
}

// The words ending in .pcd that are not an option's value: `--models
// view.pcd` names a view, not a second scene.
std::vector<int> sceneArguments(int argc, char** argv) {
  std::vector<int> found;
  for (const int i : pcl::console::parse_file_extension_argument(argc, argv, ".pcd")) {
    // A .pcd word is a value when the word just before it is an option that takes one: in
    // "--models view.pcd scene.pcd" only scene.pcd is kept. The test i > 1 keeps the program's own
    // name, argv[0], from being read as an option.
    bool is_value = false;
    for (const KnownOption& option : kKnownOptions)
      if (option.takes_value && i > 1 && std::strcmp(argv[i - 1], option.name) == 0) is_value = true;
    if (!is_value) found.push_back(i);
  }
  return found;
}

// The value of an option of ours that needs one; refused when it is missing or
// empty (an unset shell variable must not turn --json into no --json).
bool optionValue(int argc, char** argv, const char* option, std::string& value) {
  // Returns false with value untouched when the option is absent, so callers may pass a setting
  // directly and keep its default. As with parseNumber, the first occurrence is the one used.
  const int index = pcl::console::find_argument(argc, argv, option);
  if (index < 0) return false;
  if (index + 1 >= argc) refuseOption(option, "needs a value");
  value = argv[index + 1];
  if (value.empty()) refuseOption(option, "needs a file name, not an empty word");
  return true;
}

// Help and version end the run here; text that never reached its reader is a
// failure like a lost report.
[[noreturn]] void exitAfterPrinting() {
  // Three layers can fail: flush pushes the C++ stream's text down, fflush pushes the C library's
  // buffer to the system, and ferror reports an earlier write error that a successful last flush
  // would hide. On a full disk the run thus ends with -1 instead of 0.
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout.good()) {
    std::cerr << "viewmatch: cannot write to standard output" << std::endl;
    std::exit(-1);
  }
  std::exit(0);
}

// Joins the argument words at the given positions with ", ", for the refusal that names every
// scene candidate: positions 1 and 2 may give "a.pcd, b.pcd". No positions give an empty string.
std::string quotedList(char** argv, const std::vector<int>& positions) {
  std::string list;
  for (const int i : positions) list += (list.empty() ? "" : ", ") + std::string(argv[i]);
  return list;
}

// One --models value: NAME=PATH or a bare PATH (named after it). A folder
// without views whose subfolders hold views gives one object per subfolder.
void addModelSets(const std::string& given) {
  // Tries the readings of the value in a fixed order: prepared file, then folder or list of views,
  // then folder of such folders. What is accepted is appended to model_sets_, one entry per
  // object, so repeated calls keep the order of the command line.
  std::string name, path = given;
  struct stat info {};
  const std::size_t equals = given.find('=');
  // The whole word is tried as a path first, so an existing file or folder with '=' in its name is
  // not split. Otherwise the first '=' divides it: "cup=/data/a=b" gives the name "cup" and the
  // path "/data/a=b". A word that starts with '=' has no name and stays a path.
  if (::stat(given.c_str(), &info) != 0 && equals != std::string::npos && equals > 0) {
    name = given.substr(0, equals);
    path = given.substr(equals + 1);
    if (path.empty()) refuseOption("--models " + given, "names no path after " + name + "=");
  }
  // Has to come before listModelViews, which also accepts a plain file and would take a prepared
  // one for a text list of views.
  if (viewmatch::looksLikePreparedObjects(path)) {
    if (!name.empty()) refuseOption("--models " + given, "a prepared file keeps the names it was saved with");
    // A prepared set carries no view files and adds nothing to model_filenames_; later checks must
    // therefore look at its flag as well before concluding that there are no models.
    model_sets_.push_back({name, path, {}, true});
    return;
  }
  std::string why;
  std::vector<std::string> files, skipped, folders;
  if (listModelViews(path, files, &why, &skipped)) {
    for (const std::string& entry : skipped) std::cerr << "viewmatch: --models " << path << ": skipped " << entry << std::endl;
    // The views are recorded twice: per object in model_sets_ and in one flat list in
    // model_filenames_. Both are appended together and have to stay in the same order.
    model_sets_.push_back({name.empty() ? modelSetName(path) : name, path, files, false});
    model_filenames_.insert(model_filenames_.end(), files.begin(), files.end());
    return;
  }
  std::vector<std::string> skipped_folders;
  // When the path holds no object folders either, the reason reported is the one listModelViews
  // gave for the path itself, which is why that string is kept until here.
  if (!listObjectFolders(path, folders, &skipped_folders)) refuseOption("--models " + path, why);
  for (const std::string& entry : skipped_folders)
    std::cerr << "viewmatch: --models " << path << ": skipped " << entry << std::endl;
  for (const std::string& folder : folders) {
    // The list is reused for each folder, so it is emptied first; entries of the previous folder
    // must not be reported under this one.
    skipped.clear();
    if (!listModelViews(folder, files, &why, &skipped)) refuseOption("--models " + folder, why);
    for (const std::string& entry : skipped) std::cerr << "viewmatch: --models " << folder << ": skipped " << entry << std::endl;
    // A given name becomes a prefix: with NAME "set", a folder whose own name is "cup" yields the
    // object "set/cup". Without a name the folder's own name stands alone.
    model_sets_.push_back({(name.empty() ? "" : name + "/") + modelSetName(folder), folder, files, false});
    model_filenames_.insert(model_filenames_.end(), files.begin(), files.end());
  }
}

// Numbers separated by commas, each the whole of its part and finite.
bool parseNumberList(const std::string& text, std::vector<double>& values) {
  // On failure the numbers read so far stay in values, so callers must test the result before
  // using them. They also check the count themselves, because any length from one upwards is
  // accepted here.
  values.clear();
  std::size_t start = 0;
  while (true) {
    // The end of the text counts as a last comma. In "525,525,320,240" the parts end at 3, 7, 11
    // and 15, and 15 is the text's length, which ends the loop with success.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string part = text.substr(start, comma - start);
    char* rest = nullptr;
    const double value = std::strtod(part.c_str(), &rest);
    // An empty part is refused, which covers an empty text, "1,,2" and a trailing comma as in
    // "1,2,".
    if (part.empty() || rest == part.c_str() || *rest != '\0' || !std::isfinite(value)) return false;
    values.push_back(value);
    if (comma == text.size()) return true;
    start = comma + 1;
  }
}

// --depth, --intrinsics and --depth-scale: a depth image takes the scene
// file's place (or is an entry of --scenes), back-projected through the
// camera's intrinsics. Whether the principal point fits the image is known
// only once the image is read, and is checked there.
void parseDepthOptions(int argc, char** argv, bool depth_given, bool scenes_given, bool recommended) {
  std::string text;
  // Intrinsics and scale are parsed and checked even when no depth image uses them, so a malformed
  // value is refused rather than passed over with the "ignored" warning below.
  depth_intrinsics_given_ = optionValue(argc, argv, "--intrinsics", text);
  if (depth_intrinsics_given_) {
    std::vector<double> values;
    if (!parseNumberList(text, values) || values.size() != 4)
      refuseOption("--intrinsics " + text, "takes FX,FY,CX,CY: four finite numbers (pixels) separated by commas");
    // FX and FY divide when a pixel is placed in space, so 0 would have no finite result. CX and
    // CY may be any finite numbers here.
    if (!(values[0] > 0 && values[1] > 0))
      refuseOption("--intrinsics " + text, "FX and FY are focal lengths in pixels: both above 0");
    std::copy(values.begin(), values.end(), depth_intrinsics_);
  }
  const bool scale_given = optionValue(argc, argv, "--depth-scale", text);
  if (scale_given) {
    std::vector<double> values;
    if (!parseNumberList(text, values) || values.size() != 1 || !(values[0] > 0))
      refuseOption("--depth-scale " + text, "takes one finite number above 0: the cloud's units per image unit");
    depth_scale_ = values[0];
  }
  // Finds the first depth image among the --scenes entries, to name it in the refusal. It needs
  // scene_filenames_ to be filled, so this function must run after the scene list is read; without
  // --scenes nothing is found.
  const auto listed = std::find_if(scene_filenames_.begin(), scene_filenames_.end(), viewmatch::isDepthImageName);
  if (depth_given) {
    // A scene file can only come from the command line's .pcd argument at this point, because the
    // depth image takes over scene_filename_ only after all these refusals.
    if (!scene_filename_.empty())
      refuseOption("--depth " + depth_filename_,
                   "takes the place of the scene file " + scene_filename_ + ": give one or the other");
    if (scenes_given) refuseOption("--depth " + depth_filename_, "takes the place of --scenes: give one or the other");
    if (!recommended) refuseOption("--depth", "needs --robust");
    if (!depth_intrinsics_given_)
      refuseOption("--depth " + depth_filename_, "needs --intrinsics FX,FY,CX,CY, the camera's, to place its pixels");
    // From here on the depth image is the scene, so later code finds it under the same setting as
    // a .pcd scene.
    scene_filename_ = depth_filename_;
  } else if (listed != scene_filenames_.end()) {
    if (!depth_intrinsics_given_)
      refuseOption("--scenes " + scenes_path_,
                   *listed + " is a depth image: give --intrinsics FX,FY,CX,CY, the camera's, to place its pixels");
  } else {
    for (const char* option : {"--intrinsics", "--depth-scale"})
      if (pcl::console::find_argument(argc, argv, option) >= 0)
        std::cerr << "viewmatch: " << option << ": ignored without --depth or a depth image in --scenes" << std::endl;
  }
}

// --workspace: the box of the scene objects can be in, in the scene file's
// frame and unit; the recommended mode's (the others would search the whole
// scene without a word).
void parseWorkspace(int argc, char** argv, bool recommended) {
  std::string text;
  if (!optionValue(argc, argv, "--workspace", text)) return;
  std::vector<double> values;
  // The count must be settled before the two corners are mapped below: the second starts at the
  // fourth number and reads three, which would run past the end of a shorter list.
  if (!parseNumberList(text, values) || values.size() != 6)
    refuseOption("--workspace " + text,
                 "takes XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX: six finite numbers (the scene's unit) separated by commas");
  // The first three numbers are one corner and the last three the other. An empty answer from
  // workspaceRefusal means the box is accepted; any other text is the reason shown to the user.
  const std::string why =
      viewmatch::workspaceRefusal({Eigen::Vector3d::Map(values.data()), Eigen::Vector3d::Map(values.data() + 3)});
  if (!why.empty()) refuseOption("--workspace " + text, why);
  if (!recommended) refuseOption("--workspace", "needs --robust");
  // The box and its flag are set together and only after every refusal, so workspace_given_ being
  // true means that workspace_ holds six checked numbers.
  std::copy(values.begin(), values.end(), workspace_);
  workspace_given_ = true;
}

}  // namespace

// Writes to standard output only and does not exit: refuse ends the run with a failure after it,
// while the help options go on to exitAfterPrinting.
void showHelp(char* invocation) {
  const char* stars = "***************************************************************************";
  std::cout << std::endl;
  std::cout << stars << std::endl;
  std::cout << "*                            Usage Guide                                  *" << std::endl;
  std::cout << stars << std::endl << std::endl;
  std::cout << "Usage: " << invocation << " model_filename.pcd scene_filename.pcd [Options]" << std::endl
            << std::endl;
  std::cout << "Options:" << std::endl;
  std::cout << "     -h:                     Show this help." << std::endl;
  std::cout << "     -k:                     Show used keypoints." << std::endl;
  std::cout << "     -c:                     Show used correspondences." << std::endl;
  std::cout << "     -n:                     Show used Normals." << std::endl;
  std::cout << "     -r:                     Compute the model cloud resolution and multiply" << std::endl;
  std::cout << "                             each radius given by that value." << std::endl;
  std::cout << "     --Keypoints: keypoints downsample algorithm used (default UniformSampling)." << std::endl;
  std::cout << "                  ISS (Intrinsic Shape Signatures)" << std::endl;
  std::cout << "     --Features:  descritor features algorithm used (default SHOT)." << std::endl;
  std::cout << "     --algorithm (Hough|GC): Clustering algorithm used (default Hough)." << std::endl;
  std::cout << "     --model_ss val:         Model uniform sampling radius (default 0.01)" << std::endl;
  std::cout << "     --scene_ss val:         Scene uniform sampling radius (default 0.03)" << std::endl;
  std::cout << "     --rf_rad val:           Reference frame radius (default 0.015)" << std::endl;
  std::cout << "     --descr_rad val:        Descriptor radius (default 0.02)" << std::endl;
  std::cout << "     --cg_size val:          Cluster size (default 0.01)" << std::endl;
  std::cout << "     --cg_thresh val:        Clustering threshold (default 5)" << std::endl;
  std::cout << std::endl;
}

// One literal, joined from adjacent strings, so every line needs its own "\n". Limits and file
// numbers in it are copies of those the parser enforces, such as 1 to 4 for --level-ratio or
// 1000000 for --seed, and must be changed along with the checks. Nothing is flushed here;
// exitAfterPrinting does that and notices a failed write.
void showMoreHelp() {
  std::cout <<
      "Every option, as this version reads it (lengths are in the unit of the\n"
      "clouds' coordinates: metres, millimetres, ...):\n"
      "\n"
      "  scene.pcd              the scene: the one argument ending in .pcd\n"
      "  --md VALUE             model views ../models/0.pcd to ../models/40.pcd, relative\n"
      "                         to the working directory, whatever VALUE is\n"
      "  --models PATH          model views from a folder (its *.pcd files in natural\n"
      "                         order: 2 before 10) or from a text file that lists one\n"
      "                         view per line (relative to the list's folder); not with --md\n"
      "  --models NAME=PATH     with --robust, give --models once per object: each is named\n"
      "                         NAME (or after its folder or list); a folder of folders of\n"
      "                         views is one object per folder; PATH may also be a file\n"
      "                         --save-prepared wrote\n"
      "  --scenes PATH          with --robust, in place of the scene file: every scene of a\n"
      "                         folder or list, the objects prepared once; --json then\n"
      "                         names a folder that gets SCENE.json for each\n"
      "  --save-prepared FILE   with --robust: write the prepared objects to FILE (a scene\n"
      "                         is then optional)\n"
      "  --depth IMAGE          with --robust, in place of the scene file: a depth camera's\n"
      "                         image, a 16-bit greyscale PNG (0: no measurement) or a\n"
      "                         32-bit float TIFF (0, below 0, NaN: none), back-projected\n"
      "                         through --intrinsics into the scene, camera at the origin;\n"
      "                         in --scenes lists, entries ending in .png, .tif or .tiff\n"
      "                         are depth images read the same way\n"
      "  --intrinsics FX,FY,CX,CY\n"
      "                         the depth camera's focal lengths and principal point, in\n"
      "                         pixels: pixel (u, v) of depth z is the point\n"
      "                         ((u - CX) z / FX, (v - CY) z / FY, z)\n"
      "  --depth-scale S        z = S times the image's value, for PNG and TIFF alike\n"
      "                         (default 0.001: millimetres to metres)\n"
      "  --algorithm Hough|GC   grouping of the matches into instances (default Hough)\n"
      "  --keypoint UniformSample|ISS|Harris3D\n"
      "                         keypoints (default UniformSample); ISS and Harris3D take\n"
      "                         their radii from each cloud's resolution\n"
      "  --model_ss R           uniform-sampling radius in the model views (default 0.005)\n"
      "  --scene_ss R           uniform-sampling radius in the scene (default 0.005)\n"
      "  --descr_rad R          FPFH descriptor radius (default 0.04)\n"
      "  --rf_rad R             reference-frame radius, Hough only (default 0.015)\n"
      "  --cg_size S            Hough: size of a vote bin; GC: how far two matches may\n"
      "                         disagree on a distance and still agree (default 0.08)\n"
      "  --cg_thresh T          Hough: votes a bin needs to be an instance; GC: matches a\n"
      "                         cluster needs, truncated to a whole number (default 40)\n"
      "  -r                     the five lengths above are factors of each model view's\n"
      "                         measured resolution (point spacing) instead of lengths\n"
      "  --auto                 derive the lengths and the threshold from each model\n"
      "                         view's resolution and size; any of the six options given\n"
      "                         keeps its value (under -r, as a factor of the resolution)\n"
      "  --verify               refine every instance against the scene, drop the ones the\n"
      "                         scene does not support, merge repeats into objects and\n"
      "                         list them after the last view\n"
      "  --robust               --auto --verify: the recommended mode\n"
      "  --min-score S          with --verify: report only objects scoring at least S, in\n"
      "                         [0, 1]; a score is the share of objects scoring so on the\n"
      "                         benchmark whose pose was right (default 0.7)\n"
      "  --min-views N          with --verify: report only objects the own matches of at\n"
      "                         least N views found (default 1)\n"
      "  --seed N               with --auto: RANSAC's seed, a whole number from 0 to\n"
      "                         1000000; one seed gives one result (default 42)\n"
      "  --search-views N       with --auto: how many of an object's views search for\n"
      "                         poses; the others check the poses found; 0: every view\n"
      "                         searches (default 16)\n"
      "  --voted-poses N        with --robust: how many of the poses that point-pair\n"
      "                         voting over an object's whole surface finds are checked\n"
      "                         beside the views' own; 0: no voting (default 8)\n"
      "  --level-ratio R        with --robust and several objects: objects whose own\n"
      "                         voxels lie within the factor R of each other share one,\n"
      "                         so each scene is prepared once for them; 1 to 4\n"
      "                         (default 1: every object its own)\n"
      "  --workspace XMIN,YMIN,ZMIN,XMAX,YMAX,ZMAX\n"
      "                         with --robust: look for objects only among the scene\n"
      "                         points inside this box (faces included), in the scene\n"
      "                         file's frame and unit (a depth image's: the camera's,\n"
      "                         as --depth-scale makes it); the poses stay in that frame\n"
      "  --quiet                with --robust: print only the object lines (and under\n"
      "                         --scenes each scene's name); warnings and refusals still\n"
      "                         go to standard error\n"
      "  --json FILE            also write the results as one JSON document (written whole\n"
      "                         or not at all)\n"
      "  --snapshot FILE.png    render the result into a 1024x768 PNG instead of a window\n"
      "                         (needs an X display; a virtual one will do)\n"
      "  -k, -c, -n             the window also shows keypoints, correspondences, normals\n"
      "  -h                     the usage text above;  --help this list;  --version\n"
      "\n"
      "Exit status: 0 after a run or help, 255 after a refused command line or an\n"
      "unreadable file (the reason on standard error).\n";
}

void parseCommandLine(int argc, char** argv) {
  // Help and version are looked for before anything is checked, so they work on a command line
  // that would otherwise be refused.
  if (pcl::console::find_switch(argc, argv, "-h")) {
    showHelp(argv[0]);
    exitAfterPrinting();
  }
  if (pcl::console::find_switch(argc, argv, "--help")) {
    showHelp(argv[0]);
    showMoreHelp();
    exitAfterPrinting();
  }
  if (pcl::console::find_switch(argc, argv, "--version")) {
    std::cout << "viewmatch " << kViewmatchVersion << std::endl;
    exitAfterPrinting();
  }
  checkUnknownOptions(argc, argv);

  // Only positions are kept, so the refusals below can quote the words as typed.
  const std::vector<int> pcd_arguments = sceneArguments(argc, argv);
  // --scenes stands for the scene file; --save-prepared alone needs none.
  const bool scenes_given = optionValue(argc, argv, "--scenes", scenes_path_);
  // Saving does not exclude a scene: with both given, the run has a scene file and a file to
  // write.
  const bool save_given = optionValue(argc, argv, "--save-prepared", save_prepared_filename_);
  const bool depth_given = optionValue(argc, argv, "--depth", depth_filename_);
  if (pcd_arguments.empty() && !scenes_given && !save_given && !depth_given)
    refuse("Filenames missing.", argv[0], "no scene", "name one .pcd file, the scene");
  if (pcd_arguments.size() > 1)
    refuse("Filenames missing.", argv[0], quotedList(argv, pcd_arguments),
           "name exactly one .pcd file, the scene (the model views come from --models or --md)");
  if (scenes_given && !pcd_arguments.empty())
    refuseOption("--scenes " + scenes_path_,
                 std::string("takes the place of the scene file ") + argv[pcd_arguments[0]] + ": give one or the other");
  // Left alone when no .pcd argument was given; parseDepthOptions depends on it being empty then,
  // and refuses --depth otherwise.
  if (!pcd_arguments.empty()) scene_filename_ = argv[pcd_arguments[0]];

  // The switches can only turn a setting on; without them the default stands.
  if (pcl::console::find_switch(argc, argv, "-k")) show_keypoints_ = true;
  if (pcl::console::find_switch(argc, argv, "-c")) show_correspondences_ = true;
  if (pcl::console::find_switch(argc, argv, "-r")) use_cloud_resolution_ = true;
  if (pcl::console::find_switch(argc, argv, "-n")) show_normals_ = true;

  std::string used_algorithm;
  // The library returns -1 only when the option is absent. An --algorithm at the very end counts
  // as given but leaves the string empty, which matches neither name and is refused.
  if (pcl::console::parse_argument(argc, argv, "--algorithm", used_algorithm) != -1) {
    if (used_algorithm == "Hough") {
      use_hough_ = true;
    } else if (used_algorithm == "GC") {
      use_hough_ = false;
    } else {
      refuse("Wrong algorithm name.", argv[0], "--algorithm " + used_algorithm, "takes Hough or GC");
    }
  }

  std::string used_keypoint;
  if (pcl::console::parse_argument(argc, argv, "--keypoint", used_keypoint) != -1) {
    if (used_keypoint == "UniformSample") {
      // the default
    } else if (used_keypoint == "ISS") {
      // Uniform sampling is on unless another method is chosen, so it must be switched off here,
      // or two keypoint methods would be selected at once.
      use_uniformsampling = false;
      use_iss = true;
    } else if (used_keypoint == "Harris3D") {
      use_uniformsampling = false;
      use_harris3d = true;
    } else {
      refuse("Wrong Keypoint name.", argv[0], "--keypoint " + used_keypoint, "takes UniformSample, ISS or Harris3D");
    }
  }

  // Every --models, in order: each names one object (or a folder of them).
  std::vector<std::string> models_given;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--models") != 0) continue;
    std::string value;
    // The helper searches from index 1 for the first match, so the array is shifted to put this
    // very --models there. With argc 6 and i 3 it sees four words starting at argv[2], finds the
    // option at 1 and returns argv[4] as the value. Passing the full array would return the first
    // --models each time.
    optionValue(argc - i + 1, argv + i - 1, "--models", value);
    models_given.push_back(value);
    // Steps over the value, so that a value spelled "--models" is not read as another option.
    ++i;
  }
  const bool has_models = !models_given.empty();
  // --robust is shorthand for --auto with --verify. Checks further down mostly test the two modes
  // together, so giving both separately unlocks the same options.
  const bool robust = pcl::console::find_switch(argc, argv, "--robust");
  auto_radii_ = robust || pcl::console::find_switch(argc, argv, "--auto");
  verify_ = robust || pcl::console::find_switch(argc, argv, "--verify");
  // --quiet is the recommended mode's; elsewhere it is said to change nothing.
  quiet_ = auto_radii_ && verify_ && pcl::console::find_switch(argc, argv, "--quiet");
  {
    // quiet_ must be settled before this line, which passes it to the timer. The surrounding
    // braces end the timer's life before the --models values are read; a refusal inside them exits
    // without running its destructor.
    const ScopedTimingLine timing("Time loading Files:  ", !quiet_);
    const int md = pcl::console::find_argument(argc, argv, "--md");
    // The library's helper takes a last --md with nothing after it as given:
    // a typo would then pick the fixed list silently.
    if (md >= 0 && md + 1 >= argc)
      refuseOption("--md", "needs a value (any value selects ../models/0.pcd to ../models/40.pcd)");
    if (pcl::console::parse_argument(argc, argv, "--md", model_directory_) != -1) {
      std::cout << "model_directory_=" << model_directory_ << std::endl;
      // The file names depend only on the count, not on the value given to --md.
      for (int i = 0; i < kModelViewCount; ++i)
        model_filenames_.push_back("../models/" + std::to_string(i) + ".pcd");
    }
  }
  if (has_models) {
    // At this point only --md can have filled the list, so a non-empty one means that both options
    // were given.
    if (!model_filenames_.empty()) refuseOption("--models", "cannot be combined with --md");
    for (const std::string& given : models_given) addModelSets(given);
    // front() needs at least one set. addModelSets pushes one or ends the run, provided
    // listObjectFolders reports success only with at least one folder.
    models_path_ = model_sets_.front().path;
  }

  // The flags in given_options_ record which values the user chose, so that --auto can derive the
  // others and leave these as given.
  parseNumber(argc, argv, "--model_ss", Range::PositiveLength, model_ss_, given_options_.model_ss);
  parseNumber(argc, argv, "--scene_ss", Range::PositiveLength, scene_ss_, given_options_.scene_ss);
  parseNumber(argc, argv, "--rf_rad", Range::PositiveLength, rf_rad_, given_options_.rf_rad);
  parseNumber(argc, argv, "--descr_rad", Range::PositiveLength, descr_rad_, given_options_.descr_rad);
  parseNumber(argc, argv, "--cg_size", Range::PositiveLength, cg_size_, given_options_.cg_size);
  bool given = false;
  parseNumber(argc, argv, "--min-score", Range::NonNegative, min_score_, given);
  // parseNumber has already refused negatives, so only the upper end of [0, 1] is left to check.
  if (given && min_score_ > 1.0f) refuse("Invalid value for --min-score: above 1.", argv[0], "--min-score", "above 1");
  // Counts: whole numbers from `low` to a million.
  const auto parseWholeNumber = [&](const char* option, float& value, int low) {
    bool found = false;
    parseNumber(argc, argv, option, Range::NonNegative, value, found);
    // Checked only when the option was given. 2.5 fails because its floor is 2, and 0 fails for
    // --min-views, whose lowest value is 1. A float holds every whole number up to 16777216
    // exactly, so counts to a million lose nothing.
    if (found && (value < static_cast<float>(low) || value > 1e6f || value != std::floor(value))) {
      const std::string range = "not a whole number from " + std::to_string(low) + " to 1000000";
      refuse("Invalid value for " + std::string(option) + ": " + range + ".", argv[0], option, range);
    }
  };
  parseWholeNumber("--min-views", min_views_, 1);
  parseWholeNumber("--seed", seed_, 0);
  parseWholeNumber("--search-views", search_views_, 0);
  parseWholeNumber("--voted-poses", voted_poses_, 0);
  // Reset because parseNumber never lowers the flag: a --min-score given earlier would otherwise
  // make the range test below run on a --level-ratio that was not given.
  given = false;
  parseNumber(argc, argv, "--level-ratio", Range::NonNegative, level_ratio_, given);
  if (given && !(level_ratio_ >= 1.0f && level_ratio_ <= 4.0f))
    refuse("Invalid value for --level-ratio: not a number from 1 to 4.", argv[0], "--level-ratio", "not a number from 1 to 4");

  // Options of the recommended mode's steps, given without the step: the run
  // goes on, but the user learns that they changed nothing.
  const struct {
    const char* option;
    bool applies;
    const char* needs;
  } mode_options[] = {{"--min-score", verify_, "--verify"},
                      {"--min-views", verify_, "--verify"},
                      {"--seed", auto_radii_, "--auto"},
                      {"--search-views", auto_radii_, "--auto"},
                      {"--voted-poses", auto_radii_ && verify_, "--auto --verify"},
                      {"--level-ratio", auto_radii_ && verify_, "--auto --verify"},
                      {"--quiet", auto_radii_ && verify_, "--auto --verify"}};
  for (const auto& m : mode_options)
    if (!m.applies && pcl::console::find_argument(argc, argv, m.option) >= 0)
      std::cerr << "viewmatch: " << m.option << ": ignored without " << m.needs << " (or --robust)" << std::endl;
  // Read apart from the lengths because its range depends on auto_radii_: 3000000000 is refused
  // with --auto but accepted without it.
  parseNumber(argc, argv, "--cg_thresh", auto_radii_ ? Range::Count : Range::NonNegative, cg_thresh_,
              given_options_.cg_thresh);
  // Several objects, prepared objects and several scenes are the recommended
  // mode's: the others look for views one by one.
  const bool prepared = std::any_of(model_sets_.begin(), model_sets_.end(), [](const ModelSet& m) { return m.prepared; });
  if (!robust && !(auto_radii_ && verify_)) {
    // Once this has passed there is at most one set, so the next line can name model_sets_.front()
    // as the prepared one.
    if (model_sets_.size() > 1) refuseOption("--models", "several objects need --robust");
    if (prepared) refuseOption("--models " + model_sets_.front().path, "prepared objects need --robust");
    if (scenes_given) refuseOption("--scenes", "needs --robust");
    if (save_given) refuseOption("--save-prepared", "needs --robust");
  }
  if (save_given && prepared) refuseOption("--save-prepared", "the objects are already prepared: --models names a prepared file");
  // Scenes are listed by the same function as model views, so a folder or a text list works for
  // both. This has to happen before parseDepthOptions, which searches the resulting list for depth
  // images.
  if (scenes_given) {
    std::string why;
    std::vector<std::string> skipped;
    if (!listModelViews(scenes_path_, scene_filenames_, &why, &skipped)) refuseOption("--scenes " + scenes_path_, why);
    for (const std::string& entry : skipped)
      std::cerr << "viewmatch: --scenes " << scenes_path_ << ": skipped " << entry << std::endl;
  }
  // Both calls need the final modes, and the first also needs the scene file and scene list stored
  // above.
  parseDepthOptions(argc, argv, depth_given, scenes_given, auto_radii_ && verify_);
  parseWorkspace(argc, argv, auto_radii_ && verify_);
  // Without a view these modes have nothing to look for: an empty report with
  // status 0 would read as "no object here".
  if ((auto_radii_ || verify_) && model_filenames_.empty() && !prepared)
    refuseOption(robust ? "--robust" : auto_radii_ ? "--auto" : "--verify", "needs model views: give --models or --md");

  // The results are not needed: when an option is absent its file name keeps its default, and an
  // empty one is refused inside optionValue.
  optionValue(argc, argv, "--snapshot", snapshot_filename_);
  optionValue(argc, argv, "--json", json_filename_);
  // Not in the usage text: recompute the scene's results for every view, to
  // compare with and to measure against.
  if (pcl::console::find_switch(argc, argv, "--no-scene-cache")) reuse_scene_results_ = false;
}
