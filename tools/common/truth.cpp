/*
 * Saves a Truth as JSON and loads it again. writeTruth builds the whole document in memory and
 * then lays out the text itself, and readTruth accepts only a file with the same format string.
 * Both report failure through a false return and an optional message.
 */
#include "common/truth.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool writeTruth(const std::string& path, const Truth& truth, std::string* why) {
  // The ordered type keeps members in the order they are added; the plain one would sort them by
  // name.
  nlohmann::ordered_json j;
  j["format"] = "viewmatch-truth 1";
  j["scene"] = truth.scene;
  j["seed"] = truth.seed;
  j["points"] = truth.points;
  j["instances"] = nlohmann::ordered_json::array();
  for (const auto& inst : truth.instances) {
    nlohmann::ordered_json e;
    e["name"] = inst.name;
    e["mesh"] = inst.mesh;
    e["role"] = inst.role;
    e["diameter"] = inst.diameter;
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (int r = 0; r < 4; ++r) {
      rows.push_back({inst.pose(r, 0), inst.pose(r, 1), inst.pose(r, 2), inst.pose(r, 3)});
    }
    e["pose"] = rows;
    e["points"] = inst.points;
    e["visible_fraction"] = inst.visible_fraction;
    j["instances"].push_back(e);
  }
  std::ofstream out(path);
  if (!out) return fail(why, "cannot create " + path);
  // One instance per line and one pose row per line keep the file readable.
  out << "{\n";
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Every member but the instances ends in a comma, which is valid because the instances are
    // written last.
    if (it.key() != "instances") out << "  " << nlohmann::ordered_json(it.key()).dump() << ": " << it.value().dump() << ",\n";
  }
  out << "  \"instances\": [";
  const auto& list = j["instances"];
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The separator goes before each entry, so the last has no trailing comma and an empty list is
    // still valid JSON.
    out << (i ? ",\n" : "\n") << "    {";
    bool first = true;
    for (auto it = list[i].begin(); it != list[i].end(); ++it) {
      out << (first ? "" : ", ") << nlohmann::ordered_json(it.key()).dump() << ": ";
      first = false;
      if (it.key() == "pose") {
        out << "[";
        for (std::size_t r = 0; r < 4; ++r) out << (r ? ",\n              " : "") << it.value()[r].dump();
        out << "]";
      } else {
        out << it.value().dump();
      }
    }
    out << "}";
  }
  out << "\n  ]\n}\n";
  if (!out) return fail(why, "cannot write " + path);
  return true;
}

bool readTruth(const std::string& path, Truth& truth, std::string* why) {
  struct stat info {};
  // Turns down directories and pipes before opening them. A path that stat cannot find goes on to
  // the open below, which reports it.
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return fail(why, path + " is not a regular file");
  std::ifstream in(path);
  if (!in) return fail(why, "cannot open " + path);
  // Starts from defaults, so nothing of the caller's earlier contents survives. A failure further
  // down can leave `truth` partly filled.
  truth = Truth{};
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    // value() falls back to its default when the key is absent but throws when the type is wrong;
    // at() throws in both cases. The optional members use the first, the required ones the second,
    // and the catch below turns either exception into a message.
    if (j.value("format", std::string()) != "viewmatch-truth 1") {
      return fail(why, path + " is not a truth file (no \"format\": \"viewmatch-truth 1\")");
    }
    truth.scene = j.value("scene", std::string());
    truth.seed = j.value("seed", std::uint64_t{0});
    truth.points = j.value("points", std::uint64_t{0});
    for (const auto& e : j.at("instances")) {
      TruthInstance inst;
      inst.name = e.at("name").get<std::string>();
      inst.mesh = e.value("mesh", std::string());
      inst.role = e.value("role", std::string("target"));
      inst.diameter = e.at("diameter").get<double>();
      const auto& rows = e.at("pose");
      // The sizes are checked before indexing, because operator[] on a constant JSON array does
      // not check its range.
      if (rows.size() != 4) return fail(why, path + ": a pose must have 4 rows");
      for (int r = 0; r < 4; ++r) {
        if (rows[static_cast<std::size_t>(r)].size() != 4) return fail(why, path + ": a pose row must have 4 numbers");
        for (int c = 0; c < 4; ++c) inst.pose(r, c) = rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)].get<double>();
      }
      inst.points = e.value("points", std::uint64_t{0});
      inst.visible_fraction = e.value("visible_fraction", 1.0);
      // Written as a negation so that NaN would be refused as well. The scoring tool's translation
      // threshold is a fraction of this length.
      if (!(inst.diameter > 0)) return fail(why, path + ": instance '" + inst.name + "' has no positive diameter");
      truth.instances.push_back(inst);
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(why, path + " is not a valid truth file: " + e.what());
  }
  return true;
}
