#pragma once
// Writing files so that a reader never sees one half written: the content goes
// to a temporary file in the same directory, which is renamed into place once
// complete. A failed or interrupted write leaves the earlier file as it was.

#include <functional>
#include <string>

// Lets `write` fill a new temporary file (its path is given), then gives it the
// permissions of a newly created file (0666 less the umask, whatever the
// writer set) and renames it to `path`. False, with the reason in `why` (may be
// null; one line, naming `path`), when `path` is a directory, the temporary
// file cannot be created, `write` returns false or throws, or the rename fails;
// the temporary file is then removed.
bool writeFileAtomically(const std::string& path, const std::function<bool(const std::string& tmp_path)>& write,
                         std::string* why);

// Two files that belong together: both are written to temporary files first
// and renamed into place only when both are complete, the second last; when
// either write fails neither file is replaced.
bool writeFilePairAtomically(const std::string& first_path,
                             const std::function<bool(const std::string& tmp_path)>& write_first,
                             const std::string& second_path,
                             const std::function<bool(const std::string& tmp_path)>& write_second,
                             std::string* why);

// Whether `path` can be written: its folder exists and is writable and the path
// is not a folder. Says why not, for checks made before any work.
bool canWriteFile(const std::string& path, std::string* why);

// writeFileAtomically with `content` as the whole new content.
bool writeWholeFile(const std::string& path, const std::string& content, std::string* why);
