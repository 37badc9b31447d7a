// A per-test temporary directory, the openssl command for checking what the library wrote, and
// small file helpers shared by the security tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenquil_interfaces/dds/security.h"

namespace brenquil::dds::test
{

struct CommandResult
{
  int status = -1;
  std::string output;
};

// Runs `command` with /bin/sh, for the openssl command line only; `output` has its stderr too
// unless `with_stderr` is false.
inline CommandResult run(const std::string & command, bool with_stderr = true)
{
  CommandResult result;
  FILE * pipe = ::popen((command + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    result.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string shell_quoted(const std::string & text)
{
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

inline std::string read_text(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::string & path, const std::string & text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline mode_t mode_of(const std::string & path)
{
  struct stat status
  {
  };
  return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

inline std::string link_target(const std::string & path)
{
  std::error_code error;
  const auto target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// Text with the CRLF line ends of S/MIME made LF again.
inline std::string without_cr(std::string text)
{
  std::string out;
  for (char c : text) {
    if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// Enclave options of `role` for `domain` and `services` (the pointer is kept: `services` must
// outlive the options).
inline brenquil_interfaces__dds__enclave_options_t enclave_options(
  brenquil_interfaces__dds__security_role_t role, int32_t domain,
  const std::vector<const char *> & services)
{
  brenquil_interfaces__dds__enclave_options_t options =
    brenquil_interfaces__dds__security_get_default_enclave_options();
  options.role = role;
  options.domain_id = domain;
  options.services = services.data();
  options.service_count = services.size();
  return options;
}

class TemporaryDirectoryTest : public ::testing::Test
{
public:
  void SetUp() override
  {
    const char * base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/brenquil_security.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory = pattern;
  }

  void TearDown() override
  {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  // A keystore at <directory>/keystore for domain 0.
  std::string make_keystore()
  {
    const std::string keystore = directory + "/keystore";
    EXPECT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), 0),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
    return keystore;
  }

  brenquil_interfaces__dds__ret_t make_enclave(const std::string & keystore,
    const std::string & enclave, brenquil_interfaces__dds__security_role_t role,
    int64_t not_before = 0, int64_t not_after = 0)
  {
    brenquil_interfaces__dds__enclave_options_t options =
      brenquil_interfaces__dds__security_get_default_enclave_options();
    options.role = role;
    options.domain_id = 0;
    options.not_before = not_before;
    options.not_after = not_after;
    return brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), enclave.c_str(),
      &options);
  }

  std::string directory;
};

}  // namespace brenquil::dds::test
