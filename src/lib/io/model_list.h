#pragma once
// The model views named by --models: a folder of PCD files or a list file.

#include <string>
#include <vector>

// True when `a` comes before `b` in natural order: runs of digits compare as
// numbers ("2.pcd" before "10.pcd"), everything else byte by byte.
bool naturalLess(const std::string& a, const std::string& b);

// The views of `path`: one .pcd file itself, a folder's *.pcd files (any letter case; regular files,
// not hidden) in natural order, or the paths a text file lists one per line
// (relative ones taken from the list's folder; empty lines and lines starting
// with # skipped). `skipped` (may be null) gets one "name: why" for each entry
// of a folder that looks like a view and is not one (a folder, a dangling
// link, a FIFO, ...). Fails, saying why, on a path that does not exist, is
// neither a folder nor a regular file (a FIFO nobody writes would block), a
// folder without any PCD file, or a list that names none.
bool listModelViews(const std::string& path, std::vector<std::string>& views, std::string* why,
                    std::vector<std::string>* skipped = nullptr);

// The views a list file's `content` names, relative ones prefixed by `base`
// (the list's folder with its slash, or empty). A byte-order mark at the start
// is ignored (editors save one); content holding a NUL or another control
// byte (but line ends and tabs) is refused as binary.
bool parseModelList(const std::string& content, const std::string& base, std::vector<std::string>& views,
                    std::string* why);

// The subfolders of `folder` that hold PCD views (not hidden, natural order),
// each one object's views. False when there is none. Otherwise `skipped` (may
// be null) gets one "name: why" for each subfolder without a view and each
// link that leads to no folder.
bool listObjectFolders(const std::string& folder, std::vector<std::string>& objects,
                       std::vector<std::string>* skipped = nullptr);

// The name the results give the object that the views of `path` show: a
// folder's own name ("views/bunny/" is "bunny"; "." and ".." are named as the
// folders they stand for), or a list file's name without its extension
// ("parts/bracket.txt" is "bracket").
std::string modelSetName(const std::string& path);
