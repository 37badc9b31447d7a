// A program of the test suite run as a second process: started with posix_spawn (through the
// cross build's emulator where there is one), its standard output read line by line, stopped by
// a signal, waited for with a bound.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brenquil::testing
{

class ChildProcess
{
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess & operator=(const ChildProcess &) = delete;
  // Kills a child still running, so that no test leaves one behind.
  ~ChildProcess();

  // Starts `program` with `arguments`; `launcher` is a '|'-separated command put in front (the
  // emulator of a cross build), empty for none. The environment is the test's own, with each
  // "NAME=VALUE" of `environment` put in place of the variable of that name.
  bool start(
    const std::string & launcher, const std::string & program,
    const std::vector<std::string> & arguments,
    const std::vector<std::string> & environment = {});

  // The next line of the child's standard output without its newline; false at its end or when
  // nothing came within `timeout`.
  bool read_line(std::string & line, std::chrono::milliseconds timeout);
  // Reads lines until one equals `wanted`.
  bool wait_for_line(const std::string & wanted, std::chrono::milliseconds timeout);

  void send_signal(int signal);
  // The child's exit status as waitpid gives it, or -1 when it did not end within `timeout`
  // (it is then killed).
  int wait(std::chrono::milliseconds timeout);

  bool running() const {return pid_ > 0;}
  pid_t pid() const {return pid_;}

private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffered_;
};

}  // namespace brenquil::testing
