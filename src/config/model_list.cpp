/*
 * Resolves one path into the ordered paths of the model views, and separately into a name for the
 * object they show. listModelViews empties the output and lets the file system decide between the
 * two readers: a folder is filtered and sorted with naturalLess, while a list keeps the order of
 * its lines. Failures pass through fail, which stores the reason and yields false.
 */
#include "config/model_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// std::isdigit is undefined for negative values, which bytes above 127 become where char is
// signed, hence the cast.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The size test must come first, because the unsigned subtraction would wrap for a text shorter
// than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns false so that a caller can report and leave in one statement; a null `why` drops the
// reason.
bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

bool listFolder(const std::string& folder, std::vector<std::string>& views, std::string* why) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(why, std::string("cannot read the folder: ") + std::strerror(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || !endsWith(name, ".pcd")) continue;
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts as a view, while a dangling
    // link is skipped.
    if (::stat((folder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) names.push_back(name);
  }
  ::closedir(dir);
  if (names.empty()) return fail(why, "the folder holds no .pcd file");
  // readdir promises no order, so sorting is what makes the view order repeatable.
  std::sort(names.begin(), names.end(), naturalLess);
  for (const std::string& name : names) views.push_back(folder + "/" + name);
  return true;
}

bool readList(const std::string& list, std::vector<std::string>& views, std::string* why) {
  std::ifstream in(list);
  if (!in) return fail(why, "cannot read the list");
  const std::size_t slash = list.rfind('/');
  // The slash is kept for joining: "sets/a.txt" gives "sets/", and a bare "a.txt" gives an empty
  // base, which leaves entries relative to the working directory.
  const std::string base = slash == std::string::npos ? std::string() : list.substr(0, slash + 1);
  std::string line;
  while (std::getline(in, line)) {
    // Trimming \r as well keeps Windows line endings out of the paths; blanks inside an entry
    // survive.
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t last = line.find_last_not_of(" \t\r");
    const std::string entry = line.substr(first, last - first + 1);
    views.push_back(entry[0] == '/' ? entry : base + entry);
  }
  // getline stops the loop both at the end of the file and on a read error; only the latter sets
  // bad. Entries read before the error remain in `views`.
  if (in.bad()) return fail(why, "cannot read the list");
  if (views.empty()) return fail(why, "the list names no model view");
  return true;
}

}  // namespace

bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t i_end = i, j_end = j;
      while (i_end < a.size() && isDigit(a[i_end])) ++i_end;
      while (j_end < b.size() && isDigit(b[j_end])) ++j_end;
      // Compare the runs as numbers: without leading zeros, the longer is larger.
      std::size_t i_lead = i, j_lead = j;
      while (i_lead + 1 < i_end && a[i_lead] == '0') ++i_lead;
      while (j_lead + 1 < j_end && b[j_lead] == '0') ++j_lead;
      // The digits stay text, so a run of any length compares without integer overflow. The last
      // digit is always kept: "007" becomes "7" and "000" becomes "0".
      const std::string x = a.substr(i_lead, i_end - i_lead), y = b.substr(j_lead, j_end - j_lead);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      // Equal numbers: fewer leading zeros first, so the order stays strict.
      if (i_end - i != j_end - j) return i_end - i < j_end - j;
      i = i_end;
      j = j_end;
    } else {
      // Comparing as unsigned gives the same order whether or not the platform's char is signed.
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  // At least one name is used up here, and the one with less left comes first: "view" before
  // "view2". Equal names give false, as std::sort requires.
  return a.size() - i < b.size() - j;
}

bool listModelViews(const std::string& path, std::vector<std::string>& views, std::string* why) {
  views.clear();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(why, std::string("cannot open it: ") + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return listFolder(path, views, why);
  return readList(path, views, why);
}

std::string modelSetName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  struct stat info {};
  const bool folder = ::stat(trimmed.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is the name.
  std::string name = trimmed.substr(trimmed.rfind('/') + 1);
  if (folder && (name == "." || name == ".." || name.empty())) {
    // A relative name says nothing: the folder's real one does.
    char* real = ::realpath(trimmed.c_str(), nullptr);
    // realpath allocated this buffer because it was passed null, so it must be freed here; on
    // failure the name stays as it was.
    if (real != nullptr) {
      const std::string resolved = real;
      std::free(real);
      name = resolved.substr(resolved.rfind('/') + 1);
    }
  }
  if (!folder) {
    const std::size_t dot = name.rfind('.');
    // A leading dot is not taken for an extension, so ".views" stays whole; "a.b.txt" loses only
    // ".txt".
    if (dot != std::string::npos && dot > 0) name.erase(dot);
  }
  // The root folder "/" has no last component even when resolved, so it is named by its path.
  return name.empty() ? trimmed : name;
}
