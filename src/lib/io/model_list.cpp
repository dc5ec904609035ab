/*
 * Turns a path given by the user into an ordered list of model view files, and finds the object
 * folders below a directory. The path may be a folder, a single .pcd file or a text list;
 * listModelViews looks at its type and hands it to the matching reader. Folder entries are sorted
 * by naturalLess, while a text list keeps the order of its lines. Paths named in a list are not
 * checked for existence here, so a missing one shows only when it is loaded. Failures are returned
 * as false, with a reason where the caller can take one.
 */
#include "io/model_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "io/atomic_file.h"

namespace {

// The cast matters: std::isdigit is undefined for negative values, which a plain char can hold for
// bytes above 0x7f.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Compares the last four characters without regard to case, so VIEW.PCD counts as well.
bool hasPcdExtension(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".pcd";
}

// Appends the folder's .pcd files to `views` without clearing it, so a caller that wants only this
// folder's must pass an empty vector. Entries that have the extension but are no regular file go
// to `skipped` when it is given, and do not make the call fail.
bool listFolder(const std::string& folder, std::vector<std::string>& views, std::string* why,
                std::vector<std::string>* skipped) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(why, std::string("cannot read the folder: ") + std::strerror(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || !hasPcdExtension(name)) continue;
    struct stat info {};
    const std::string path = folder + "/" + name;
    // stat follows links, so a link to a regular file is taken as a view under the link's own
    // name.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      names.push_back(name);
      continue;
    }
    if (!skipped) continue;
    const int error = errno;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && (error == ENOENT || error == ELOOP))
      skipped->push_back(name + (error == ENOENT ? ": a link to nothing" : ": a link loop"));
    else if (::stat(path.c_str(), &info) == 0)
      skipped->push_back(name + ": " + fileKind(info.st_mode) + ", not a regular file");
    else
      skipped->push_back(name + ": " + std::strerror(error));
  }
  ::closedir(dir);
  if (names.empty()) return fail(why, "the folder holds no .pcd file");
  // readdir returns entries in no defined order; sorting makes the list the same on every run.
  // Bare names are sorted, and the folder is put in front afterwards.
  std::sort(names.begin(), names.end(), naturalLess);
  if (skipped) std::sort(skipped->begin(), skipped->end(), naturalLess);
  for (const std::string& name : names) views.push_back(folder + "/" + name);
  return true;
}

bool readList(const std::string& list, std::vector<std::string>& views, std::string* why) {
  std::ifstream in(list, std::ios::binary);
  if (!in) return fail(why, "cannot read the list");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(why, "cannot read the list");
  const std::size_t slash = list.rfind('/');
  const std::string base = slash == std::string::npos ? std::string() : list.substr(0, slash + 1);
  return parseModelList(content, base, views, why);
}

}  // namespace

// Orders names with digit runs compared by value: view2 comes before view10, since the run "2" is
// shorter than "10". It is used as a comparator for std::sort, so it must remain a strict order
// and return false for equal names.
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
      // At least one digit is left, so "007" becomes "7" and "000" becomes "0". Runs are kept as
      // text, so no number is too long; at equal length, text order is number order.
      const std::string x = a.substr(i_lead, i_end - i_lead), y = b.substr(j_lead, j_end - j_lead);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      // Equal numbers: fewer leading zeros first, so the order stays strict.
      if (i_end - i != j_end - j) return i_end - i < j_end - j;
      i = i_end;
      j = j_end;
    } else {
      // Compared as unsigned, so bytes above 0x7f sort after ASCII whether or not char is signed.
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  // One name has run out, and the one with less left comes first: "view" before "view1". Equal
  // names leave 0 and 0, hence false.
  return a.size() - i < b.size() - j;
}

// Splits a list into paths, one per line; blank lines and lines starting with # are passed over.
// `base` must be empty or end in a slash, because it is joined to relative entries as it stands.
bool parseModelList(const std::string& content, const std::string& base, std::vector<std::string>& views,
                    std::string* why) {
  views.clear();
  // Control bytes other than line ends and tabs: a binary file (a damaged
  // prepared file, a view) read as a list would print its bytes as paths.
  for (std::size_t i = 0; i < content.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(content[i]);
    if (byte == 0 || (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte == 0x7f) {
      const std::size_t line = 1 + static_cast<std::size_t>(std::count(content.begin(), content.begin() + i, '\n'));
      return fail(why, "line " + std::to_string(line) + (byte == 0 ? " holds a NUL byte" : " holds a control byte") +
                           ": not a list of paths (a binary file, a damaged prepared file?)");
    }
  }
  const std::string bom = "\xEF\xBB\xBF";
  // Skips a UTF-8 byte order mark, which would otherwise become part of the first path.
  std::size_t start = content.compare(0, bom.size(), bom) == 0 ? bom.size() : 0;
  int line_number = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // A last line without a line end still counts; `start` then moves past the end and stops the
    // loop.
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    ++line_number;
    // Stripping the carriage return lets lists with Windows line ends work. Spaces inside a path
    // are kept.
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t last = line.find_last_not_of(" \t\r");
    const std::string entry = line.substr(first, last - first + 1);
    views.push_back(entry[0] == '/' ? entry : base + entry);
  }
  if (views.empty()) return fail(why, "the list names no model view");
  return true;
}

bool listModelViews(const std::string& path, std::vector<std::string>& views, std::string* why,
                    std::vector<std::string>* skipped) {
  views.clear();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(why, std::string("cannot open it: ") + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return listFolder(path, views, why, skipped);
  if (!S_ISREG(info.st_mode))
    return fail(why, std::string("is ") + fileKind(info.st_mode) + ", neither a folder of views nor a list file");
  // The type was settled above, so a folder whose name ends in .pcd is still listed as a folder.
  if (hasPcdExtension(path)) {
    views.push_back(path);  // one view
    return true;
  }
  return readList(path, views, why);
}

// Collects the subfolders that hold at least one view, in natural order. Returns false both when
// the folder cannot be read and when no such subfolder exists.
bool listObjectFolders(const std::string& folder, std::vector<std::string>& objects,
                       std::vector<std::string>* skipped) {
  objects.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  std::vector<std::string> names, others;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat info {}, link {};
    if (name.empty() || name[0] == '.') continue;
    const std::string path = folder + "/" + name;
    const bool found = ::stat(path.c_str(), &info) == 0;
    // Saved at once, because the lstat below may overwrite errno.
    const int error = errno;
    if (found && S_ISDIR(info.st_mode)) {
      names.push_back(name);
    } else if (!found && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !hasPcdExtension(name)) {
      // A link that leads nowhere may have been meant as an object's folder.
      others.push_back(name + (error == ELOOP ? ": a link loop" : ": a link to nothing"));
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), naturalLess);
  std::vector<std::string> views;
  for (const std::string& name : names) {
    std::string why;
    // Only success or failure matters here, so it does no harm that `views` grows from one folder
    // to the next.
    if (listFolder(folder + "/" + name, views, &why, nullptr)) objects.push_back(folder + "/" + name);
    else others.push_back(name + ": " + why);
  }
  std::sort(others.begin(), others.end(), naturalLess);
  // `skipped` is replaced, not added to, and is left untouched when no object was found.
  if (skipped && !objects.empty()) *skipped = others;
  return !objects.empty();
}

// Gives a short name for a set of views: sets/mug/ and sets/mug.pcd both become mug.
std::string modelSetName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  struct stat info {};
  const bool folder = ::stat(trimmed.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole string is the name.
  std::string name = trimmed.substr(trimmed.rfind('/') + 1);
  if (folder && (name == "." || name == ".." || name.empty())) {
    // A relative name says nothing: the folder's real one does.
    char* real = ::realpath(trimmed.c_str(), nullptr);
    if (real != nullptr) {
      const std::string resolved = real;
      // realpath allocated the string, so it is freed here once copied.
      std::free(real);
      name = resolved.substr(resolved.rfind('/') + 1);
    }
  }
  // Only a name that is not a folder loses its extension: a folder mug.v2 stays whole. A leading
  // dot does not start an extension.
  if (!folder) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
  }
  // The root folder has no last component, so its path is returned instead of an empty name.
  return name.empty() ? trimmed : name;
}
