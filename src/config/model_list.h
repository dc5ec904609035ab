#pragma once
// The model views named by --models: a folder of PCD files or a list file.

#include <string>
#include <vector>

// True when `a` comes before `b` in natural order: runs of digits compare as
// numbers ("2.pcd" before "10.pcd"), everything else byte by byte.
bool naturalLess(const std::string& a, const std::string& b);

// The views of `path`: a folder's *.pcd files (regular files, not hidden) in
// natural order, or the paths a text file lists one per line (relative ones
// taken from the list's folder; empty lines and lines starting with # skipped).
// Fails, saying why, on a path that does not exist, a folder without any PCD
// file, or a list that names none.
bool listModelViews(const std::string& path, std::vector<std::string>& views, std::string* why);

// The name the results give the object that the views of `path` show: a
// folder's own name ("views/bunny/" is "bunny"; "." and ".." are named as the
// folders they stand for), or a list file's name without its extension
// ("parts/bracket.txt" is "bracket").
std::string modelSetName(const std::string& path);
