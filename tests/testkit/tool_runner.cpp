/*
 * Runs a program as a child process and captures its output, and provides the text and file
 * helpers that go with it. runProgram forks, redirects the child's streams into two pipes and
 * reads both together until they close or the deadline passes, then reaps the child and turns its
 * exit into a status. Reading both at once matters: a child blocked on one full pipe would never
 * finish the other.
 */
#include "testkit/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Does a single read, so that after poll reports the descriptor ready it does not block waiting
// for more. End of file or a real error clears `open`; an interrupted read leaves it set for
// another try.
void drain(int fd, std::string& into, bool& open) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
}

}  // namespace

ToolRun runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const std::vector<std::string>& env_overrides, int timeout_seconds) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Standard input comes from /dev/null, so a program that reads it gets end of file instead of
    // waiting on the terminal.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or flush a second time. 127 is the shell's code for a command that
    // cannot be run.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (const std::string& e : env_overrides) {
      // "NAME=value" sets a variable and a bare "NAME" removes it. Only the first '=' splits, so
      // "A=b=c" sets A to "b=c".
      const auto eq = e.find('=');
      if (eq == std::string::npos) ::unsetenv(e.c_str());
      else ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    // execv does not search PATH, and it runs after the chdir, so a relative program path is
    // resolved against `cwd`.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ToolRun run;
  // A pipe reports end of file only when every write end is closed, which is why the parent has
  // just closed its own copies.
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // poll ignores negative descriptors. Without this a closed pipe would keep reporting a hang-up
    // and the loop would spin.
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    // Waits at most a second at a time; a timeout or an interrupted call goes back to the deadline
    // check.
    if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
    // Any event counts, not just POLLIN, because a hang-up must also reach drain for the end of
    // file to be seen.
    if (fds[0].revents) drain(out_pipe[0], run.out, out_open);
    if (fds[1].revents) drain(err_pipe[0], run.err, err_open);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Death by signal follows the shell's convention of 128 plus the signal number, so a child
  // killed at the deadline by SIGKILL (9) gives 137.
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) run.status = 128 + WTERMSIG(wstatus);
  return run;
}

ToolRun runViewmatch(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env_overrides, int timeout_seconds) {
  return runProgram(VIEWMATCH_BINARY, args, cwd, env_overrides, timeout_seconds);
}

std::string maskTimings(const std::string& text) {
  // "Time <label>:  <number> ms" becomes "Time <label>:  # ms".
  std::istringstream lines(text);
  std::string masked, line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.rfind(":  ");
    const std::string unit = " ms";
    // The length test requires at least one character between the colon's spaces and the unit, and
    // keeps the subtraction below from wrapping. "Time match:  12.5 ms" has its colon at 10 and a
    // length of 20, so the number is the 4 characters from 13.
    if (line.compare(0, 5, "Time ") == 0 && colon != std::string::npos && line.size() > colon + 3 + unit.size() &&
        line.compare(line.size() - unit.size(), unit.size(), unit) == 0) {
      const std::string number = line.substr(colon + 3, line.size() - unit.size() - colon - 3);
      // Checks the characters only, so "1e-05" is masked while a word such as "nan" stays visible.
      if (number.find_first_not_of("0123456789.e+-") == std::string::npos)
        line = line.substr(0, colon + 3) + "#" + unit;
    }
    masked += line + "\n";
  }
  // The loop ends every line with a newline, so one is taken off again if the input had none at
  // its end.
  if (!text.empty() && text.back() != '\n') masked.pop_back();
  return masked;
}

// Apart from the invocation the text is literal, spelling and padding included, so an edit here
// changes what an exact comparison accepts.
std::string usageText(const std::string& invocation) {
  const std::string stars(75, '*');
  return "\n" + stars + "\n" +
         "*                            Usage Guide                                  *\n" + stars + "\n\n" +
         "Usage: " + invocation + " model_filename.pcd scene_filename.pcd [Options]\n\n"
         "Options:\n"
         "     -h:                     Show this help.\n"
         "     -k:                     Show used keypoints.\n"
         "     -c:                     Show used correspondences.\n"
         "     -n:                     Show used Normals.\n"
         "     -r:                     Compute the model cloud resolution and multiply\n"
         "                             each radius given by that value.\n"
         "     --Keypoints: keypoints downsample algorithm used (default UniformSampling).\n"
         "                  ISS (Intrinsic Shape Signatures)\n"
         "     --Features:  descritor features algorithm used (default SHOT).\n"
         "     --algorithm (Hough|GC): Clustering algorithm used (default Hough).\n"
         "     --model_ss val:         Model uniform sampling radius (default 0.01)\n"
         "     --scene_ss val:         Scene uniform sampling radius (default 0.03)\n"
         "     --rf_rad val:           Reference frame radius (default 0.015)\n"
         "     --descr_rad val:        Descriptor radius (default 0.02)\n"
         "     --cg_size val:          Cluster size (default 0.01)\n"
         "     --cg_thresh val:        Clustering threshold (default 5)\n"
         "\n";
}

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/viewmatch-test-XXXXXX";
  // mkdtemp replaces the X's in place and needs a writable, null-terminated buffer. The directory
  // stays after the call; removing it is up to the caller.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::string(buffer.data());
}

// Binary mode keeps the bytes as they are. A file that cannot be opened yields an empty string,
// the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}
