/*
 * Runs the security subcommands by parsing their arguments, checking that they fit the command and
 * handing the work to the library's C functions. Output prints refusals and library errors on the
 * error stream and gives back the exit code, so a branch can return it directly. Results go to the
 * other stream, for check and list through C callbacks that receive it by a context pointer. The
 * public functions wrap run_command and add the check that the output was really written.
 */
#include "security_command.hpp"

#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "brenquil_interfaces/dds/security.h"
#include "command_line.hpp"
#include "inspector/escape.hpp"

namespace brenquil::dds_tool
{

namespace
{

const char * const kSecurityUsage =
  "usage: brenquil_interfaces_dds security COMMAND ...\n"
  "  create-keystore DIR [--domain N]\n"
  "      a new keystore: one CA, and ROS 2's default governance for domain N\n"
  "  create-enclave DIR NAME --role server|client|all [--service SERVICE]... [--domain N]\n"
  "                 [--ros-node]\n"
  "      the enclave NAME (\"/slave_control/server\"): its key, certificate and permissions for\n"
  "      the role on each SERVICE (default /slave_control); \"all\" allows every topic;\n"
  "      --ros-node also allows what a ROS 2 node publishes and subscribes by default\n"
  "  create-permission DIR NAME --role server|client|all [--service SERVICE]... [--domain N]\n"
  "                 [--ros-node]\n"
  "      the grant of the existing enclave NAME written and signed again for these options;\n"
  "      its key and certificate stay\n"
  "  check DIR NAME [--role server|client|all] [--service SERVICE]... [--domain N]\n"
  "      whether the middlewares will take the enclave, and if not why; without --role, a\n"
  "      server's or a client's topics will do\n"
  "  list DIR\n"
  "      the enclaves of the keystore, one a line\n"
  "N defaults to ROS_DOMAIN_ID (0 when unset). Exit codes: 0 done; 1 a file or the output could\n"
  "not be written; 2 bad command line, an existing keystore or enclave, a path through a link;\n"
  "6 no keystore, its CA is missing, or the enclave fails its check.\n";

// The arguments after the command's name. `role` stays empty when not given, because check accepts
// that while the create commands refuse it. `domain` starts as the library's marker for taking it
// from the environment.
struct Arguments
{
  std::vector<std::string> positional;
  std::optional<brenquil_interfaces__dds__security_role_t> role;
  std::vector<std::string> services;
  int32_t domain = BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT;
  bool ros_node = false;
};

struct Output
{
  std::ostream & out;
  std::ostream & err;

  // Escapes the whole reason, so callers pass names and paths as the user typed them and must not
  // escape them first.
  int fail(int code, const std::string & reason) const
  {
    err << kProgram << "security: " << inspector::escaped(reason) << "\n";
    return code;
  }

  int bad(const std::string & reason) const
  {
    return fail(kExitBadInput, reason + "; try brenquil_interfaces_dds security --help");
  }

  // The exit code of a library call, with its error line.
  int result(brenquil_interfaces__dds__ret_t ret) const
  {
    // The error string describes the library call that just failed, so result() is wrapped
    // directly around the call. Codes without a case of their own end as kExitFailed.
    switch (ret) {
      case BRENQUIL_INTERFACES_DDS_RET_OK: return kExitOk;
      case BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT:
        return fail(kExitBadInput, brenquil_interfaces__dds__get_error_string());
      case BRENQUIL_INTERFACES_DDS_RET_SECURITY:
        return fail(kExitSecurity, brenquil_interfaces__dds__get_error_string());
      default: return fail(kExitFailed, brenquil_interfaces__dds__get_error_string());
    }
  }
};

std::optional<brenquil_interfaces__dds__security_role_t> role_named(std::string_view name)
{
  if (name == "server") {
    return BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER;
  }
  if (name == "client") {
    return BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT;
  }
  if (name == "all") {
    return BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL;
  }
  return std::nullopt;
}

// Empty when `args` parse; otherwise the reason. Options may come anywhere after the command.
std::optional<std::string> parse(std::span<const std::string_view> args, Arguments & parsed)
{
  // A flag of its own, since the default in parsed.domain is a marker and not an empty optional
  // that could show whether the option was seen.
  bool domain_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool takes_value = arg == "--role" || arg == "--service" || arg == "--domain";
    // Checked once here for the three options with a value, so that each ++i below stays within
    // `args`. The value may look like an option: "--service --role" takes "--role" as the service.
    if (takes_value && i + 1 >= args.size()) {
      return std::string(arg) + " needs a value";
    }
    if (arg == "--role") {
      if (parsed.role) {
        return std::string("--role is given twice");
      }
      parsed.role = role_named(args[++i]);
      if (!parsed.role) {
        return "unknown role '" + std::string(args[i]) + "' (server, client or all)";
      }
    } else if (arg == "--service") {
      // The one option that may be repeated; each use adds a service, in the order given.
      parsed.services.emplace_back(args[++i]);
    } else if (arg == "--domain") {
      const std::string_view value = args[++i];
      int32_t domain = -1;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), domain);
      // from_chars reports an error for empty or too large input, and stops early on "7x", which
      // the end test catches. "-1" parses and is refused by the range. A second --domain is
      // reported as given twice, whatever its value.
      if (domain_given || error != std::errc() || end != value.data() + value.size() ||
        domain < 0 || domain > 230)
      {
        // 230: the highest domain DDS-Security's governance and permissions can name.
        return domain_given ?
          std::string("--domain is given twice") :
          "--domain '" + std::string(value) + "' is not a domain id from 0 to 230";
      }
      parsed.domain = domain;
      domain_given = true;
    } else if (arg == "--ros-node") {
      if (parsed.ros_node) {
        return std::string("--ros-node is given twice");
      }
      parsed.ros_node = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      // A lone "-" and an empty argument are too short to be options and fall through to the
      // positional ones.
      return "unknown option '" + std::string(arg) + "'";
    } else {
      parsed.positional.emplace_back(arg);
    }
  }
  return std::nullopt;
}

// Builds the C options as a view of `parsed`. The result points into `services`, whose entries
// point at the strings in `parsed`, so the caller has to keep both alive and unchanged until the
// library call is done.
brenquil_interfaces__dds__enclave_options_t options_of(const Arguments & parsed,
  std::vector<const char *> & services)
{
  brenquil_interfaces__dds__enclave_options_t options =
    brenquil_interfaces__dds__security_get_default_enclave_options();
  options.role = parsed.role.value_or(BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED);
  options.domain_id = parsed.domain;
  options.ros_node = parsed.ros_node;
  for (const auto & service : parsed.services) {
    services.push_back(service.c_str());
  }
  // Taken after the last push_back, because growing the vector can move its array. Without
  // --service the count is 0.
  options.services = services.data();
  options.service_count = services.size();
  return options;
}

struct CheckPrinter
{
  std::ostream & out;
};

// Callback for the enclave check. `context` must be the CheckPrinter passed along with it, since
// the cast cannot verify that.
void print_check(const char * check, bool passed, const char * detail, void * context)
{
  std::ostream & out = static_cast<CheckPrinter *>(context)->out;
  out << (passed ? "ok      " : "FAILED  ") << check << ": " << inspector::escaped(detail) << "\n";
}

// Callback for the enclave list. Its context is the stream itself, not a CheckPrinter, so the two
// callbacks' contexts cannot be exchanged.
void print_enclave(const char * enclave, void * context)
{
  *static_cast<std::ostream *>(context) << enclave << "\n";
}

// Picks the command and returns its exit code. Arguments are parsed before the command's name is
// looked at, so a bad option is reported ahead of an unknown command.
int run_command(std::span<const std::string_view> args, std::ostream & out, std::ostream & err)
{
  const Output output{out, err};
  if (args.empty()) {
    return output.bad(
      "missing command (create-keystore, create-enclave, create-permission, check or list)");
  }
  const std::string_view command = args.front();
  if (command == "--help" || command == "-h" || command == "help") {
    out << kSecurityUsage;
    return kExitOk;
  }
  Arguments parsed;
  if (auto problem = parse(args.subspan(1), parsed)) {
    return output.bad(*problem);
  }
  const auto & positional = parsed.positional;
  // Gives the exit code to return, with the refusal already printed, when the number of positional
  // arguments is wrong, and nothing when it is right.
  const auto expect = [&](size_t count, const char * shape) -> std::optional<int> {
    if (positional.size() != count) {
      return output.bad(std::string(command) + " takes " + shape);
    }
    return std::nullopt;
  };

  if (command == "create-keystore") {
    if (auto refused = expect(1, "DIR")) {
      return *refused;
    }
    if (parsed.role || !parsed.services.empty()) {
      return output.bad("create-keystore takes no --role or --service");
    }
    const int code = output.result(
      brenquil_interfaces__dds__security_create_keystore(positional[0].c_str(), parsed.domain));
    // The success line depends on the mapped code, so a failed call leaves just its error line.
    if (code == kExitOk) {
      out << "keystore created in " << inspector::escaped(positional[0]) << "\n";
    }
    return code;
  }
  if (command == "create-enclave" || command == "create-permission") {
    if (auto refused = expect(2, "DIR NAME")) {
      return *refused;
    }
    if (!parsed.role) {
      return output.bad(std::string(command) + " needs --role server, client or all");
    }
    std::vector<const char *> services;
    const auto options = options_of(parsed, services);
    const bool enclave = command == "create-enclave";
    // Both functions take the same arguments, so the conditional picks the one to call and the
    // rest of the branch is shared.
    const int code = output.result((enclave ? brenquil_interfaces__dds__security_create_enclave :
                                              brenquil_interfaces__dds__security_create_permission)(
      positional[0].c_str(), positional[1].c_str(), &options));
    if (code == kExitOk) {
      out << "enclave " << inspector::escaped(positional[1])
          << (enclave ? " created\n" : ": permissions written and signed again\n");
      // Goes to `err` and leaves the exit code alone, so scripts reading the output or the code
      // are not disturbed. It appears after success only.
      if (*parsed.role == BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL) {
        err << kProgram << "warning: enclave " << inspector::escaped(positional[1])
            << " may publish and subscribe on every topic in every partition: unrestricted, "
               "for tools and benchmarks only\n";
      }
    }
    return code;
  }
  // The two commands that accept --ros-node have returned by now, so one test serves the commands
  // below.
  if (parsed.ros_node) {
    return output.bad(std::string(command) + " takes no --ros-node");
  }
  if (command == "check") {
    if (auto refused = expect(2, "DIR NAME")) {
      return *refused;
    }
    std::vector<const char *> services;
    const auto options = options_of(parsed, services);
    // `printer`, `services` and `options` are locals that the call reaches through pointers, so
    // they have to stay in scope until it returns.
    CheckPrinter printer{out};
    return output.result(brenquil_interfaces__dds__security_check_enclave(positional[0].c_str(),
      positional[1].c_str(), &options, print_check, &printer));
  }
  if (command == "list") {
    if (auto refused = expect(1, "DIR")) {
      return *refused;
    }
    if (parsed.role || !parsed.services.empty()) {
      return output.bad("list takes no options");
    }
    return output.result(
      brenquil_interfaces__dds__security_list_enclaves(positional[0].c_str(), print_enclave, &out));
  }
  return output.bad("unknown security command '" + std::string(command) + "'");
}

}  // namespace

int run_security_command(std::span<const std::string_view> args, std::ostream & out,
  std::ostream & err)
{
  // The stream may buffer, so a write error can surface as late as the flush. It turns success
  // into kExitFailed, while a command that had already failed keeps its more telling code.
  const int code = run_command(args, out, err);
  // Output that reached nowhere (a full disk, a closed pipe) is a failure like any other.
  if (!out.flush()) {
    err << kProgram << "security: the output could not be written\n";
    return code == kExitOk ? kExitFailed : code;
  }
  return code;
}

int run_security_command(int argc, char ** argv)
{
  std::vector<std::string_view> args;
  // argv[0] is skipped, so the security command has to be argv[1]. The views refer to argv's own
  // strings and copy nothing.
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return run_security_command(args, std::cout, std::cerr);
}

}  // namespace brenquil::dds_tool
