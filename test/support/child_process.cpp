/*
 * Spawns a test's child process, carries its output back and collects its exit status. `start`
 * joins launcher, program and arguments into one argv, builds the environment, and wires standard
 * output to a pipe or, together with standard error, to temporary files. Pipe output passes
 * through `buffered_` to `read_line`, while file output is read back from disk by path. Status
 * checks and waits go through `reap`, which clears `pid_` once the child is collected; signals are
 * sent only while `pid_` is positive. The destructor relies on the same rule.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char ** environ;

namespace brenquil::testing
{

namespace
{

constexpr std::chrono::milliseconds kPollInterval{5};
// Each look at the output reads its whole file again, so it looks less often.
constexpr std::chrono::milliseconds kOutputPollInterval{20};

// The process's environment without the variables `set` or `unset` name, then `set`: the
// strings the child gets.
std::vector<std::string> child_environment(const std::vector<std::string> & set,
  const std::vector<std::string> & unset)
{
  std::vector<std::string> merged;
  for (char ** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    // An item matches as a bare name or as the name followed by "=". With name "PATH", both "PATH"
    // and "PATH=/bin" match but "PATHS=x" does not, because the "=" is part of the prefix
    // compared.
    const auto named = [&name](const std::string & item) {
      return item == name || item.rfind(name + "=", 0) == 0;
    };
    if (std::none_of(set.begin(), set.end(), named) &&
      std::none_of(unset.begin(), unset.end(), named)) {
      merged.push_back(text);
    }
  }
  // Added without looking at `unset`, so a variable listed in both still reaches the child.
  merged.insert(merged.end(), set.begin(), set.end());
  return merged;
}

// The result points into the strings themselves, so the caller must keep `strings` alive and
// unchanged while the pointers are in use. The closing null is how posix_spawn finds the end of
// argv and envp.
std::vector<char *> pointers(std::vector<std::string> & strings)
{
  std::vector<char *> result;
  for (std::string & each : strings) {
    result.push_back(each.data());
  }
  result.push_back(nullptr);
  return result;
}

// A file of its own for one of the child's outputs, open for writing and closed on exec (the
// child gets it as a copy on its descriptor 1 or 2 only).
int output_file(const char * what, std::string & path)
{
  // mkostemp replaces the six X in place, so `name` holds the real path only after the call. On
  // failure `path` stays as it was, and an empty path means there is no file to read or remove.
  std::string name = std::string("/tmp/brenquil_child_") + what + "_XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    path = name;
  }
  return fd;
}

}  // namespace

std::vector<std::string> launcher_words(const std::string & launcher)
{
  std::vector<std::string> words;
  for (size_t start = 0; start < launcher.size();) {
    // Without a further '|', find gives npos and min turns that into the end of the string. "a||b"
    // yields "a", "" and "b"; "a|" yields only "a", since start is then 2 and the loop ends.
    const size_t end = std::min(launcher.find('|', start), launcher.size());
    words.push_back(launcher.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string slurp(const std::string & path)
{
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

ChildProcess::ChildProcess(const std::string & launcher, const std::string & program,
  const std::vector<std::string> & arguments, const ChildOptions & options)
{
  start(launcher, program, arguments, options);
}

ChildProcess::~ChildProcess()
{
  // Positive only for a child not yet reaped. Once it is reaped the system may give its id to
  // another process, which must not be killed here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) {
    ::close(output_);
  }
  for (const std::string & path : {out_path_, err_path_}) {
    if (!path.empty()) {
      std::remove(path.c_str());
    }
  }
}

bool ChildProcess::start(const std::string & launcher, const std::string & program,
  const std::vector<std::string> & arguments, const std::vector<std::string> & environment)
{
  ChildOptions options;
  options.set = environment;
  options.output = ChildOptions::Output::pipe;
  return start(launcher, program, arguments, options);
}

bool ChildProcess::start(const std::string & launcher, const std::string & program,
  const std::vector<std::string> & arguments, const ChildOptions & options)
{
  if (started_) {
    return false;
  }
  std::vector<std::string> words = launcher_words(launcher);
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  // Taken only after `words` is complete, since a later push_back could move the strings and leave
  // these pointers dangling.
  std::vector<char *> argv = pointers(words);
  std::vector<std::string> environment = child_environment(options.set, options.unset);
  std::vector<char *> envp = pointers(environment);

  // The descriptors the child gets as its standard output and error; -1 leaves the test's own.
  int out_fd = -1;
  int err_fd = -1;
  int read_end = -1;
  if (options.output == ChildOptions::Output::pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return false;
    }
    read_end = ends[0];
    out_fd = ends[1];
  } else {
    out_fd = output_file("out", out_path_);
    err_fd = output_file("err", err_path_);
  }
  const auto close_ours = [&] {
    for (const int fd : {out_fd, err_fd}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  };
  // In pipe mode `err_fd` is -1 on purpose, so it counts as a failure only when files were asked
  // for.
  if (out_fd < 0 || (options.output == ChildOptions::Output::files && err_fd < 0)) {
    close_ours();
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  }
  // Even with an empty argument list, argv[0] still names the file to execute. posix_spawn does
  // not search PATH, so that word must be a usable path.
  char * no_arguments[] = {nullptr};
  const int status = ::posix_spawn(&pid_, argv[0], &actions, nullptr,
    options.empty_argv ? no_arguments : argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copies by now. If the write end of the pipe stayed open here,
  // `read_line` would never see the end of the output.
  close_ours();
  if (status != 0) {
    if (read_end >= 0) {
      ::close(read_end);
    }
    // A failed spawn may leave any value in `pid_`; -1 keeps the other methods from signalling or
    // waiting for it.
    pid_ = -1;
    return false;
  }
  output_ = read_end;
  started_ = true;
  return true;
}

bool ChildProcess::read_line(std::string & line, std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read can bring several lines, so the buffer is searched before polling. After "a\nb\nc"
    // arrives, two calls return "a" and "b" without reading again, and "c" stays buffered until
    // its newline comes.
    const size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return true;
    }
    // Rounds down to whole milliseconds, so less than one left counts as timed out. It is
    // recomputed each round, which keeps interrupted polls and partial lines within the one
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) {
      return false;
    }
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      return false;
    }
    char chunk[4096];
    const ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count <= 0) {
      return false;
    }
    buffered_.append(chunk, static_cast<size_t>(count));
  }
}

bool ChildProcess::wait_for_line(const std::string & wanted, std::chrono::milliseconds timeout)
{
  // One deadline covers all the lines together. Lines that do not match are consumed and cannot be
  // read again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (read_line(line,
    std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now())))
  {
    if (line == wanted) {
      return true;
    }
  }
  return false;
}

std::string ChildProcess::out() const
{
  return out_path_.empty() ? std::string() : slurp(out_path_);
}

std::string ChildProcess::err() const
{
  return err_path_.empty() ? std::string() : slurp(err_path_);
}

bool ChildProcess::wait_for_output(const std::string & text, std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) {
      return true;
    }
    if (!running()) {
      // The child may have written the text and ended between the look above and `running()`, so
      // the now final output is searched once more.
      return out().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(kOutputPollInterval);
  }
  return false;
}

void ChildProcess::send_signal(int signal)
{
  if (pid_ > 0) {
    ::kill(pid_, signal);
  }
}

bool ChildProcess::reap(bool block)
{
  // Also true for a child that was never started, so `running()` is then false.
  if (pid_ <= 0) {
    return true;
  }
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child is still running.
  if (done != pid_) {
    return false;
  }
  pid_ = -1;
  status_ = status;
  return true;
}

bool ChildProcess::running()
{
  return !reap(false);
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
  if (!started_) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reaping comes before the deadline check, so a child that has already ended gives its status
  // even with a zero timeout. A repeated call returns the stored result at once.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // Blocks until the killed child is collected, so that no zombie remains and `pid_` is
      // cleared.
      reap(true);
      killed_late_ = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return killed_late_ ? -1 : status_;
}

ChildOutcome ChildProcess::finish(std::chrono::milliseconds timeout, bool * timed_out)
{
  int code = -1000;
  bool late = false;
  if (started_) {
    wait(timeout);
    late = killed_late_;
    // Decodes the raw waitpid status: on Linux, exit code 3 arrives as 768 and gives 3, and an end
    // by SIGTERM gives -15. A late child is reported as -SIGKILL without consulting the status.
    code = late            ? -SIGKILL :
      WIFEXITED(status_)   ? WEXITSTATUS(status_) :
      WIFSIGNALED(status_) ? -WTERMSIG(status_) :
                             -1000;
  }
  if (timed_out != nullptr) {
    *timed_out = late;
  }
  // Read after the wait, when the child can write no more. In pipe mode both strings are empty.
  return ChildOutcome{code, out(), err()};
}

ChildOutcome run_child(const std::string & launcher, const std::string & program,
  const std::vector<std::string> & arguments, const ChildOptions & options)
{
  ChildProcess child(launcher, program, arguments, options);
  bool timed_out = false;
  // The outcome holds its own copies of the output, so it outlives the files that `child` removes
  // on return.
  ChildOutcome outcome = child.finish(std::chrono::seconds(60), &timed_out);
  if (timed_out) {
    outcome.err += "\n(killed: still running after 60 s)";
  }
  return outcome;
}

}  // namespace brenquil::testing
