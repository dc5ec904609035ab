#pragma once
// Files the tool writes: checked before any work, written whole or not at all
// (see pipeline/atomic_file.h).

#include <string>

// Whether `path` can be written: its folder exists and is writable and the path
// is not a folder. Says why not.
bool canWriteFile(const std::string& path, std::string* why);

// Writes `content` to `path` through a temporary file renamed into place. Says
// why not, naming the file.
bool writeWholeFile(const std::string& path, const std::string& content, std::string* why);
