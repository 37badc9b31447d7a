#include "tool.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <cstdlib>
#include <sstream>
#include <string>

#include "brenquil_interfaces/dds/service.h"
#include "command_line.hpp"
#include "exchange.hpp"
#include "inspector/escape.hpp"

namespace brenquil::dds_tool
{

namespace
{

constexpr int64_t kSpinSliceNs = 100'000'000;

// Set by the signal handlers and by serve's printer thread: an atomic, lock-free so that a
// handler may store to it.
std::atomic<int> stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first SIGINT or SIGTERM asks the run to end when it can; a second ends it at once, as the
// default action would have: a call in flight cannot be cut short, and may wait long.
extern "C" void request_stop(int signal_number)
{
  if (stop_requested.exchange(1) != 0) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
  }
}

std::string library_error()
{
  return brenquil_interfaces__dds__get_error_string();
}

std::string seconds(int64_t ns)
{
  std::ostringstream text;
  text << static_cast<double>(ns) / 1e9 << " s";
  return text.str();
}

// Refusals of init that the user can act on get their own code and line; the rest are the
// middleware's failures.
int init_failure(std::ostream & err, brenquil_interfaces__dds__ret_t ret, const char * what)
{
  switch (ret) {
    case BRENQUIL_INTERFACES_DDS_RET_UNSUPPORTED_MIDDLEWARE:
      return fail(err, kExitUnsupportedMiddleware, library_error());
    case BRENQUIL_INTERFACES_DDS_RET_SECURITY:
      return fail(err, kExitSecurity,
        std::string("security refused the ") + what + ": " + library_error());
    case BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT:
      return fail(err, kExitBadInput,
        std::string("cannot start the ") + what + ": " + library_error());
    default:
      return fail(err, kExitFailed,
        std::string("cannot start the ") + what + ": " + library_error());
  }
}

brenquil_interfaces__dds__options_t options_of(const Command & command)
{
  brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
  options.service_name = command.service ? command.service->c_str() : nullptr;
  options.enclave = command.enclave ? command.enclave->c_str() : nullptr;
  options.lease_duration_ns = command.lease_duration_ns;
  return options;
}

std::string service_of(const Command & command)
{
  return command.service ? *command.service : "/slave_control";
}

class Client
{
public:
  ~Client() { (void)brenquil_interfaces__dds__client_fini(&handle_); }
  brenquil_interfaces__dds__client_t * get() { return &handle_; }

private:
  brenquil_interfaces__dds__client_t handle_ =
    brenquil_interfaces__dds__get_zero_initialized_client();
};

class Server
{
public:
  ~Server() { (void)brenquil_interfaces__dds__server_fini(&handle_); }
  brenquil_interfaces__dds__server_t * get() { return &handle_; }

private:
  brenquil_interfaces__dds__server_t handle_ =
    brenquil_interfaces__dds__get_zero_initialized_server();
};

// Where a call looked for its server, for failure lines: "on domain 0 over rmw_fastrtps_cpp".
std::string where_of(const Command & command)
{
  const char * domain = std::getenv("ROS_DOMAIN_ID");
  const char * middleware = std::getenv("RMW_IMPLEMENTATION");
  static_cast<void>(command);
  return std::string("on domain ") + (domain != nullptr && *domain != '\0' ? domain : "0") +
    " over " +
    (middleware != nullptr && *middleware != '\0' ? middleware : BRENQUIL_INTERFACES_DDS_FASTDDS);
}

// The request text of @FILE or --stdin ("-"), refused past kLargestRequestBytes.
std::optional<std::string> read_request_file(const std::string & name, std::string & problem)
{
  std::FILE * file = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (file == nullptr) {
    problem = "cannot open the request file " + name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    if (text.size() + got > kLargestRequestBytes) {
      problem = std::string(name == "-" ? "standard input" : "the request file " + name) +
        " holds more than " + std::to_string(kLargestRequestBytes >> 20) + " MiB";
      break;
    }
    text.append(buffer, got);
  }
  const bool failed = std::ferror(file) != 0;
  if (failed && problem.empty()) {
    problem = "cannot read " + (name == "-" ? std::string("standard input") : name) + ": " +
      std::strerror(errno);
  }
  if (file != stdin) {
    std::fclose(file);
  }
  if (!problem.empty()) {
    return std::nullopt;
  }
  return text;
}

// Waits for the server as ros2 does: a line on stderr for every second without one.
brenquil_interfaces__dds__ret_t wait_for_server(brenquil_interfaces__dds__client_t * client,
  int64_t timeout_ns, std::ostream & err)
{
  constexpr int64_t kSliceNs = 1'000'000'000;
  for (int64_t left = timeout_ns;;) {
    const int64_t slice = std::min(left, kSliceNs);
    const auto ret = brenquil_interfaces__dds__client_wait_for_server(client, slice);
    left -= slice;
    if (ret != BRENQUIL_INTERFACES_DDS_RET_TIMEOUT || left <= 0 || stop_requested != 0) {
      return ret;
    }
    err << "waiting for service to become available...\n" << std::flush;
  }
}

// One call and its output; the exit code it would end the run with.
int call_once(const Command & command, brenquil_interfaces__dds__client_t * client,
  const Request & request, const std::string & request_line, std::ostream & out, std::ostream & err)
{
  ResponseRecord response;
  if (!response.ok()) {
    return fail(err, kExitFailed, "out of memory");
  }
  const bool repeating = command.rate_hz || command.count;
  if (command.layout == Layout::ros2) {
    out << "requester: making request: " << request_line << "\n\n" << std::flush;
  }
  const std::string service = service_of(command);
  switch (
    brenquil_interfaces__dds__client_call(client, &request, &response.get(), command.timeout_ns))
  {
    case BRENQUIL_INTERFACES_DDS_RET_OK:
      if (command.layout == Layout::ros2) {
        out << "response:\n" << yaml_of(response.get()) << "\n" << std::flush;
      } else {
        out << (repeating ? "---\n" : "") << yaml_of(response.get()) << std::flush;
      }
      // The reply is all a single call is run for: one that reached no one (a full disk, a
      // closed output) is no success. A repeated run ends with its count instead (see call).
      if (!out && !repeating) {
        return fail(err, kExitFailed,
          "the reply came but could not be written to standard "
          "output");
      }
      return kExitOk;
    case BRENQUIL_INTERFACES_DDS_RET_TIMEOUT:
      // Found but silent: the usual cause is a server on the other middleware, whose requests
      // and replies match on the wire but are not paired the same way.
      return fail(err, kExitTimeout,
        "no reply from " + service + " " + where_of(command) + " within " +
          seconds(command.timeout_ns) +
          "; a server that is seen but never "
          "answers may run on the other middleware (RMW_IMPLEMENTATION " +
          BRENQUIL_INTERFACES_DDS_FASTDDS + " or " + BRENQUIL_INTERFACES_DDS_CYCLONEDDS + ")");
    case BRENQUIL_INTERFACES_DDS_RET_NO_SERVER:
    case BRENQUIL_INTERFACES_DDS_RET_SERVER_GONE:
      return fail(err, kExitNoServer,
        "the server of " + service + " " + where_of(command) + " went away: " + library_error());
    case BRENQUIL_INTERFACES_DDS_RET_BAD_REPLY:
      return fail(err, kExitFailed, "the reply did not decode: " + library_error());
    default: return fail(err, kExitFailed, "the call failed: " + library_error());
  }
}

// Whether standard output is a pipe or socket whose reader has gone (call -r 1 | head), which ends
// a repeated run as it was asked to; any other failure to write (a full disk) is a failure.
bool output_reader_gone()
{
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  return poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

// Sleeps until `deadline` or a stop request, in slices so that SIGINT ends the wait.
void sleep_until(std::chrono::steady_clock::time_point deadline)
{
  while (stop_requested == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_until(
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

void install_stop_handlers();

int call(const Command & command, std::ostream & out, std::ostream & err)
{
  stop_requested = 0;
  RequestRecord request;
  if (!request.ok()) {
    return fail(err, kExitFailed, "out of memory");
  }
  std::string yaml = command.yaml;
  if (command.yaml_file) {
    std::string problem;
    std::optional<std::string> text = read_request_file(*command.yaml_file, problem);
    if (!text) {
      return fail(err, kExitBadInput, problem);
    }
    yaml = std::move(*text);
  }
  if (Status status = request_from_yaml(yaml, request.get()); !status.ok()) {
    return fail(err, kExitBadInput, "YAML: " + status.reason());
  }
  yaml = std::string();
  const bool repeating = command.rate_hz || command.count;
  if (repeating) {
    install_stop_handlers();
    // A reader that goes away (call -r 1 | head) ends the run with its count, not by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
  }
  const brenquil_interfaces__dds__options_t options = options_of(command);
  Client client;
  if (auto ret = brenquil_interfaces__dds__client_init(client.get(), &options);
      ret != BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    return init_failure(err, ret, "client");
  }
  const std::string service = service_of(command);
  switch (wait_for_server(client.get(), command.timeout_ns, err)) {
    case BRENQUIL_INTERFACES_DDS_RET_OK: break;
    case BRENQUIL_INTERFACES_DDS_RET_TIMEOUT:
      if (repeating && stop_requested != 0) {
        // Stopped as a repeated run is stopped, only before its first call.
        err << kProgram << "0 calls sent, 0 answered\n" << std::flush;
        return kExitOk;
      }
      return fail(err, kExitNoServer,
        "no server for " + service + " " + where_of(command) + " within " +
          seconds(command.timeout_ns));
    default: return fail(err, kExitFailed, "waiting for a server failed: " + library_error());
  }
  const std::string request_line =
    command.layout == Layout::ros2 ? flow_yaml_of(request.get()) : std::string();
  if (!repeating) {
    return call_once(command, client.get(), request.get(), request_line, out, err);
  }
  uint64_t sent = 0;
  uint64_t answered = 0;
  int code = kExitOk;
  const auto period = command.rate_hz ?
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / *command.rate_hz)) :
    std::chrono::steady_clock::duration::zero();
  auto next = std::chrono::steady_clock::now();
  while (stop_requested == 0 && (!command.count || sent < *command.count)) {
    ++sent;
    const int result = call_once(command, client.get(), request.get(), request_line, out, err);
    if (result == kExitOk) {
      ++answered;
    } else {
      code = result;
    }
    if (!out) {
      if (!output_reader_gone()) {
        code = fail(err, kExitFailed, "the replies could not be written to standard output");
      }
      break;
    }
    next += period;
    if (!command.count || sent < *command.count) {
      sleep_until(next);
    }
  }
  err << kProgram << sent << (sent == 1 ? " call" : " calls") << " sent, " << answered
      << " answered\n"
      << std::flush;
  return code;
}

// What serve prints, written by a thread of its own: a reader that never reads (a pipe that stays
// full) must not keep the replies from going out, so the callback only queues the text.
class Printer
{
public:
  explicit Printer(std::ostream & out)
  : out_(out),
    thread_([this] { run(); })
  {
  }

  Printer(const Printer &) = delete;
  Printer & operator=(const Printer &) = delete;

  ~Printer() { finish(); }

  // Queues `text`; past kMostQueuedBytes the text is dropped and counted instead. An empty queue
  // takes any text, so that --full prints a request larger than the bound.
  void print(std::string text)
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || (queued_bytes_ != 0 && queued_bytes_ + text.size() > kMostQueuedBytes)) {
      ++dropped_;
      return;
    }
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    wake_.notify_one();
  }

  // Writes what is queued and ends the thread; a write that makes no progress for a second is
  // cut short, and what was left is counted as dropped.
  void finish()
  {
    if (!thread_.joinable()) {
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      finishing_ = true;
      wake_.notify_one();
    }
    uint64_t seen = progress_.load();
    auto still = std::chrono::steady_clock::now();
    while (!done_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint64_t now = progress_.load();
      if (now != seen) {
        seen = now;
        still = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still > std::chrono::seconds(1)) {
        abandoned_.store(true);
        // Interrupts the blocked write (the handler has no SA_RESTART); sent again until the
        // thread is out, since it may arrive just before the write starts.
        pthread_kill(thread_.native_handle(), SIGURG);
      }
    }
    thread_.join();
    if (abandoned_.load() && &out_ == &std::cout) {
      // What stdio still holds would block exit's flush on the same full pipe.
      __fpurge(stdout);
    }
  }

  // Whether the output failed (closed, or a full disk): serve stops then.
  bool closed() const { return output_failed_.load(); }

  // The texts not written: dropped while the queue was full, or left when the writer gave up.
  uint64_t dropped()
  {
    const std::lock_guard lock(mutex_);
    return dropped_ + queue_.size();
  }

private:
  static constexpr size_t kMostQueuedBytes = size_t{64} << 20;
  static constexpr size_t kChunk = 64 * 1024;

  void run()
  {
    // SIGINT and SIGTERM belong to the main thread: arriving here they would cut a write short.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty() || finishing_; });
        if (queue_.empty() || abandoned_.load()) {
          break;
        }
        text = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= text.size();
      }
      // In chunks, so that finish sees a slow reader's progress.
      for (size_t at = 0; at < text.size() && out_ && !abandoned_.load(); at += kChunk) {
        out_.write(text.data() + at,
          static_cast<std::streamsize>(std::min(kChunk, text.size() - at)));
        out_.flush();
        progress_.fetch_add(1);
      }
      if (!out_ || abandoned_.load()) {
        const std::lock_guard lock(mutex_);
        if (!abandoned_.load()) {
          output_failed_.store(true);
          stop_requested = 1;
        }
        closed_ = true;
        ++dropped_;
        break;
      }
    }
    done_.store(true);
  }

  std::ostream & out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;
  bool finishing_ = false;
  bool closed_ = false;
  std::atomic<uint64_t> progress_{0};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> output_failed_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: started once the rest exists
};

struct Serving
{
  const std::set<uint8_t> & fail_ids;
  size_t truncate_length;
  Printer & printer;
};

// Called by the library from spin, or on the middleware's thread with --listener: nothing may be
// thrown through it, and it never blocks (the printing is queued).
bool answer(const Request * request, Response * response, void * context)
{
  try {
    auto & serving = *static_cast<Serving *>(context);
    if (!respond(*request, serving.fail_ids, *response)) {
      return false;
    }
    // The reply goes out whatever becomes of the printing: once standard output is closed
    // (serve | head), nothing more is printed and the run ends after this spin.
    if (!serving.printer.closed()) {
      serving.printer.print(exchange_document(*request, *response, serving.truncate_length));
    }
    return true;
  } catch (...) {
    return false;
  }
}

extern "C" void interrupt_write(int) {}

void install_stop_handlers()
{
  struct sigaction action
  {
  };
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Ignored unless handled; serve's printer sends it to its own thread to cut a blocked write.
  action.sa_handler = interrupt_write;
  sigaction(SIGURG, &action, nullptr);
}

int serve(const Command & command, std::ostream & out, std::ostream & err)
{
  // Before the participant exists, so that a signal during its creation still ends the run.
  stop_requested = 0;
  install_stop_handlers();
  const brenquil_interfaces__dds__options_t options = options_of(command);
  // A closed standard output is a write error to notice, not a SIGPIPE to die of.
  signal(SIGPIPE, SIG_IGN);
  Printer printer(out);
  Serving serving{command.fail_ids, command.truncate_length, printer};
  Server server;
  if (auto ret = command.listener ?
        brenquil_interfaces__dds__server_init_listener(server.get(), &options, answer, &serving) :
        brenquil_interfaces__dds__server_init(server.get(), &options, answer, &serving);
      ret != BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    return init_failure(err, ret, "server");
  }
  printer.print("# serving " + inspector::escaped(service_of(command)) + " " +
    inspector::escaped(where_of(command)) + "\n");
  // A listener server answers on the middleware's thread; this one only waits for the end.
  while (command.listener && stop_requested == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (!command.listener && stop_requested == 0) {
    if (brenquil_interfaces__dds__server_spin(server.get(), kSpinSliceNs, nullptr) !=
      BRENQUIL_INTERFACES_DDS_RET_OK)
    {
      return fail(err, kExitFailed, "serving failed: " + library_error());
    }
  }
  if (brenquil_interfaces__dds__server_fini(server.get()) != BRENQUIL_INTERFACES_DDS_RET_OK) {
    return fail(err, kExitFailed, "cannot leave the DDS system: " + library_error());
  }
  printer.finish();
  if (printer.closed()) {
    err << kProgram << "standard output is closed; stopped serving\n" << std::flush;
  } else if (const uint64_t dropped = printer.dropped(); dropped != 0) {
    err << kProgram << "standard output took no more; " << dropped
        << (dropped == 1 ? " exchange" : " exchanges") << " not printed\n"
        << std::flush;
  }
  return kExitOk;
}

int run(std::span<const std::string_view> args, std::ostream & out, std::ostream & err)
{
  Command command;
  if (auto refusal = parse_command_line(args, command)) {
    return fail(err, refusal->code, refusal->reason);
  }
  switch (command.verb) {
    case Verb::help: out << kUsage; return finish_output(out, err, kExitOk);
    case Verb::version:
      out << "brenquil_interfaces_dds " BRENQUIL_INTERFACES_VERSION "\n";
      return finish_output(out, err, kExitOk);
    case Verb::call: return call(command, out, err);
    case Verb::serve: return serve(command, out, err);
  }
  return kExitFailed;
}

}  // namespace

int run_tool(std::span<const std::string_view> args, std::ostream & out, std::ostream & err)
{
  // What is thrown from below (no memory, a library's exception) is a failure like any other;
  // the handles above have been finalised by the time it arrives here.
  try {
    return run(args, out, err);
  } catch (const std::bad_alloc &) {
    err << kProgram << "out of memory\n";
  } catch (...) {
    err << kProgram << "unexpected failure\n";
  }
  return kExitFailed;
}

}  // namespace brenquil::dds_tool
