/*
 * Runs a program as a child with its standard output on a pipe and reads that output as lines
 * against deadlines. start() has to succeed first, since it sets the pid and the read end that
 * reading, signalling and waiting work on. Bytes go from the pipe into a buffer kept between
 * calls, so surplus lines and a partial line stay for the next read. A pid above zero means a
 * child not yet reaped: wait() clears it, and the destructor kills and reaps one that remains.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char ** environ;

namespace brenquil::testing
{

namespace
{

// Empty text gives no parts rather than one empty part, so an empty launcher adds no words. "a|b"
// gives "a" and "b"; "a|" gives "a" and an empty string.
std::vector<std::string> split(const std::string & text, char separator)
{
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return parts;
}

// The process's environment without the variables `overrides` names, then `overrides`: pointers
// into both, valid while they are.
std::vector<char *> merged_environment(const std::vector<std::string> & overrides)
{
  // An entry without '=' counts as a name in full.
  const auto name_of = [](const char * entry) {
      const char * equals = std::strchr(entry, '=');
      return std::string(entry, equals ? static_cast<size_t>(equals - entry) : std::strlen(entry));
    };
  std::vector<char *> merged;
  for (char ** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const std::string & override_entry : overrides) {
      replaced = replaced || name_of(override_entry.c_str()) == name_of(*entry);
    }
    if (!replaced) {
      merged.push_back(*entry);
    }
  }
  for (const std::string & override_entry : overrides) {
    merged.push_back(const_cast<char *>(override_entry.c_str()));
  }
  merged.push_back(nullptr);
  return merged;
}

}  // namespace

ChildProcess::~ChildProcess()
{
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) {
    ::close(output_);
  }
}

bool ChildProcess::start(
  const std::string & launcher, const std::string & program,
  const std::vector<std::string> & arguments, const std::vector<std::string> & environment)
{
  std::vector<std::string> words = split(launcher, '|');
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  // Pointers are taken only once `words` is complete: growing it could move the strings and leave
  // argv dangling.
  for (std::string & word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  int pipe_ends[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 puts on its standard
  // output doesn't inherit the flag and stays open.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::vector<char *> envp = merged_environment(environment);
  const int status = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (status != 0) {
    ::close(pipe_ends[0]);
    // A failed spawn leaves the pid unspecified, and the destructor would signal whatever it held.
    pid_ = -1;
    return false;
  }
  // Only the read end is still open here, so read() can report end of file once the child's side
  // is closed.
  output_ = pipe_ends[0];
  return true;
}

bool ChildProcess::read_line(std::string & line, std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the time is checked, so a line already received is returned
    // even with a zero timeout or after the output has ended.
    const size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) {
      return false;
    }
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // A signal handler's interruption isn't a timeout; the fixed deadline keeps retries from
    // extending the wait.
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0) {
      return false;
    }
    char chunk[4096];
    const ssize_t count = ::read(output_, chunk, sizeof chunk);
    // Zero is end of file. A last line without a newline stays in the buffer and is not returned.
    if (count <= 0) {
      return false;
    }
    buffered_.append(chunk, static_cast<size_t>(count));
  }
}

bool ChildProcess::wait_for_line(const std::string & wanted, std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  // Each read gets what is left of the one timeout. Lines that don't match are consumed and lost
  // to later reads.
  while (read_line(line, std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now())))
  {
    if (line == wanted) {
      return true;
    }
  }
  return false;
}

void ChildProcess::send_signal(int signal)
{
  if (pid_ > 0) {
    ::kill(pid_, signal);
  }
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
  if (pid_ <= 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so even a zero timeout checks once before the kill.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Once reaped, the pid may be reused by the system, so it must not be signalled again.
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace brenquil::testing
