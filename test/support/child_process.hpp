// A program run by a test as a second process, as a user runs it: started with posix_spawn
// (through the cross build's emulator where there is one), with an environment and standard input
// of the test's choosing, its output read line by line from a pipe or kept in files, stopped by a
// signal, and waited for with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace brenquil::testing
{

struct ChildOptions
{
  enum class Output {
    // Standard output kept in one file and standard error in another: out(), err(),
    // wait_for_output() and finish() read them.
    files,
    // Standard output through a pipe that read_line() reads; standard error is the test's own,
    // so that what the child says there shows in the test's log.
    pipe,
  };

  std::vector<std::string> set;     // "NAME=value", replacing the test's own NAME
  std::vector<std::string> unset;   // names left out of the child's environment
  std::string input = "/dev/null";  // the file standard input reads
  Output output = Output::files;
  bool empty_argv = false;  // execve with no arguments at all, not even the program name
};

struct ChildOutcome
{
  int code;  // the exit status; -SIGNAL when a signal ended it, -1000 when it was not started
  std::string out;
  std::string err;
};

// The emulator of a cross build, '|'-separated as CMake's list was joined; empty on the host.
std::vector<std::string> launcher_words(const std::string & launcher);

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::string & path);

class ChildProcess
{
public:
  ChildProcess() = default;
  // Starts at once, as start() with `options` does; started() says whether it did.
  ChildProcess(const std::string & launcher, const std::string & program,
    const std::vector<std::string> & arguments, const ChildOptions & options = {});
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess & operator=(const ChildProcess &) = delete;
  // Kills a child still running, so that no test leaves one behind, and removes its files.
  ~ChildProcess();

  // Starts `program` with `arguments`; `launcher` is a '|'-separated command put in front (the
  // emulator of a cross build), empty for none. False when it could not be started, or when this
  // object already started a child.
  bool start(const std::string & launcher, const std::string & program,
    const std::vector<std::string> & arguments, const ChildOptions & options);
  // As above with standard output through a pipe, and the test's environment with each
  // "NAME=VALUE" of `environment` put in place of the variable of that name.
  bool start(const std::string & launcher, const std::string & program,
    const std::vector<std::string> & arguments, const std::vector<std::string> & environment = {});

  // Output::pipe: the next line of standard output without its newline; false at its end or
  // when nothing came within `timeout`.
  bool read_line(std::string & line, std::chrono::milliseconds timeout);
  // Output::pipe: reads lines until one equals `wanted`.
  bool wait_for_line(const std::string & wanted, std::chrono::milliseconds timeout);

  // Output::files: what the child wrote so far to standard output and to standard error.
  std::string out() const;
  std::string err() const;
  // Output::files: polls standard output until it holds `text`; false when the child ended
  // without writing it or time ran out.
  bool wait_for_output(const std::string & text, std::chrono::milliseconds timeout);

  void send_signal(int signal);
  // The child's exit status as waitpid gives it, or -1 when it was never started or did not end
  // within `timeout` (it is then killed).
  int wait(std::chrono::milliseconds timeout);
  // Waits for the end as wait() does; then the outcome, with what the files hold.
  ChildOutcome finish(std::chrono::milliseconds timeout, bool * timed_out = nullptr);

  bool started() const { return started_; }
  // Whether the child still runs; one that ended is reaped, and wait() then gives its status.
  bool running();
  // The child's process id while it is not reaped; -1 otherwise.
  pid_t pid() const { return pid_; }

private:
  bool reap(bool block);

  bool started_ = false;
  pid_t pid_ = -1;
  int status_ = -1;           // as waitpid gave it, once reaped
  bool killed_late_ = false;  // killed by wait() when its time ran out
  int output_ = -1;
  std::string buffered_;
  std::string out_path_;
  std::string err_path_;
};

// Runs a program to its end, within a minute (qemu is slow, a hang is not).
ChildOutcome run_child(const std::string & launcher, const std::string & program,
  const std::vector<std::string> & arguments, const ChildOptions & options = {});

}  // namespace brenquil::testing
