// A built program of this project run as a child, as a user runs it: through the cross build's
// emulator where there is one, with an environment and standard input of the test's choosing,
// standard output and error kept in files, and a bound on how long it may take.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char ** environ;

namespace brenquil::testing
{

struct ChildOutcome
{
  int code;  // the exit status; -SIGNAL when a signal ended it, -1000 when it was not started
  std::string out;
  std::string err;
};

struct ChildOptions
{
  std::vector<std::string> set;    // "NAME=value", replacing the test's own NAME
  std::vector<std::string> unset;  // names left out of the child's environment
  std::string input = "/dev/null";  // the file standard input reads
  bool empty_argv = false;          // execve with no arguments at all, not even the program name
};

// The emulator of a cross build, '|'-separated as CMake's list was joined; empty on the host.
inline std::vector<std::string> launcher_words(const std::string & launcher)
{
  std::vector<std::string> words;
  for (size_t start = 0; start < launcher.size(); ) {
    const size_t end = std::min(launcher.find('|', start), launcher.size());
    words.push_back(launcher.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

inline std::string slurp(const std::string & path)
{
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class Child
{
public:
  Child(
    const std::string & launcher, const std::string & program,
    const std::vector<std::string> & args, const ChildOptions & options = {})
  {
    char out_path[] = "/tmp/brenquil_child_out_XXXXXX";
    char err_path[] = "/tmp/brenquil_child_err_XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    out_path_ = out_path;
    err_path_ = err_path;
    if (out_fd < 0 || err_fd < 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

    std::vector<std::string> argv_strings = launcher_words(launcher);
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string & arg : argv_strings) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char ** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      auto named = [&name](const std::string & item) {
          return item == name || item.rfind(name + "=", 0) == 0;
        };
      if (std::none_of(options.set.begin(), options.set.end(), named) &&
        std::none_of(options.unset.begin(), options.unset.end(), named))
      {
        env_strings.push_back(text);
      }
    }
    env_strings.insert(env_strings.end(), options.set.begin(), options.set.end());
    std::vector<char *> env;
    for (std::string & entry : env_strings) {
      env.push_back(entry.data());
    }
    env.push_back(nullptr);

    char * no_arguments[] = {nullptr};
    const std::string path = argv[0];
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr,
      options.empty_argv ? no_arguments : argv.data(), env.data()) != 0)
    {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
  }

  Child(const Child &) = delete;
  Child & operator=(const Child &) = delete;

  ~Child()
  {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(out_path_.c_str());
    std::remove(err_path_.c_str());
  }

  bool started() const {return pid_ > 0 || code_ != -1000;}
  void send_signal(int signal) {if (pid_ > 0) {kill(pid_, signal);}}
  std::string out() const {return slurp(out_path_);}
  std::string err() const {return slurp(err_path_);}
  bool running() {return still_running();}

  // Polls standard output until it holds `text`; false when the child ended or time ran out.
  bool wait_for_output(const std::string & text, std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) {
        return true;
      }
      if (!still_running()) {
        return out().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the end; a child still running after `timeout` is killed and reported as such.
  ChildOutcome finish(std::chrono::milliseconds timeout, bool * timed_out = nullptr)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (still_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool late = still_running();
    if (late) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      code_ = -SIGKILL;
    }
    if (timed_out != nullptr) {
      *timed_out = late;
    }
    return ChildOutcome{code_, slurp(out_path_), slurp(err_path_)};
  }

private:
  bool still_running()
  {
    if (pid_ <= 0) {
      return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
      return true;
    }
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) :
      WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
    return false;
  }

  pid_t pid_ = -1;
  int code_ = -1000;
  std::string out_path_;
  std::string err_path_;
};

// Runs a program to its end, within a minute (qemu is slow, a hang is not).
inline ChildOutcome run_child(
  const std::string & launcher, const std::string & program,
  const std::vector<std::string> & args, const ChildOptions & options = {})
{
  Child child(launcher, program, args, options);
  bool timed_out = false;
  ChildOutcome outcome = child.finish(std::chrono::seconds(60), &timed_out);
  if (timed_out) {
    outcome.err += "\n(killed: still running after 60 s)";
  }
  return outcome;
}

}  // namespace brenquil::testing
