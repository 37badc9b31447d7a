/*
 * Checks the names a caller supplies and builds from them the topic and type names used on the
 * wire. Service and enclave names go through the same rule check, which yields the first broken
 * rule as text for the error line. The topic builders check nothing themselves, so a name should
 * be resolved before it reaches them.
 */
#include "transport/transport.hpp"

#include <cstring>

namespace brenquil::dds
{

namespace
{

// ROS 2 names a service "/slave_control"; DDS topic names carry no leading slash.
std::string_view without_leading_slash(std::string_view name)
{
  // Drops one slash at most; the emptiness test comes first because front() needs a character.
  return !name.empty() && name.front() == '/' ? name.substr(1) : name;
}

// Why `name` breaks ROS 2's rules, or null when it keeps them. A leading '/' makes it absolute;
// "/" alone is accepted only when `root_allowed`.
const char * name_problem(std::string_view name, bool root_allowed)
{
  if (name.empty()) {
    return "it is empty";
  }
  // Decided before the trailing-slash test below, which would refuse "/" even where the root is
  // allowed.
  if (name == "/") {
    return root_allowed ? nullptr : "it has no token after '/'";
  }
  for (const char c : name) {
    if (c == '~' || c == '{' || c == '}') {
      return "the substitutions '~' and '{}' are not supported";
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9') || c == '_' || c == '/';
    if (!allowed) {
      return "it may hold only letters, digits, '_' and '/'";
    }
  }
  if (name.back() == '/') {
    return "it must not end with '/'";
  }
  if (name.find("//") != std::string_view::npos) {
    return "it has an empty token (\"//\")";
  }
  if (name.find("__") != std::string_view::npos) {
    return "it must not contain \"__\"";
  }
  // A digit counts as leading at the start of the name or right after a '/': "/a/1b" is refused at
  // index 3, while "/a/b1" passes.
  for (size_t at = 0; at < name.size(); ++at) {
    if ((at == 0 || name[at - 1] == '/') && name[at] >= '0' && name[at] <= '9') {
      return "a token must not start with a digit";
    }
  }
  return nullptr;
}

Error invalid_name(std::string_view what, std::string_view name, const char * problem)
{
  std::string line(what);
  line += " \"";
  line += name;
  line += "\" is not a valid ROS 2 name: ";
  line += problem;
  return Error::make(Code::invalid_argument, std::move(line));
}

}  // namespace

Error resolve_service_name(std::string_view name, std::string & resolved)
{
  // Past this test the name has at least one character, so front() below is valid. On failure
  // `resolved` keeps its old content.
  if (const char * problem = name_problem(name, false)) {
    return invalid_name("service name", name, problem);
  }
  // Cleared before `name` is appended, so `name` must not be a view into `resolved`.
  resolved.clear();
  if (name.front() != '/') {
    resolved += '/';
  }
  resolved += name;
  return Error::none();
}

Error check_enclave_name(std::string_view name, std::string_view source)
{
  const char * problem = name_problem(name, true);
  // The null test guards front() against an empty name and lets an earlier problem keep its own
  // message; "a/b" passes the shared rules and is refused only here.
  if (problem == nullptr && name.front() != '/') {
    problem = "an enclave name must be absolute (start with '/')";
  }
  if (problem != nullptr) {
    return invalid_name(std::string("enclave name (") + std::string(source) + ")", name, problem);
  }
  return Error::none();
}

std::string request_topic(std::string_view service_name)
{
  std::string topic = "rq/";
  topic += without_leading_slash(service_name);
  topic += "Request";
  return topic;
}

std::string reply_topic(std::string_view service_name)
{
  std::string topic = "rr/";
  topic += without_leading_slash(service_name);
  topic += "Reply";
  return topic;
}

std::string dds_type_name(const MessageMembers & type)
{
  // With an empty namespace the "::" is left out, so the result starts at "dds_::".
  std::string name = joined_namespace(type, "::");
  if (!name.empty()) {
    name += "::";
  }
  name += "dds_::";
  name += type.message_name_ ? type.message_name_ : "";
  name += '_';
  return name;
}

// Here beside the names rather than with the factories: a program of one middleware's endpoints
// links this file alone, and the factories need both middlewares.
Error check_endpoint_config(const EndpointConfig & config)
{
  // Tests presence only: whether the service name keeps the naming rules is decided by
  // resolve_service_name.
  if (config.request_type == nullptr || config.response_type == nullptr) {
    return Error::make(Code::invalid_argument, "the endpoint needs both message types");
  }
  if (config.service_name.empty()) {
    return Error::make(Code::invalid_argument, "the endpoint needs a service name");
  }
  return Error::none();
}

}  // namespace brenquil::dds
