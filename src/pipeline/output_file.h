#pragma once
// Files the tool writes: checked before any work, written whole or not at all.

#include <functional>
#include <string>

// Whether `path` can be written: its folder exists and is writable and the path
// is not a folder. Says why not.
bool canWriteFile(const std::string& path, std::string* why);

// Has `write` fill a new temporary file beside `path` (given its name), then
// renames it into place: `path` holds either its old content or all of the new,
// whenever the process stops. `write` returns false, saying why, when it could
// not write; the temporary file is then removed.
bool replaceFile(const std::string& path, const std::function<bool(const std::string& temporary, std::string* why)>& write,
                 std::string* why);

// replaceFile with `content` as the new content.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string* why);
