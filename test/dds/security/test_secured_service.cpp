// A secured server and client of this library meeting over each middleware, with a keystore made
// by this library: the permissions name the topics the middlewares check access against. Domains
// 50 to 59 are these tests' own. A server whose enclave other tools made is called as well. The
// server runs in a process of its own: Cyclone DDS gives a second secured participant of a
// process the first one's permissions.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "brenquil_interfaces/dds/service.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "child_process.hpp"
#include "foreign_keystore.hpp"

namespace brenquil::dds::test
{
namespace
{

constexpr int64_t kSecond = 1'000'000'000;

// A server in a process of its own, as it would be deployed: one participant a process. dds_peer
// is started with posix_spawn (a fork of this process would copy the middlewares' threads' locks
// in whatever state they are), answers until it is stopped, and every wait for it is bounded.
class ServerProcess
{
public:
  // True once the server says it is serving.
  bool start(const char * middleware, int32_t domain, const std::string & keystore,
    const char * enclave, const char * zone)
  {
    std::vector<std::string> environment{"ROS_SECURITY_ENABLE=true",
      "ROS_SECURITY_KEYSTORE=" + keystore, "ROS_SECURITY_STRATEGY=Enforce",
      std::string("ROS_SECURITY_ENCLAVE_OVERRIDE=") + enclave};
    if (zone != nullptr) {
      environment.push_back(std::string("TZ=") + zone);
    }
    return child_.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
             {"serve", middleware, std::to_string(domain)}, environment) &&
      child_.wait_for_line("ready", std::chrono::seconds(60));
  }

  ~ServerProcess()
  {
    if (child_.started()) {
      child_.send_signal(SIGTERM);
      EXPECT_EQ(child_.wait(std::chrono::seconds(30)), 0) << "the server did not end cleanly";
    }
  }

private:
  brenquil::testing::ChildProcess child_;
};

enum class Outcome {
  answered,
  refused_at_init,  // the client's own access control refuses its request writer
  unanswered,       // the client never meets the server
};

struct Case
{
  const char * middleware;
  int32_t domain;
  const char * client_enclave;  // nullptr: the client is not secured
  Outcome outcome;
  bool foreign = false;         // the server's enclave and its keystore made by other tools
  const char * zone = nullptr;  // TZ of server and client; nullptr: the test's own
};

// Named by its fields: gtest would otherwise print the bytes, padding included.
void PrintTo(const Case & c, std::ostream * out)
{
  *out << c.middleware << " domain " << c.domain << " client enclave "
       << (c.client_enclave != nullptr ? c.client_enclave : "(none)")
       << (c.foreign ? ", a server of another keystore" : "") << (c.zone ? ", in " : "")
       << (c.zone ? c.zone : "");
}

class SecuredServiceTest : public TemporaryDirectoryTest, public ::testing::WithParamInterface<Case>
{
protected:
  void TearDown() override
  {
    for (const char * name :
      {"ROS_SECURITY_ENABLE", "ROS_SECURITY_KEYSTORE", "ROS_SECURITY_STRATEGY", "TZ"})
    {
      ::unsetenv(name);
    }
    ::tzset();
    TemporaryDirectoryTest::TearDown();
  }
};

TEST_P(SecuredServiceTest, OnlyTheGrantedClientIsAnswered)
{
  const Case & c = GetParam();
  std::string keystore = directory + "/keystore";
  const char * server_enclave = "/slave_control/server";
  if (c.foreign) {
    const CommandResult made = make_foreign_keystore(directory);
    ASSERT_EQ(made.status, 0) << made.output;
    keystore = directory + "/foreign";
    server_enclave = "/foreign/server";
  } else {
    ASSERT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), c.domain),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
  }
  struct Enclave
  {
    const char * name;
    brenquil_interfaces__dds__security_role_t role;
  };
  for (const Enclave & enclave :
    {Enclave{"/slave_control/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER},
      Enclave{"/slave_control/client", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT},
      Enclave{"/slave_control/other_server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER}})
  {
    brenquil_interfaces__dds__enclave_options_t options =
      brenquil_interfaces__dds__security_get_default_enclave_options();
    options.role = enclave.role;
    options.domain_id = c.domain;
    ASSERT_EQ(
      brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), enclave.name, &options),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
  }

  ServerProcess server;
  ASSERT_TRUE(server.start(c.middleware, c.domain, keystore, server_enclave, c.zone));
  if (c.zone != nullptr) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
  }

  ::setenv("ROS_SECURITY_ENABLE", "true", 1);
  ::setenv("ROS_SECURITY_KEYSTORE", keystore.c_str(), 1);
  ::setenv("ROS_SECURITY_STRATEGY", "Enforce", 1);
  brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
  options.domain_id = c.domain;
  options.middleware = c.middleware;

  if (c.client_enclave == nullptr) {
    ::unsetenv("ROS_SECURITY_ENABLE");
  }
  options.enclave = c.client_enclave;
  brenquil_interfaces__dds__client_t client =
    brenquil_interfaces__dds__get_zero_initialized_client();
  ::testing::internal::CaptureStderr();
  const auto initialised = brenquil_interfaces__dds__client_init(&client, &options);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // Fast DDS judges peers' grants in local time; a program off UTC is told so.
  const bool told = printed.find("Fast DDS judges the validity of peers' grants in local time, "
                                 "here -5 h off UTC") != std::string::npos;
  if (c.zone != nullptr) {
    EXPECT_EQ(told, c.middleware == std::string(BRENQUIL_INTERFACES_DDS_FASTDDS)) << printed;
  }
  if (c.outcome == Outcome::refused_at_init) {
    EXPECT_NE(initialised, BRENQUIL_INTERFACES_DDS_RET_OK) << "a server's grant let a client write";
    EXPECT_NE(std::string(brenquil_interfaces__dds__get_error_string()), "");
    return;
  }
  ASSERT_EQ(initialised, BRENQUIL_INTERFACES_DDS_RET_OK)
    << brenquil_interfaces__dds__get_error_string();

  const bool answered = c.outcome == Outcome::answered;
  const auto waited =
    brenquil_interfaces__dds__client_wait_for_server(&client, (answered ? 30 : 4) * kSecond);
  brenquil_interfaces__srv__SlaveControl_Request request{};
  brenquil_interfaces__srv__SlaveControl_Response response{};
  ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&request));
  ASSERT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__init(&response));
  ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&request.slave_ids, 3));
  for (uint8_t i = 0; i < 3; ++i) {
    request.slave_ids.data[i] = i;
  }
  request.command = 7;
  if (answered) {
    ASSERT_EQ(waited, BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
    ASSERT_EQ(brenquil_interfaces__dds__client_call(&client, &request, &response, 20 * kSecond),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
    ASSERT_EQ(response.success.size, 3u);
    // dds_peer's answer: even slave ids succeed.
    EXPECT_TRUE(response.success.data[0] && !response.success.data[1] && response.success.data[2]);
  } else {
    EXPECT_EQ(waited, BRENQUIL_INTERFACES_DDS_RET_TIMEOUT) << "an unsecured client met the server";
    EXPECT_NE(brenquil_interfaces__dds__client_call(&client, &request, &response, 2 * kSecond),
      BRENQUIL_INTERFACES_DDS_RET_OK);
  }
  brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
  brenquil_interfaces__srv__SlaveControl_Response__fini(&response);
  EXPECT_EQ(brenquil_interfaces__dds__client_fini(&client), BRENQUIL_INTERFACES_DDS_RET_OK);
}

INSTANTIATE_TEST_SUITE_P(Middlewares, SecuredServiceTest,
  ::testing::Values(
    Case{BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 50, "/slave_control/client", Outcome::answered},
    Case{BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 51, "/slave_control/other_server",
      Outcome::refused_at_init},
    Case{BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 52, nullptr, Outcome::unanswered},
    Case{BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 53, "/slave_control/client", Outcome::answered, true},
    // Grants made just now, west of UTC: Fast DDS reads their times as local time.
    Case{BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 54, "/slave_control/client", Outcome::answered, false,
      "America/New_York"},
    Case{BRENQUIL_INTERFACES_DDS_FASTDDS, 55, "/slave_control/client", Outcome::answered},
    Case{BRENQUIL_INTERFACES_DDS_FASTDDS, 56, "/slave_control/other_server",
      Outcome::refused_at_init},
    Case{BRENQUIL_INTERFACES_DDS_FASTDDS, 57, nullptr, Outcome::unanswered},
    Case{BRENQUIL_INTERFACES_DDS_FASTDDS, 58, "/slave_control/client", Outcome::answered, true},
    Case{BRENQUIL_INTERFACES_DDS_FASTDDS, 59, "/slave_control/client", Outcome::answered, false,
      "America/New_York"}),
  [](const ::testing::TestParamInfo<Case> & info) {
    const std::string who = info.param.client_enclave == nullptr ? "UnsecuredClient" :
      info.param.outcome == Outcome::answered                    ? "GrantedClient" :
                                                                   "ServerRoleAsClient";
    return std::string(info.param.middleware == std::string(BRENQUIL_INTERFACES_DDS_FASTDDS) ?
               "FastDds" :
               "CycloneDds") +
      who + (info.param.foreign ? "OfForeignServer" : "") + (info.param.zone ? "WestOfUtc" : "");
  });

}  // namespace
}  // namespace brenquil::dds::test
