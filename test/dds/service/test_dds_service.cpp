// SlaveControl between two processes, for each middleware from one table: this process is the
// client, dds_peer the server. Every test has a DDS domain of its own, so that tests run in
// parallel never meet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "allocator_fixture.hpp"
#include "brenquil_interfaces/dds/service.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "child_process.hpp"
#include "responder.hpp"

namespace
{

using namespace std::chrono_literals;
using brenquil::testing::ChildProcess;
using brenquil::testing::kLongMessageCommand;
using brenquil::testing::kRefusedCommand;
using brenquil::testing::kSlowCommand;
using brenquil::testing::mismatch;
using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;

constexpr int64_t kMillisecond = 1'000'000;
constexpr int64_t kSecond = 1000 * kMillisecond;
// Long enough for discovery under an emulator or memcheck, on a loaded machine.
constexpr int64_t kDiscoveryTimeout = 30 * kSecond;
constexpr int64_t kCallTimeout = 20 * kSecond;

struct MiddlewareCase
{
  const char * name;  // as RMW_IMPLEMENTATION names it
  int first_domain;   // the domains of this middleware's tests start here
};

const MiddlewareCase kMiddlewares[] = {
  {BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 10},
  {BRENQUIL_INTERFACES_DDS_FASTDDS, 40},
};

bool slowed_down()
{
#ifdef RUNNING_ON_VALGRIND
  if (RUNNING_ON_VALGRIND) {
    return true;
  }
#endif
  return std::strlen(BRENQUIL_DDS_PEER_LAUNCHER) != 0;
}

// Emulated or under memcheck a call costs a hundred times more; the concurrency test then makes
// fewer calls, still from eight clients at once.
int calls_per_client()
{
  return slowed_down() ? 50 : 1000;
}

std::string describe(brenquil_interfaces__dds__ret_t ret)
{
  return std::to_string(static_cast<int>(ret)) + " (" +
         brenquil_interfaces__dds__get_error_string() + ")";
}

// A request or response record for the length of a test.
struct OwnedRequest
{
  OwnedRequest() {EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&value));}
  ~OwnedRequest() {brenquil_interfaces__srv__SlaveControl_Request__fini(&value);}
  OwnedRequest(const OwnedRequest &) = delete;
  OwnedRequest & operator=(const OwnedRequest &) = delete;

  void set(const std::vector<uint8_t> & ids, uint8_t command)
  {
    rosidl_runtime_c__uint8__Sequence__fini(&value.slave_ids);
    ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&value.slave_ids, ids.size()));
    if (!ids.empty()) {
      std::memcpy(value.slave_ids.data, ids.data(), ids.size());
    }
    value.command = command;
  }

  Request value;
};

struct OwnedResponse
{
  OwnedResponse() {EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__init(&value));}
  ~OwnedResponse() {brenquil_interfaces__srv__SlaveControl_Response__fini(&value);}
  OwnedResponse(const OwnedResponse &) = delete;
  OwnedResponse & operator=(const OwnedResponse &) = delete;

  Response value;
};

class Client
{
public:
  Client(const char * middleware, int domain)
  {
    brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
    options.middleware = middleware;
    options.domain_id = domain;
    init_result = brenquil_interfaces__dds__client_init(&handle, &options);
  }
  ~Client() {EXPECT_EQ(brenquil_interfaces__dds__client_fini(&handle), BRENQUIL_INTERFACES_DDS_RET_OK);}
  Client(const Client &) = delete;
  Client & operator=(const Client &) = delete;

  brenquil_interfaces__dds__ret_t wait(int64_t timeout = kDiscoveryTimeout)
  {
    return brenquil_interfaces__dds__client_wait_for_server(&handle, timeout);
  }

  brenquil_interfaces__dds__ret_t call(
    const OwnedRequest & request, OwnedResponse & response, int64_t timeout = kCallTimeout)
  {
    return brenquil_interfaces__dds__client_call(&handle, &request.value, &response.value, timeout);
  }

  brenquil_interfaces__dds__client_t handle = brenquil_interfaces__dds__get_zero_initialized_client();
  brenquil_interfaces__dds__ret_t init_result;
};

void PrintTo(const MiddlewareCase & middleware, std::ostream * out)
{
  *out << middleware.name;
}

class ServiceTest : public AllocatorTest, public ::testing::WithParamInterface<MiddlewareCase>
{
protected:
  void SetUp() override
  {
    AllocatorTest::SetUp();
    // Linked in so that no participant of this program leaves loopback.
    ASSERT_NE(std::getenv("CYCLONEDDS_URI"), nullptr);
    ASSERT_NE(std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE"), nullptr);
  }

  // Each test names its own slot, which gives it its own domain.
  int domain(int slot) const {return GetParam().first_domain + slot;}
  const char * middleware() const {return GetParam().name;}

  // Starts the test server on `domain` and waits until it says it is there.
  void start_server(ChildProcess & server, int domain_id)
  {
    ASSERT_TRUE(server.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
      {"serve", middleware(), std::to_string(domain_id)}));
    ASSERT_TRUE(server.wait_for_line("ready", 60s)) << "the server did not start";
  }

  // Stops the server with SIGTERM and returns its closing line of counters.
  std::string stop_server(ChildProcess & server)
  {
    server.send_signal(SIGTERM);
    std::string line;
    const bool said = server.read_line(line, 30s);
    const int status = server.wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server exit status " << status;
    return said ? line : "";
  }
};

TEST_P(ServiceTest, CallsOfEveryShapeRoundTrip)
{
  struct Shape
  {
    const char * name;
    std::vector<uint8_t> ids;
    uint8_t command;
  };
  std::vector<uint8_t> mebibyte(1 << 20);
  for (size_t i = 0; i < mebibyte.size(); ++i) {
    mebibyte[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  const Shape shapes[] = {
    {"empty", {}, 0},
    {"typical", {1, 2, 3}, 7},
    {"1 MiB of slave ids", mebibyte, 9},
    {"long message", {4, 5}, kLongMessageCommand},
  };
  ChildProcess server;
  start_server(server, domain(0));
  Client client(middleware(), domain(0));
  ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << describe(client.init_result);
  ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK) << describe(BRENQUIL_INTERFACES_DDS_RET_TIMEOUT);
  for (const Shape & shape : shapes) {
    OwnedRequest request;
    request.set(shape.ids, shape.command);
    OwnedResponse response;
    const auto ret = client.call(request, response);
    ASSERT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_OK) << shape.name << ": " << describe(ret);
    EXPECT_EQ(mismatch(request.value, response.value), "") << shape.name;
  }
  EXPECT_EQ(stop_server(server), "answered=4 dropped=0 refused=0");
}

TEST_P(ServiceTest, EightClientsCallingAtOnceEachGetTheirOwnReplies)
{
  constexpr int kClients = 8;
  const int calls = calls_per_client();
  ChildProcess server;
  start_server(server, domain(1));
  std::atomic<int> answered{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
        Client client(middleware(), domain(1));
        if (client.init_result != BRENQUIL_INTERFACES_DDS_RET_OK ||
        client.wait() != BRENQUIL_INTERFACES_DDS_RET_OK)
        {
          failures[c] = "no server: " + describe(client.init_result);
          return;
        }
        OwnedRequest request;
        OwnedResponse response;
        for (int i = 0; i < calls; ++i) {
          // The ids name the client and the call, and their count varies, so that a reply given
          // to another call differs from this call's.
          std::vector<uint8_t> ids = {static_cast<uint8_t>(c), static_cast<uint8_t>(i >> 8),
            static_cast<uint8_t>(i)};
          ids.resize(3 + static_cast<size_t>(i % 5), static_cast<uint8_t>(c * 16 + i));
          request.set(ids, static_cast<uint8_t>(i % 100));
          const auto ret = client.call(request, response);
          if (ret != BRENQUIL_INTERFACES_DDS_RET_OK) {
            failures[c] = "call " + std::to_string(i) + ": " + describe(ret);
            return;
          }
          const std::string wrong = mismatch(request.value, response.value);
          if (!wrong.empty()) {
            failures[c] = "call " + std::to_string(i) + ": " + wrong;
            return;
          }
          ++answered;
        }
      });
  }
  for (std::thread & thread : threads) {
    thread.join();
  }
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(failures[c], "") << "client " << c;
  }
  EXPECT_EQ(answered.load(), kClients * calls);
  EXPECT_EQ(stop_server(server),
    "answered=" + std::to_string(kClients * calls) + " dropped=0 refused=0");
}

TEST_P(ServiceTest, OneClientSharedByFourThreads)
{
  constexpr int kThreads = 4;
  const int calls = calls_per_client() / 4;
  ChildProcess server;
  start_server(server, domain(2));
  Client client(middleware(), domain(2));
  ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK);
  ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
        OwnedRequest request;
        OwnedResponse response;
        for (int i = 0; i < calls && failures[t].empty(); ++i) {
          request.set({static_cast<uint8_t>(t), static_cast<uint8_t>(i)}, static_cast<uint8_t>(t));
          const auto ret = client.call(request, response);
          failures[t] = ret != BRENQUIL_INTERFACES_DDS_RET_OK ? describe(ret) :
          mismatch(request.value, response.value);
        }
      });
  }
  for (std::thread & thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
  }
  stop_server(server);
}

TEST_P(ServiceTest, AClientStartedBeforeItsServerFindsIt)
{
  Client client(middleware(), domain(3));
  ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK);
  OwnedRequest request;
  request.set({1}, 1);
  OwnedResponse response;
  EXPECT_EQ(client.call(request, response), BRENQUIL_INTERFACES_DDS_RET_NO_SERVER);
  EXPECT_EQ(client.wait(200 * kMillisecond), BRENQUIL_INTERFACES_DDS_RET_TIMEOUT);

  ChildProcess server;
  start_server(server, domain(3));
  ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK);
  ASSERT_EQ(client.call(request, response), BRENQUIL_INTERFACES_DDS_RET_OK);
  EXPECT_EQ(mismatch(request.value, response.value), "");
  stop_server(server);
}

TEST_P(ServiceTest, AServerStoppedMidRunEndsTheCallsWithinTheirTimeout)
{
  ChildProcess server;
  start_server(server, domain(4));
  Client client(middleware(), domain(4));
  ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK);
  ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK);
  OwnedRequest request;
  request.set({2, 4}, 3);
  OwnedResponse response;
  ASSERT_EQ(client.call(request, response), BRENQUIL_INTERFACES_DDS_RET_OK);

  // A server that stops cleanly says so: the next calls find no server, and none is answered.
  EXPECT_EQ(stop_server(server), "answered=1 dropped=0 refused=0");
  brenquil_interfaces__dds__ret_t ret = BRENQUIL_INTERFACES_DDS_RET_OK;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  do {
    ret = client.call(request, response, 200 * kMillisecond);
  } while (ret != BRENQUIL_INTERFACES_DDS_RET_NO_SERVER && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_NO_SERVER) << describe(ret);

  // A new server on the same domain serves the same client.
  ChildProcess again;
  start_server(again, domain(4));
  ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK);
  ASSERT_EQ(client.call(request, response), BRENQUIL_INTERFACES_DDS_RET_OK);
  EXPECT_EQ(mismatch(request.value, response.value), "");

  // One that dies in the middle of a call leaves it waiting no longer than its timeout. (It says
  // nothing when it dies, so the middleware counts it as there until its lease runs out.)
  OwnedRequest slow;
  slow.set({6}, kSlowCommand);
  std::thread killer([&] {
      std::this_thread::sleep_for(100ms);
      again.send_signal(SIGKILL);
    });
  const auto started = std::chrono::steady_clock::now();
  ret = client.call(slow, response, 2 * kSecond);
  const auto took = std::chrono::steady_clock::now() - started;
  killer.join();
  again.wait(10s);
  EXPECT_TRUE(ret == BRENQUIL_INTERFACES_DDS_RET_SERVER_GONE ||
    ret == BRENQUIL_INTERFACES_DDS_RET_TIMEOUT) << describe(ret);
  EXPECT_LT(took, 3s);
}

TEST_P(ServiceTest, ARefusingHandlerSendsNoReplyAndTheServerGoesOn)
{
  ChildProcess server;
  start_server(server, domain(5));
  Client client(middleware(), domain(5));
  ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK);
  ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK);
  OwnedRequest refused;
  refused.set({1}, kRefusedCommand);
  OwnedResponse response;
  EXPECT_EQ(client.call(refused, response, 500 * kMillisecond), BRENQUIL_INTERFACES_DDS_RET_TIMEOUT);
  EXPECT_EQ(response.value.success.size, 0u) << "a failed call left the response changed";

  OwnedRequest request;
  request.set({8}, 8);
  ASSERT_EQ(client.call(request, response), BRENQUIL_INTERFACES_DDS_RET_OK);
  EXPECT_EQ(mismatch(request.value, response.value), "");
  EXPECT_EQ(stop_server(server), "answered=1 dropped=0 refused=1");
}

TEST_P(ServiceTest, AClientGoneBeforeItsReplyLeavesTheServerServing)
{
  ChildProcess server;
  start_server(server, domain(6));
  {
    Client impatient(middleware(), domain(6));
    ASSERT_EQ(impatient.init_result, BRENQUIL_INTERFACES_DDS_RET_OK);
    ASSERT_EQ(impatient.wait(), BRENQUIL_INTERFACES_DDS_RET_OK);
    OwnedRequest slow;
    slow.set({1, 2}, kSlowCommand);
    OwnedResponse response;
    EXPECT_EQ(impatient.call(slow, response, 50 * kMillisecond),
      BRENQUIL_INTERFACES_DDS_RET_TIMEOUT);
  }
  Client client(middleware(), domain(6));
  ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK);
  OwnedRequest request;
  request.set({3}, 4);
  OwnedResponse response;
  ASSERT_EQ(client.call(request, response), BRENQUIL_INTERFACES_DDS_RET_OK);
  EXPECT_EQ(mismatch(request.value, response.value), "");
  EXPECT_EQ(stop_server(server), "answered=2 dropped=0 refused=0");
}

INSTANTIATE_TEST_SUITE_P(Middlewares, ServiceTest, ::testing::ValuesIn(kMiddlewares),
  [](const ::testing::TestParamInfo<MiddlewareCase> & info) {
    return std::string(info.param.name + 4);  // "fastrtps_cpp", "cyclonedds_cpp"
  });

// The two middlewares discover each other on one domain (both speak RTPS, with the same topic
// and type names) but carry the request's identity differently: a call across them gets no
// reply it could take for its own, and ends after its timeout; the server survives it.
TEST(MixedMiddlewares, ACallToTheOtherMiddlewaresServerEndsWithoutAReply)
{
  struct Mix
  {
    const char * server;
    const char * client;
    int domain;
  };
  const Mix mixes[] = {
    {BRENQUIL_INTERFACES_DDS_CYCLONEDDS, BRENQUIL_INTERFACES_DDS_FASTDDS, 30},
    {BRENQUIL_INTERFACES_DDS_FASTDDS, BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 31},
  };
  ASSERT_NE(std::getenv("CYCLONEDDS_URI"), nullptr);
  for (const Mix & mix : mixes) {
    SCOPED_TRACE(std::string(mix.client) + " calling " + mix.server);
    ChildProcess server;
    ASSERT_TRUE(server.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
      {"serve", mix.server, std::to_string(mix.domain)}));
    ASSERT_TRUE(server.wait_for_line("ready", 60s));
    Client client(mix.client, mix.domain);
    ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK);
    // Matching across the two is allowed to happen or not; a reply must not.
    client.wait(10 * kSecond);
    OwnedRequest request;
    request.set({1, 2, 3}, 7);
    OwnedResponse response;
    const auto ret = client.call(request, response, 2 * kSecond);
    EXPECT_TRUE(ret == BRENQUIL_INTERFACES_DDS_RET_TIMEOUT ||
      ret == BRENQUIL_INTERFACES_DDS_RET_NO_SERVER) << describe(ret);
    EXPECT_EQ(response.value.success.size, 0u) << "a foreign reply was taken for an answer";
    server.send_signal(SIGTERM);
    std::string line;
    EXPECT_TRUE(server.read_line(line, 30s));
    const int status = server.wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server: " << line;
  }
}

// Arguments the C API refuses before any middleware is involved.
TEST(ServiceApi, RefusesBadArgumentsWithALine)
{
  brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
  brenquil_interfaces__dds__client_t client = brenquil_interfaces__dds__get_zero_initialized_client();

  options.middleware = "rmw_connextdds";
  EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &options),
    BRENQUIL_INTERFACES_DDS_RET_UNSUPPORTED_MIDDLEWARE);
  const std::string line = brenquil_interfaces__dds__get_error_string();
  EXPECT_NE(line.find("rmw_fastrtps_cpp"), std::string::npos) << line;
  EXPECT_NE(line.find("rmw_cyclonedds_cpp"), std::string::npos) << line;

  options = brenquil_interfaces__dds__get_default_options();
  options.domain_id = 233;
  EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &options),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(client.impl, nullptr);

  EXPECT_EQ(brenquil_interfaces__dds__client_init(nullptr, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(brenquil_interfaces__dds__server_init(nullptr, nullptr, nullptr, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  brenquil_interfaces__dds__server_t server = brenquil_interfaces__dds__get_zero_initialized_server();
  EXPECT_EQ(brenquil_interfaces__dds__server_init(&server, nullptr, nullptr, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(brenquil_interfaces__dds__server_spin(&server, 0, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(brenquil_interfaces__dds__client_call(&client, nullptr, nullptr, 0),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  // Finalising a zero handle is allowed and leaves it zero.
  EXPECT_EQ(brenquil_interfaces__dds__server_fini(&server), BRENQUIL_INTERFACES_DDS_RET_OK);
  EXPECT_EQ(brenquil_interfaces__dds__client_fini(&client), BRENQUIL_INTERFACES_DDS_RET_OK);
}

}  // namespace
