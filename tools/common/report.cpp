/*
 * Turns console text into ViewReport records and writes such records back as text. parseReport
 * walks the text line by line, using the small helpers above it to match labels and numbers, and
 * keeps its place in two local variables, the announced count and the kind of line due next.
 * formatRunReport writes one heading per view and calls formatViewReport for the complete ones.
 * The labels and number layouts written there are those the parser matches, so a change to one
 * side needs the same change on the other.
 */
#include "common/report.h"

#include <cstdio>
#include <sstream>

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Strips the carriage return too, so text with CRLF line ends matches the same labels. A blank
// line gives an empty string.
std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const auto b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Reads an unsigned or signed decimal integer that makes up all of `s`.
bool readInteger(const std::string& s, long& value) {
  if (s.empty()) return false;
  std::size_t used = 0;
  // std::stol throws both when there are no digits and when the number does not fit a long; either
  // counts as unreadable here.
  try {
    value = std::stol(s, &used);
  } catch (...) {
    return false;
  }
  // `used` is how many characters were consumed: "3 views" stops after 1 of 7 and is refused.
  return used == s.size();
}

// Reads exactly three numbers separated by `separator` (and spaces) from `s`.
bool readThree(std::string s, char separator, Eigen::Vector3d& out) {
  // The separator becomes a space so that one stream extraction serves both forms: "0.1, -0.02,
  // 0.7" is read as "0.1  -0.02  0.7".
  if (separator != ' ') {
    for (char& c : s) {
      if (c == separator) c = ' ';
    }
  }
  std::istringstream in(s);
  double a = 0, b = 0, c = 0;
  if (!(in >> a >> b >> c)) return false;
  // A fourth token of any kind makes the row malformed, and `out` is then left untouched.
  std::string rest;
  if (in >> rest) return false;
  out = Eigen::Vector3d(a, b, c);
  return true;
}

// A rotation row: optional "R = " label, then "| a b c |".
bool readRow(const std::string& line, bool labelled, Eigen::Vector3d& row) {
  const auto first = line.find('|');
  const auto last = line.rfind('|');
  // Equal positions mean a single bar, which encloses nothing.
  if (first == std::string::npos || last == first) return false;
  if (trimmed(line.substr(last + 1)) != "") return false;
  if (trimmed(line.substr(0, first)) != (labelled ? "R =" : "")) return false;
  return readThree(line.substr(first + 1, last - first - 1), ' ', row);
}

}  // namespace

// Clears `views` first and fills it as it goes, so after a failure it holds what was read up to
// the bad line.
bool parseReport(const std::string& text, std::vector<ViewReport>& views, std::string* why) {
  views.clear();
  std::istringstream in(text);
  std::string line;
  long line_no = 0;
  // Stays -1 until the view's count is read, so a view that announces 0 instances differs from one
  // that was never finished.
  long declared = -1;  // instance count of the current view, once read
  // Inside an instance block: which line comes next.
  enum class Expect { Nothing, Correspondences, Row0, Row1, Row2, Translation } expect = Expect::Nothing;
  const auto fail = [&](const std::string& what) {
    if (why) *why = (line_no < 0 ? std::string("at the end of the report") : "line " + std::to_string(line_no)) + ": " + what;
    return false;
  };
  // Checks the view being left, once a new heading or the end of the text shows that no more
  // blocks follow. A view without a count passes and keeps complete == false.
  const auto closeView = [&]() {
    if (views.empty() || declared < 0) return true;
    if (expect != Expect::Nothing) return fail("instance " + std::to_string(views.back().instances.size()) + " of view " +
                                               std::to_string(views.back().view) + " is cut short");
    if (static_cast<long>(views.back().instances.size()) != declared) {
      return fail("view " + std::to_string(views.back().view) + " announces " + std::to_string(declared) +
                  " instances but has " + std::to_string(views.back().instances.size()));
    }
    return true;
  };
  while (std::getline(in, line)) {
    ++line_no;
    const std::string t = trimmed(line);
    if (startsWith(t, "Analysing for model view ")) {
      long view = 0;
      if (!readInteger(t.substr(25), view)) return fail("unreadable view number");
      // Must run before the push, because closeView looks at views.back() and at the old
      // `declared`.
      if (!closeView()) return false;
      views.push_back(ViewReport{view, false, {}});
      declared = -1;
      expect = Expect::Nothing;
      continue;
    }
    if (startsWith(t, "Model instances found: ")) {
      long count = 0;
      if (!readInteger(t.substr(23), count) || count < 0) return fail("unreadable instance count");
      if (views.empty()) return fail("an instance count comes before any 'Analysing for model view' line");
      if (declared >= 0) return fail("a second instance count for view " + std::to_string(views.back().view));
      declared = count;
      views.back().complete = true;
      continue;
    }
    // Until the count has been read, lines that merely look like an instance block are ignored.
    if (views.empty() || declared < 0) continue;
    if (startsWith(t, "Instance ") && t.back() == ':') {
      long number = 0;
      // Drops the 9 characters of the label and the final colon: "Instance 12:" has 12 characters,
      // so substr(9, 2) gives "12".
      if (!readInteger(t.substr(9, t.size() - 10), number)) return fail("unreadable instance number");
      if (expect != Expect::Nothing) return fail("an instance block is cut short");
      // Blocks are numbered from 1 without gaps: with two stored, the next must be 3.
      if (number != static_cast<long>(views.back().instances.size()) + 1) return fail("instances out of order");
      if (number > declared) return fail("more instances than the count announces");
      views.back().instances.emplace_back();
      expect = Expect::Correspondences;
      continue;
    }
    // Between blocks other output is skipped. Inside a block only blank lines are, and a line that
    // does not fit the step due is an error.
    if (expect == Expect::Nothing || t.empty()) continue;
    ReportedInstance& inst = views.back().instances.back();
    Eigen::Vector3d row;
    switch (expect) {
      case Expect::Correspondences: {
        const std::string label = "Correspondences belonging to this instance: ";
        long count = 0;
        if (!startsWith(t, label) || !readInteger(t.substr(label.size()), count) || count < 0) {
          return fail("expected the instance's correspondence count");
        }
        inst.correspondences = static_cast<unsigned long>(count);
        expect = Expect::Row0;
        break;
      }
      case Expect::Row0:
      case Expect::Row1:
      case Expect::Row2: {
        // Only the middle row, r == 1, carries the "R =" label.
        const int r = expect == Expect::Row0 ? 0 : expect == Expect::Row1 ? 1 : 2;
        if (!readRow(line, r == 1, row)) return fail("expected row " + std::to_string(r + 1) + " of a rotation");
        inst.rotation.row(r) = row.transpose();
        expect = r == 0 ? Expect::Row1 : r == 1 ? Expect::Row2 : Expect::Translation;
        break;
      }
      case Expect::Translation: {
        // Takes off the 5 characters of "t = <" and the closing bracket. The test for '>' comes
        // first, so the text has at least 6 characters and the length cannot wrap.
        if (!startsWith(t, "t = <") || t.back() != '>' || !readThree(t.substr(5, t.size() - 6), ',', row)) {
          return fail("expected a translation 't = < x, y, z >'");
        }
        inst.translation = row;
        expect = Expect::Nothing;
        break;
      }
      case Expect::Nothing:
        break;
    }
  }
  // A negative number makes `fail` name the end of the report instead of a line.
  line_no = -1;
  return closeView();
}

std::string formatViewReport(const std::vector<ReportedInstance>& instances) {
  std::string out = "Model instances found: " + std::to_string(instances.size()) + "\n";
  char buffer[256];
  // Rounds to float and widens again for printf; this can change the last printed digit when a
  // value lies near a rounding boundary.
  const auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const auto& r = instances[i].rotation;
    const auto& t = instances[i].translation;
    out += "\n    Instance " + std::to_string(i + 1) + ":\n";
    out += "        Correspondences belonging to this instance: " + std::to_string(instances[i].correspondences) + "\n";
    out += "\n";
    std::snprintf(buffer, sizeof buffer, "            | %6.3f %6.3f %6.3f | \n", f(r(0, 0)), f(r(0, 1)), f(r(0, 2)));
    out += buffer;
    std::snprintf(buffer, sizeof buffer, "        R = | %6.3f %6.3f %6.3f | \n", f(r(1, 0)), f(r(1, 1)), f(r(1, 2)));
    out += buffer;
    std::snprintf(buffer, sizeof buffer, "            | %6.3f %6.3f %6.3f | \n", f(r(2, 0)), f(r(2, 1)), f(r(2, 2)));
    out += buffer;
    out += "\n";
    std::snprintf(buffer, sizeof buffer, "        t = < %0.3f, %0.3f, %0.3f >\n", f(t(0)), f(t(1)), f(t(2)));
    out += buffer;
  }
  return out;
}

std::string formatRunReport(const std::vector<ViewReport>& views) {
  std::string out;
  for (const auto& v : views) {
    out += "Analysing for model view " + std::to_string(v.view) + "\n";
    // An incomplete view leaves just its heading, which parseReport reads back as incomplete.
    if (v.complete) out += formatViewReport(v.instances);
  }
  return out;
}
