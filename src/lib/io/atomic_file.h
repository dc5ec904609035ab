#pragma once
// Writing files so that a reader never sees one half written: the content goes
// to a temporary file in the same directory, which is renamed into place once
// complete. A failed or interrupted write leaves the earlier file as it was.

#include <functional>
#include <string>

// Lets `write` fill a new temporary file (its path is given), then gives it the
// permissions of a newly created file (0666 less the umask, whatever the
// writer set) and renames it to `path`; when `path` is a symbolic link, to the
// file the link names (the link stays a link). False, with the reason in `why` (may be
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
// is nothing or a regular file. Says why not, for checks made before any work.
bool canWriteFile(const std::string& path, std::string* why);

// Whether what is at `path` (links followed) may be replaced by a written
// file: nothing, or a regular file. A device, a FIFO or a folder would be lost,
// or would never see the content, and so would this process's standard output
// or error when they are a file. Says what it is otherwise ("is a FIFO, ...").
bool mayReplace(const std::string& path, std::string* why);

// mayReplace, saying "cannot write PATH: it is a directory" (or what else it
// is): the check writeFileAtomically makes, for programs to make before work.
bool targetCanBeReplaced(const std::string& path, std::string* why);

// What kind of file a stat mode is, for messages: "a FIFO", "a folder", ...
const char* fileKind(unsigned int mode);

// Whether `a` and `b` both exist and are one file (same device and inode).
bool sameFile(const std::string& a, const std::string& b);

// Removes the temporary file of a write in progress when SIGINT or SIGTERM
// arrives, then lets the signal end the process as it would have. Programs
// call it once at start; a signal the program ignores stays ignored.
void installTemporaryFileCleanup();

// writeFileAtomically with `content` as the whole new content.
bool writeWholeFile(const std::string& path, const std::string& content, std::string* why);
