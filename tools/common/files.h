#pragma once

#include <string>

// Creates `path` and any missing parent directories. False when a part of it
// exists but is not a directory, or cannot be created.
bool makeDirectories(const std::string& path);

// Whether `path` names an existing directory (following links).
bool isDirectory(const std::string& path);
