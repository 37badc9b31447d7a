/*
 * Turns the ROS_SECURITY_* variables and an optional enclave name into either the paths of one
 * enclave's six files or the decision to run without them. resolve_security drives it: it settles
 * whether security is on, chooses and checks the enclave name, builds the directory from it and
 * tests each file there. The name has to pass enclave_name_problem before enclave_directory, which
 * appends it as it stands. The environment is read afresh at each call; the one state kept between
 * calls is the flag that limits the warning about disabled security.
 */
#include "security/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace brenquil::dds
{

namespace
{

// Compared as ASCII ranges, so the answer does not change with the process's locale as isalnum's
// could.
bool is_token_character(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The variable's value, or empty when it is unset.
std::string environment(const char * name)
{
  const char * value = std::getenv(name);
  return value ? value : "";
}

// Links are followed, so a link to a regular file counts; a directory, a socket or a dangling link
// does not.
bool is_readable_file(const std::string & path)
{
  struct stat status
  {
  };
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
    ::access(path.c_str(), R_OK) == 0;
}

std::string join(const std::vector<std::string> & items)
{
  std::string text;
  for (const auto & item : items) {
    text += text.empty() ? "" : ", ";
    text += item;
  }
  return text;
}

// ROS 2 Humble takes security as on for ROS_SECURITY_ENABLE=true only; "TRUE", "1" or a
// forgotten variable beside the other settings would otherwise run in plaintext without a word.
// Said once a process: a client made per call would repeat it for every call.
void warn_if_security_meant(const char * enclave_option)
{
  // Collects the signs that security was wanted. A strategy other than Enforce is no such sign, as
  // it permits running unsecured.
  std::vector<std::string> present;
  if (environment("ROS_SECURITY_STRATEGY") == "Enforce") {
    present.emplace_back("ROS_SECURITY_STRATEGY=Enforce");
  }
  if (!environment("ROS_SECURITY_KEYSTORE").empty()) {
    present.emplace_back("ROS_SECURITY_KEYSTORE");
  }
  if (!environment("ROS_SECURITY_ENCLAVE_OVERRIDE").empty()) {
    present.emplace_back("ROS_SECURITY_ENCLAVE_OVERRIDE");
  }
  if (enclave_option != nullptr) {
    present.emplace_back("an enclave");
  }
  static std::atomic<bool> warned{false};
  // The order matters: with nothing to report the flag stays untouched, so a later call that has
  // something can still warn. The exchange lets one of several concurrent callers through.
  if (present.empty() || warned.exchange(true)) {
    return;
  }
  // Read without environment(), which would make an unset variable and one set to nothing look the
  // same; the message tells them apart.
  const char * enable = std::getenv("ROS_SECURITY_ENABLE");
  const std::string why = enable == nullptr ?
    std::string("ROS_SECURITY_ENABLE is not set") :
    "ROS_SECURITY_ENABLE is \"" + std::string(enable) + "\", not \"true\"";
  std::fprintf(stderr,
    "brenquil_interfaces_dds: warning: security is off (%s) although %s %s given; running "
    "unsecured\n",
    why.c_str(), join(present).c_str(), present.size() > 1 ? "are" : "is");
}

}  // namespace

// The tests build on each other: front() and back() need a name that is not empty, and "/" has to
// be accepted before the trailing '/' is refused. "//" is therefore reported as ending with '/'.
std::string enclave_name_problem(std::string_view name)
{
  if (name.empty()) {
    return "the enclave name is empty";
  }
  if (name.front() != '/') {
    return "enclave name \"" + std::string(name) + "\" is not absolute (it must start with '/')";
  }
  if (name == "/") {
    return {};
  }
  if (name.back() == '/') {
    return "enclave name \"" + std::string(name) + "\" ends with '/'";
  }
  // Starts at 1 because the leading '/' is already checked, which also makes name[at - 1] valid.
  // In "/a//b" the second '/' of the pair, at 3, reports the empty token. '.' is refused too, so
  // no ".." can lead out of the keystore's enclaves.
  for (size_t at = 1; at < name.size(); ++at) {
    const char c = name[at];
    if (c == '/' && name[at - 1] == '/') {
      return "enclave name \"" + std::string(name) + "\" has an empty token";
    }
    if (c != '/' && !is_token_character(c)) {
      return "enclave name \"" + std::string(name) +
        "\" has a character other than letters, "
        "digits, '_' and '/'";
    }
  }
  return {};
}

// Works on the text alone, so the path need not exist: "/a/./b//c/" becomes "/a/b/c", and "keys"
// under "/home" becomes "/home/keys".
std::string absolute_path(std::string_view path)
{
  std::string full;
  if (path.empty() || path.front() != '/') {
    std::vector<char> buffer(4096);
    // ERANGE means the directory's name did not fit, so the buffer is doubled until it does.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr && errno == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    full = buffer.data();
    full += '/';
  }
  full += path;

  std::string normal;
  size_t at = 0;
  while (at < full.size()) {
    // Without a further '/', find gives npos and min turns that into the end of the text; the step
    // past it then ends the loop.
    const size_t end = std::min(full.find('/', at), full.size());
    const std::string_view part(full.data() + at, end - at);
    if (!part.empty() && part != ".") {
      normal += '/';
      normal += part;
    }
    at = end + 1;
  }
  return normal.empty() ? "/" : normal;
}

// The name brings its own leading '/': keystore "/ks" and enclave "/a/b" give "/ks/enclaves/a/b".
std::string enclave_directory(std::string_view keystore, std::string_view enclave)
{
  std::string directory = absolute_path(keystore);
  directory += "/enclaves";
  if (enclave != "/") {
    directory += enclave;
  }
  return directory;
}

Error resolve_security(const char * enclave_option, std::optional<SecurityFiles> & files)
{
  // Cleared first, so that every return but the fully successful one leaves the caller without
  // files.
  files.reset();
  if (environment("ROS_SECURITY_ENABLE") != "true") {
    warn_if_security_meant(enclave_option);
    return Error::none();
  }

  // The override wins over the caller's option, and an empty override counts as unset. An option
  // that is empty but not null is kept and then refused as a name.
  std::string enclave = environment("ROS_SECURITY_ENCLAVE_OVERRIDE");
  if (enclave.empty()) {
    enclave = enclave_option ? enclave_option : "/";
  }
  if (std::string problem = enclave_name_problem(enclave); !problem.empty()) {
    return Error::make(Code::invalid_argument, "security: " + problem);
  }

  const bool enforce = environment("ROS_SECURITY_STRATEGY") == "Enforce";
  const std::string keystore = environment("ROS_SECURITY_KEYSTORE");

  std::string missing;
  SecurityFiles found;
  if (keystore.empty()) {
    missing = "ROS_SECURITY_KEYSTORE is not set";
  } else {
    const std::string directory = enclave_directory(keystore, enclave);
    struct stat status
    {
    };
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      missing = "enclave \"" + enclave + "\" has no directory " + directory;
    } else {
      // Paired by index with enclave_file_names, so both must keep the same order; otherwise a
      // path would land in the wrong field.
      std::string * targets[] = {
        &found.identity_ca,
        &found.certificate,
        &found.private_key,
        &found.permissions_ca,
        &found.governance,
        &found.permissions,
      };
      // All the unusable files are gathered before reporting, so one message names every one of
      // them.
      std::vector<std::string> absent;
      for (size_t i = 0; i < std::size(targets); ++i) {
        *targets[i] = directory + "/" + enclave_file_names[i];
        if (!is_readable_file(*targets[i])) {
          absent.push_back(enclave_file_names[i]);
        }
      }
      if (!absent.empty()) {
        missing = "enclave \"" + enclave + "\" in " + directory + " lacks " + join(absent);
      }
    }
  }

  if (missing.empty()) {
    // Handed over only when all six files are readable; a partial set stays in `found` and is
    // dropped.
    files = std::move(found);
    return Error::none();
  }
  if (enforce) {
    return Error::make(Code::security,
      "security is enforced (ROS_SECURITY_STRATEGY=Enforce) but " + missing);
  }
  std::fprintf(stderr,
    "brenquil_interfaces_dds: warning: %s; running unsecured (ROS_SECURITY_STRATEGY is not "
    "Enforce)\n",
    missing.c_str());
  return Error::none();
}

}  // namespace brenquil::dds
