// The secured service as an operator runs it with the tool, in another time zone, with an enclave
// that is not what its files claim, or with security settings that leave security off. Each
// middleware has domains of its own here: 116 to 118 for Cyclone DDS, 136 to 138 for Fast DDS.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "brenquil_interfaces/dds/security.h"
#include "child_process.hpp"
#include "security_fixture.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brenquil::dds::test::CommandResult;
using brenquil::dds::test::run;
using brenquil::dds::test::shell_quoted;
using brenquil::testing::ChildProcess;

struct Middleware
{
  const char * name;
  int first_domain;
};

void PrintTo(const Middleware & middleware, std::ostream * out)
{
  *out << middleware.name << " from domain " << middleware.first_domain;
}

const Middleware kMiddlewares[] = {
  {BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 116},
  {BRENQUIL_INTERFACES_DDS_FASTDDS, 136},
};

const char * const kCall = "{slave_ids: [1, 2], command: 7}";

// The launcher (the emulator of a cross build) and the tool, as a shell command's start.
std::string tool_command()
{
  std::string command;
  for (const std::string & word : brenquil::testing::launcher_words(BRENQUIL_DDS_PEER_LAUNCHER)) {
    command += shell_quoted(word) + " ";
  }
  return command + shell_quoted(BRENQUIL_DDS_TOOL);
}

class OperatorTest : public brenquil::dds::test::TemporaryDirectoryTest,
                     public ::testing::WithParamInterface<Middleware>
{
protected:
  std::string make_keystore_for(int domain)
  {
    keystore = directory + "/keystore";
    EXPECT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), domain),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
    return keystore;
  }

  void make(const char * enclave, brenquil_interfaces__dds__security_role_t role, int domain,
    int64_t not_before = 0, int64_t not_after = 0)
  {
    brenquil_interfaces__dds__enclave_options_t options =
      brenquil_interfaces__dds__security_get_default_enclave_options();
    options.role = role;
    options.domain_id = domain;
    options.not_before = not_before;
    options.not_after = not_after;
    ASSERT_EQ(
      brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), enclave, &options),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
  }

  // "NAME=VALUE" entries for a secured tool in `domain`, in the zone `zone`.
  std::vector<std::string> environment(int domain, const std::string & zone) const
  {
    return {"RMW_IMPLEMENTATION=" + std::string(GetParam().name),
      "ROS_DOMAIN_ID=" + std::to_string(domain), "ROS_SECURITY_ENABLE=true",
      "ROS_SECURITY_STRATEGY=Enforce", "ROS_SECURITY_KEYSTORE=" + keystore, "TZ=" + zone};
  }

  // The tool run to its end with `arguments`, its stdout and stderr together, or its stdout
  // alone with its stderr in `errors`.
  CommandResult tool(const std::vector<std::string> & environment,
    const std::vector<std::string> & arguments, std::string * errors = nullptr) const
  {
    std::string command = "env";
    for (const auto & entry : environment) {
      command += " " + shell_quoted(entry);
    }
    command += " " + tool_command();
    for (const auto & argument : arguments) {
      command += " " + shell_quoted(argument);
    }
    if (errors == nullptr) {
      return run(command);
    }
    const std::string file = directory + "/stderr";
    CommandResult result = run("( " + command + " 2>" + shell_quoted(file) + " )", false);
    *errors = brenquil::dds::test::read_text(file);
    return result;
  }

  std::string keystore;
};

// Cyclone DDS reads a grant's times in the zone they name; Fast DDS 2.9 reads them as local time
// whatever they name. The tool runs in UTC, so both take the grant for the same instants in every
// zone the operator is in: a grant valid a minute ago is taken, one expired a minute ago is not.
TEST_P(OperatorTest, GrantsAreValidForTheSameInstantsInEveryZone)
{
  const int domain = GetParam().first_domain;
  make_keystore_for(domain);
  const int64_t now = std::time(nullptr);
  make("/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, domain, now - 60, now + 3600);
  make("/client", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, domain, now - 60, now + 3600);
  make("/expired", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, domain, now - 86400, now - 60);
  make("/fresh", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, domain);
  for (const char * zone : {"America/New_York", "UTC", "Asia/Tokyo"}) {
    SCOPED_TRACE(zone);
    const auto env = environment(domain, zone);
    ChildProcess server;
    ASSERT_TRUE(server.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_TOOL,
      {"serve", "--enclave", "/server"}, env));
    // "# serving /slave_control on domain N over MIDDLEWARE"
    std::string line;
    bool serving = false;
    while (!serving && server.read_line(line, 60s)) {
      serving = line.rfind("# serving /slave_control", 0) == 0;
    }
    ASSERT_TRUE(serving) << "the server did not start";
    for (const char * client : {"/client", "/fresh"}) {
      const CommandResult called =
        tool(env, {"call", kCall, "--yaml-only", "--timeout", "30", "--enclave", client});
      EXPECT_EQ(called.status, 0) << client << ": " << called.output;
      EXPECT_NE(called.output.find("success: [true, true]"), std::string::npos) << called.output;
    }
    const CommandResult refused =
      tool(env, {"call", kCall, "--timeout", "5", "--enclave", "/expired"});
    EXPECT_EQ(refused.status, 6) << refused.output;
    EXPECT_NE(refused.output.find("grant validity: the grant expired at "), std::string::npos)
      << refused.output;
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait(30s), 0);
  }
}

// What the middlewares would refuse late or not at all (Cyclone DDS serves with a key of another
// certificate and nobody can reach it) is refused before the participant, exit 6 and the check.
TEST_P(OperatorTest, AnEnclaveThatFailsItsCheckIsRefusedBeforeItServes)
{
  const int domain = GetParam().first_domain + 1;
  make_keystore_for(domain);
  make("/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, domain);
  make("/other", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, domain);
  const std::string server = keystore + "/enclaves/server";
  struct Row
  {
    const char * what;
    void (*damage)(const std::string & keystore);
    std::vector<std::string> arguments;
    int other_domain;  // 0: the keystore's
    const char * says;
  };
  const Row rows[] = {
    {"key.pem of another enclave",
      [](const std::string & ks) {
        fs::copy_file(ks + "/enclaves/other/key.pem", ks + "/enclaves/server/key.pem",
          fs::copy_options::overwrite_existing);
      },
      {"serve", "--enclave", "/server"}, 0, "certificate: key.pem is not the key of cert.pem"},
    {"key.pem readable by others",
      [](const std::string & ks) {
        fs::permissions(ks + "/enclaves/server/key.pem", fs::perms::others_read,
          fs::perm_options::add);
      },
      {"serve", "--enclave", "/server"}, 0, "key mode: key.pem is open to group or others"},
    {"a domain the governance does not cover", [](const std::string &) {},
      {"serve", "--enclave", "/server"}, 5, "governance domain: the governance is for domain"},
    {"a grant for another service", [](const std::string &) {},
      {"serve", "/elsewhere", "--enclave", "/server"}, 0,
      "grant topics: the grant allows neither a server (no subscribe to rq/elsewhereRequest)"},
    {"a permissions.xml edited, not signed again",
      [](const std::string & ks) {
        brenquil::dds::test::write_text(ks + "/enclaves/server/permissions.xml", "<dds/>\n");
      },
      {"serve", "--enclave", "/server"}, 0, "permissions document: "},
  };
  for (const Row & row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from fresh enclave files.
    fs::remove_all(server);
    fs::remove_all(keystore + "/enclaves/other");
    make("/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, domain);
    make("/other", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, domain);
    row.damage(keystore);
    const CommandResult refused =
      tool(environment(row.other_domain ? row.other_domain : domain, "UTC"), row.arguments);
    EXPECT_EQ(refused.status, 6) << refused.output;
    EXPECT_NE(refused.output.find(row.says), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("# serving"), std::string::npos) << refused.output;
  }
}

// What access control refuses when the endpoints are made is a security refusal that names the
// topic and the grant, and the middleware's own log stays off standard output, where a call's
// YAML goes.
TEST_P(OperatorTest, AGrantThatDoesNotAllowTheTopicIsRefusedNamingIt)
{
  const int domain = GetParam().first_domain + 1;
  make_keystore_for(domain);
  make("/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, domain);
  auto env = environment(domain, "UTC");
  // Where LeakSanitizer runs, without the leaks of Fast DDS's own refusal paths.
  const char * options = std::getenv("LSAN_OPTIONS");
  env.push_back(std::string("LSAN_OPTIONS=") + (options ? options : "") +
    ":suppressions=" BRENQUIL_FASTDDS_REFUSAL_LEAKS ":fast_unwind_on_malloc=0");
  std::string errors;
  const CommandResult called =
    tool(env, {"call", kCall, "--timeout", "2", "--enclave", "/server"}, &errors);
  EXPECT_EQ(called.status, 6) << errors;
  EXPECT_EQ(called.output, "");
  EXPECT_NE(errors.find("does not allow publishing on rq/slave_controlRequest"), std::string::npos)
    << errors;
  EXPECT_NE(errors.find("permissions.p7s"), std::string::npos) << errors;
}

// ROS 2 Humble takes only "true" as on; anything else beside the other settings runs unsecured,
// and says so once.
TEST_P(OperatorTest, SecuritySettingsWithSecurityOffAreWarnedOfOnce)
{
  const int domain = GetParam().first_domain + 2;
  make_keystore_for(domain);
  for (const char * enable : {"TRUE", "True", "1", ""}) {
    SCOPED_TRACE(enable);
    auto env = environment(domain, "UTC");
    env[2] = std::string("ROS_SECURITY_ENABLE=") + enable;
    const CommandResult called = tool(env, {"call", kCall, "--timeout", "1", "--enclave", "/c"});
    EXPECT_EQ(called.status, 4) << called.output;
    const size_t first = called.output.find("warning: security is off");
    EXPECT_NE(first, std::string::npos) << called.output;
    EXPECT_EQ(called.output.find("warning: security is off", first + 1), std::string::npos)
      << called.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Middlewares, OperatorTest, ::testing::ValuesIn(kMiddlewares),
  [](const ::testing::TestParamInfo<Middleware> & info) { return std::string(info.param.name); });

}  // namespace
