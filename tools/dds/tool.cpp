#include "tool.hpp"

#include <signal.h>

#include <csignal>
#include <new>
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

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int)
{
  stop_requested = 1;
}

// The line of a failure: the reason with whatever came from outside escaped.
int fail(std::ostream & err, int code, const std::string & reason)
{
  err << kProgram << inspector::escaped(reason) << "\n";
  return code;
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
int init_failure(
  std::ostream & err, brenquil_interfaces__dds__ret_t ret, const char * what)
{
  switch (ret) {
    case BRENQUIL_INTERFACES_DDS_RET_UNSUPPORTED_MIDDLEWARE: {
      const char * chosen = std::getenv("RMW_IMPLEMENTATION");
      return fail(err, kExitUnsupportedMiddleware, std::string("unsupported middleware '") +
               (chosen != nullptr ? chosen : "") + "' in RMW_IMPLEMENTATION: use " +
               BRENQUIL_INTERFACES_DDS_FASTDDS + " or " + BRENQUIL_INTERFACES_DDS_CYCLONEDDS);
    }
    case BRENQUIL_INTERFACES_DDS_RET_SECURITY:
      return fail(err, kExitSecurity, std::string("security refused the ") + what + ": " +
               library_error());
    case BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT:
      return fail(err, kExitBadInput, std::string("cannot start the ") + what + ": " +
               library_error());
    default:
      return fail(err, kExitFailed, std::string("cannot start the ") + what + ": " +
               library_error());
  }
}

brenquil_interfaces__dds__options_t options_of(const Command & command)
{
  brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
  options.service_name = command.service ? command.service->c_str() : nullptr;
  options.enclave = command.enclave ? command.enclave->c_str() : nullptr;
  return options;
}

std::string service_of(const Command & command)
{
  return command.service ? *command.service : "/slave_control";
}

class Client
{
public:
  ~Client() {brenquil_interfaces__dds__client_fini(&handle_);}
  brenquil_interfaces__dds__client_t * get() {return &handle_;}

private:
  brenquil_interfaces__dds__client_t handle_ = brenquil_interfaces__dds__get_zero_initialized_client();
};

class Server
{
public:
  ~Server() {brenquil_interfaces__dds__server_fini(&handle_);}
  brenquil_interfaces__dds__server_t * get() {return &handle_;}

private:
  brenquil_interfaces__dds__server_t handle_ = brenquil_interfaces__dds__get_zero_initialized_server();
};

int call(const Command & command, std::ostream & out, std::ostream & err)
{
  RequestRecord request;
  ResponseRecord response;
  if (!request.ok() || !response.ok()) {
    return fail(err, kExitFailed, "out of memory");
  }
  if (Status status = request_from_yaml(command.yaml, request.get()); !status) {
    return fail(err, kExitBadInput, "YAML: " + status.reason());
  }
  const brenquil_interfaces__dds__options_t options = options_of(command);
  Client client;
  if (auto ret = brenquil_interfaces__dds__client_init(client.get(), &options);
    ret != BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    return init_failure(err, ret, "client");
  }
  const std::string service = service_of(command);
  switch (brenquil_interfaces__dds__client_wait_for_server(client.get(), command.timeout_ns)) {
    case BRENQUIL_INTERFACES_DDS_RET_OK:
      break;
    case BRENQUIL_INTERFACES_DDS_RET_TIMEOUT:
      return fail(err, kExitNoServer, "no server for " + service + " within " +
               seconds(command.timeout_ns));
    default:
      return fail(err, kExitFailed, "waiting for a server failed: " + library_error());
  }
  switch (brenquil_interfaces__dds__client_call(client.get(), &request.get(), &response.get(),
    command.timeout_ns))
  {
    case BRENQUIL_INTERFACES_DDS_RET_OK:
      out << yaml_of(response.get()) << std::flush;
      return kExitOk;
    case BRENQUIL_INTERFACES_DDS_RET_TIMEOUT:
      return fail(err, kExitTimeout, "no reply from " + service + " within " +
               seconds(command.timeout_ns));
    case BRENQUIL_INTERFACES_DDS_RET_NO_SERVER:
    case BRENQUIL_INTERFACES_DDS_RET_SERVER_GONE:
      return fail(err, kExitNoServer, "the server of " + service + " went away: " +
               library_error());
    case BRENQUIL_INTERFACES_DDS_RET_BAD_REPLY:
      return fail(err, kExitFailed, "the reply did not decode: " + library_error());
    default:
      return fail(err, kExitFailed, "the call failed: " + library_error());
  }
}

struct Serving
{
  const std::set<uint8_t> & fail_ids;
  std::ostream & out;
};

// Called by the library from spin: nothing may be thrown through it.
bool answer(const Request * request, Response * response, void * context)
{
  try {
    auto & serving = *static_cast<Serving *>(context);
    if (!respond(*request, serving.fail_ids, *response)) {
      return false;
    }
    serving.out << exchange_document(*request, *response) << std::flush;
    return true;
  } catch (...) {
    return false;
  }
}

void install_stop_handlers()
{
  struct sigaction action{};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int serve(const Command & command, std::ostream & out, std::ostream & err)
{
  // Before the participant exists, so that a signal during its creation still ends the run.
  stop_requested = 0;
  install_stop_handlers();
  const brenquil_interfaces__dds__options_t options = options_of(command);
  Serving serving{command.fail_ids, out};
  Server server;
  if (auto ret = brenquil_interfaces__dds__server_init(server.get(), &options, answer, &serving);
    ret != BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    return init_failure(err, ret, "server");
  }
  out << "# serving " << inspector::escaped(service_of(command)) << "\n" << std::flush;
  while (stop_requested == 0) {
    if (brenquil_interfaces__dds__server_spin(server.get(), kSpinSliceNs, nullptr) !=
      BRENQUIL_INTERFACES_DDS_RET_OK)
    {
      return fail(err, kExitFailed, "serving failed: " + library_error());
    }
  }
  if (brenquil_interfaces__dds__server_fini(server.get()) != BRENQUIL_INTERFACES_DDS_RET_OK) {
    return fail(err, kExitFailed, "cannot leave the DDS system: " + library_error());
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
    case Verb::help:
      out << kUsage;
      return kExitOk;
    case Verb::call:
      return call(command, out, err);
    case Verb::serve:
      return serve(command, out, err);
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
