// SlaveControl between two processes, for each middleware from one table: this process is the
// client, dds_peer the server. Every test has a DDS domain of its own, so that tests run in
// parallel never meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

#include <fastdds/rtps/common/SampleIdentity.h>

#if __has_include(<valgrind/valgrind.h>)
  #include <valgrind/valgrind.h>
#endif

#include "allocator_fixture.hpp"
#include "brenquil_interfaces/dds/service.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "child_process.hpp"
#include "cyclone_raw_writer.hpp"
#include "fastdds_raw_writer.hpp"
#include "responder.hpp"
#include "service_support.hpp"

namespace
{

using namespace std::chrono_literals;
using brenquil::test::service::describe;
using brenquil::test::service::emulated;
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

// A middleware, and whether its server answers on a spinning thread or on the middleware's own
// (server_init_listener). A domain of -1 leaves that test out for the case.
struct MiddlewareCase
{
  const char * name;  // as RMW_IMPLEMENTATION names it
  bool listener;
  std::array<int, 7> domains;       // of this case's tests, by slot
  std::array<int, 5> load_domains;  // of its tests under load
  int kept_reply_domain;            // the test of a kept reply whose reader never comes
  int malformed_domain;             // the test of malformed requests
};

// The 32 client processes are left to the spinning servers: the concurrency of a listener server
// is shown by the eight clients and the floods.
const MiddlewareCase kMiddlewares[] = {
  {BRENQUIL_INTERFACES_DDS_CYCLONEDDS, false, {10, 11, 12, 13, 14, 15, 16}, {17, 18, 19, 20, 21},
    89, -1},
  {BRENQUIL_INTERFACES_DDS_FASTDDS, false, {40, 41, 42, 43, 44, 45, 46}, {23, 24, 25, 26, 27}, 93,
    -1},
  {BRENQUIL_INTERFACES_DDS_CYCLONEDDS, true, {160, 161, 162, 163, 121, 122, 123},
    {-1, 124, 125, 126, 127}, 128, 129},
  {BRENQUIL_INTERFACES_DDS_FASTDDS, true, {139, 140, 141, 142, 143, 144, 145},
    {-1, 146, 147, 148, 149}, 164, 165},
};

bool slowed_down()
{
#ifdef RUNNING_ON_VALGRIND
  if (RUNNING_ON_VALGRIND) {
    return true;
  }
#endif
  return emulated(BRENQUIL_DDS_PEER_LAUNCHER);
}

// Emulated or under memcheck a call costs a hundred times more; the concurrency test then makes
// fewer calls, still from eight clients at once.
int calls_per_client()
{
  return slowed_down() ? 50 : 1000;
}

// A request or response record for the length of a test.
struct OwnedRequest
{
  OwnedRequest() { EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&value)); }
  ~OwnedRequest() { brenquil_interfaces__srv__SlaveControl_Request__fini(&value); }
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
  OwnedResponse() { EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__init(&value)); }
  ~OwnedResponse() { brenquil_interfaces__srv__SlaveControl_Response__fini(&value); }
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
  ~Client()
  {
    EXPECT_EQ(brenquil_interfaces__dds__client_fini(&handle), BRENQUIL_INTERFACES_DDS_RET_OK);
  }
  Client(const Client &) = delete;
  Client & operator=(const Client &) = delete;

  brenquil_interfaces__dds__ret_t wait(int64_t timeout = kDiscoveryTimeout)
  {
    return brenquil_interfaces__dds__client_wait_for_server(&handle, timeout);
  }

  brenquil_interfaces__dds__ret_t call(const OwnedRequest & request, OwnedResponse & response,
    int64_t timeout = kCallTimeout)
  {
    return brenquil_interfaces__dds__client_call(&handle, &request.value, &response.value, timeout);
  }

  brenquil_interfaces__dds__client_t handle =
    brenquil_interfaces__dds__get_zero_initialized_client();
  brenquil_interfaces__dds__ret_t init_result;
};

// Whether `client` was made and then found a server within the discovery timeout; a failure
// says which of the two failed, and why.
::testing::AssertionResult found_server(Client & client)
{
  if (client.init_result != BRENQUIL_INTERFACES_DDS_RET_OK) {
    return ::testing::AssertionFailure() << "client_init: " << describe(client.init_result);
  }
  const brenquil_interfaces__dds__ret_t ret = client.wait();
  if (ret != BRENQUIL_INTERFACES_DDS_RET_OK) {
    return ::testing::AssertionFailure() << "wait_for_server: " << describe(ret);
  }
  return ::testing::AssertionSuccess();
}

void PrintTo(const MiddlewareCase & middleware, std::ostream * out)
{
  *out << middleware.name << (middleware.listener ? " listener" : " spin");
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
  int domain(int slot) const { return GetParam().domains.at(slot); }
  int load_domain(int slot) const { return GetParam().load_domains.at(slot); }
  const char * middleware() const { return GetParam().name; }
  // dds_peer's command for this case's server.
  const char * serve_command() const { return GetParam().listener ? "listen" : "serve"; }

  // Starts the test server on `domain` and waits until it says it is there.
  void start_server(ChildProcess & server, int domain_id)
  {
    ASSERT_TRUE(server.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
      {serve_command(), middleware(), std::to_string(domain_id)}));
    ASSERT_TRUE(server.wait_for_line("ready", 60s)) << "the server did not start";
  }

  // Stops the server with SIGTERM and returns its closing line of counters; `more` gets the
  // line of the counters of what was refused, lost or written without a reader.
  std::string stop_server(ChildProcess & server, std::string * more = nullptr)
  {
    server.send_signal(SIGTERM);
    std::string line;
    const bool said = server.read_line(line, 30s);
    std::string second;
    if (said && !server.read_line(second, 30s)) {
      second.clear();
    }
    if (more != nullptr) {
      *more = second;
    }
    const int status = server.wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server exit status " << status;
    return said ? line : "";
  }
};

// Reads one counter ("lost") of a line of counters ("backlog=0 lost=2 ..."); -1 when absent.
long long counter(const std::string & line, const std::string & name)
{
  const std::string key = name + "=";
  size_t at = line.find(key);
  while (at != std::string::npos && at != 0 && line[at - 1] != ' ') {
    at = line.find(key, at + 1);
  }
  return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size());
}

// A requester without a reply reader, as a broken or hostile peer is: a writer of well-formed
// requests on the service's request topic, each naming the caller it likes (Cyclone DDS: the
// client id of the request header; Fast DDS: the reply reader in the related sample identity),
// so that one writer can be many callers.
class RawRequester
{
public:
  RawRequester(const char * middleware, int domain)
  : cyclone_(std::strcmp(middleware, BRENQUIL_INTERFACES_DDS_CYCLONEDDS) == 0)
  {
    if (cyclone_) {
      writer_ = std::make_unique<brenquil::test::CycloneRawWriter>(domain, kTopic, kType);
    } else {
      auto fastdds = std::make_unique<brenquil::test::FastddsRawWriter>(domain, kTopic, kType);
      fastdds_writer_ = fastdds.get();
      writer_ = std::move(fastdds);
    }
  }

  bool wait_for_server(std::chrono::milliseconds timeout)
  {
    return writer_->ok() && writer_->wait_for_readers(1, timeout);
  }

  bool send(uint32_t caller, int64_t sequence, const std::vector<uint8_t> & ids, uint8_t command)
  {
    std::vector<uint8_t> bytes = {0x00, 0x01, 0x00, 0x00};  // CDR, little-endian
    const auto put = [&bytes](uint64_t value, size_t size) {
      for (size_t i = 0; i < size; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
      }
    };
    if (cyclone_) {
      put(0x5eed000000000000ULL | caller, 8);
      put(static_cast<uint64_t>(sequence), 8);
    }
    put(ids.size(), 4);
    bytes.insert(bytes.end(), ids.begin(), ids.end());
    bytes.push_back(command);
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    if (cyclone_) {
      return writer_->write(bytes);
    }
    eprosima::fastrtps::rtps::SampleIdentity related;
    eprosima::fastrtps::rtps::GUID_t reader;
    reader.guidPrefix.value[0] = 0x5e;
    reader.guidPrefix.value[1] = 0xed;
    std::memcpy(reader.guidPrefix.value + 4, &caller, sizeof caller);
    reader.entityId.value[3] = 0x04;  // a user reader, which nobody is
    related.writer_guid(reader);
    related.sequence_number(
      eprosima::fastrtps::rtps::SequenceNumber_t(static_cast<uint64_t>(sequence)));
    return fastdds_writer_->write(bytes, related);
  }

  // Until the server's reader has every request written: one it had not matched yet when they
  // came has them sent again, a heartbeat later.
  bool wait_for_acks(std::chrono::milliseconds timeout) { return writer_->wait_for_acks(timeout); }

  // Writes `bytes` as they are, for samples no well-behaved requester sends.
  bool send_raw(const std::vector<uint8_t> & bytes) { return writer_->write(bytes); }

private:
  static constexpr const char * kTopic = "rq/slave_controlRequest";
  static constexpr const char * kType = "brenquil_interfaces::srv::dds_::SlaveControl_Request_";
  bool cyclone_;
  std::unique_ptr<brenquil::test::RawWriter> writer_;
  brenquil::test::FastddsRawWriter * fastdds_writer_ = nullptr;  // writer_ on Fast DDS
};

// Makes `calls` calls on `client`, each checked against its request; "" when all were right.
std::string call_and_check(Client & client, int calls, uint8_t tag, int64_t timeout)
{
  OwnedRequest request;
  OwnedResponse response;
  for (int i = 0; i < calls; ++i) {
    request.set({tag, static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3)},
      static_cast<uint8_t>(i % 100));
    const auto ret = client.call(request, response, timeout);
    if (ret != BRENQUIL_INTERFACES_DDS_RET_OK) {
      return "call " + std::to_string(i) + ": " + describe(ret);
    }
    const std::string wrong = mismatch(request.value, response.value);
    if (!wrong.empty()) {
      return "call " + std::to_string(i) + ": " + wrong;
    }
  }
  return "";
}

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
  ASSERT_TRUE(found_server(client));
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
  ASSERT_TRUE(found_server(client));
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      OwnedRequest request;
      OwnedResponse response;
      for (int i = 0; i < calls && failures[t].empty(); ++i) {
        request.set({static_cast<uint8_t>(t), static_cast<uint8_t>(i)}, static_cast<uint8_t>(t));
        const auto ret = client.call(request, response);
        failures[t] = ret != BRENQUIL_INTERFACES_DDS_RET_OK ?
          describe(ret) :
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
  ASSERT_TRUE(found_server(client));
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
  } while (
    ret != BRENQUIL_INTERFACES_DDS_RET_NO_SERVER && std::chrono::steady_clock::now() < give_up);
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
  EXPECT_TRUE(
    ret == BRENQUIL_INTERFACES_DDS_RET_SERVER_GONE || ret == BRENQUIL_INTERFACES_DDS_RET_TIMEOUT)
    << describe(ret);
  EXPECT_LT(took, 3s);
}

TEST_P(ServiceTest, ARefusingHandlerSendsNoReplyAndTheServerGoesOn)
{
  ChildProcess server;
  start_server(server, domain(5));
  Client client(middleware(), domain(5));
  ASSERT_TRUE(found_server(client));
  OwnedRequest refused;
  refused.set({1}, kRefusedCommand);
  OwnedResponse response;
  EXPECT_EQ(client.call(refused, response, 500 * kMillisecond),
    BRENQUIL_INTERFACES_DDS_RET_TIMEOUT);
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
    ASSERT_TRUE(found_server(impatient));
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
  // The gone client's reply waits for its reader for a while, and is written unmatched once that
  // has passed, if the server is still there by then.
  const std::string line = stop_server(server);
  EXPECT_TRUE(line == "answered=1 dropped=0 refused=0" || line == "answered=2 dropped=0 refused=0")
    << line;
}

// 32 client processes calling at once, more than the ten requests ROS 2's default service QoS
// keeps: every call is answered, and with its own reply.
TEST_P(ServiceTest, ThirtyTwoClientProcessesLoseNoCall)
{
  constexpr int kClients = 32;
  const int calls = slowed_down() ? 10 : 100;
  // 33 participants on one machine: more Cyclone DDS participant indices than the loopback
  // configuration's 32.
  const std::string own_configuration[] = {
    "BRENQUIL_TEST_OWN_DDS_CONFIGURATION=1",
    std::string("CYCLONEDDS_URI=") + std::getenv("CYCLONEDDS_URI") +
      ",<Discovery><MaxAutoParticipantIndex>47</MaxAutoParticipantIndex></Discovery>",
    std::string("FASTRTPS_DEFAULT_PROFILES_FILE=") + std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE"),
  };
  const std::vector<std::string> environment(std::begin(own_configuration),
    std::end(own_configuration));
  if (load_domain(0) < 0) {
    GTEST_SKIP() << "left to the spinning servers";
  }
  const std::string domain_id = std::to_string(load_domain(0));
  ChildProcess server;
  ASSERT_TRUE(server.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
    {serve_command(), middleware(), domain_id}, environment));
  ASSERT_TRUE(server.wait_for_line("ready", 60s));
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(clients.back()->start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
      {"call", middleware(), domain_id, std::to_string(calls), "60"}, environment));
  }
  for (int c = 0; c < kClients; ++c) {
    std::string line;
    EXPECT_TRUE(clients[c]->read_line(line, 300s)) << "client " << c << " said nothing";
    EXPECT_EQ(line, "calls=" + std::to_string(calls)) << "client " << c;
    const int status = clients[c]->wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client " << c;
  }
  std::string more;
  EXPECT_EQ(stop_server(server, &more),
    "answered=" + std::to_string(kClients * calls) + " dropped=0 refused=0");
  EXPECT_EQ(counter(more, "backlog"), 0) << more;
  EXPECT_EQ(counter(more, "lost"), 0) << more;
}

// Requests from callers without a reply reader, each of whose replies used to hold the server
// for half a second: a good client is served meanwhile, well within its timeout.
TEST_P(ServiceTest, RequestersWithoutAReplyReaderHoldUpNoOtherCaller)
{
  constexpr int kCallers = 40;
  ChildProcess server;
  start_server(server, load_domain(1));
  RawRequester requester(middleware(), load_domain(1));
  ASSERT_TRUE(requester.wait_for_server(30s));
  Client client(middleware(), load_domain(1));
  ASSERT_TRUE(found_server(client));
  // Each caller twice: the second request of one whose reader never came does not wait again.
  for (int round = 1; round <= 2; ++round) {
    for (uint32_t caller = 0; caller < kCallers; ++caller) {
      ASSERT_TRUE(requester.send(caller, round, {static_cast<uint8_t>(caller)}, 1));
    }
  }
  // 80 half-second waits in a row would be 40 s; a stall shows as a timeout here.
  EXPECT_EQ(call_and_check(client, 5, 0xc0, 10 * kSecond), "");
  std::string more;
  const std::string line = stop_server(server, &more);
  // Replies that could reach nobody are not written (those given up before the server stopped
  // are counted).
  EXPECT_EQ(counter(line, "answered"), 5) << line;
  EXPECT_LE(counter(more, "without_reader"), 2 * kCallers) << more;
}

// A spin without limit that took a request whose caller's reply reader is not matched yet keeps
// going until that reply is settled: it used to return at once with the reply still kept, and a
// server spun once (or seldom) never sent it, though its handler had acted.
//
// A listener server keeps it the same way, and lets it go unwritten once its bound has passed.
TEST_P(ServiceTest, ASpinWithoutLimitDoesNotEndWhileItsReplyWaitsForTheReader)
{
  brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
  options.middleware = middleware();
  options.domain_id = GetParam().kept_reply_domain;
  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  // The handler reads its server's statistics, as a handler logging them would: on a listener
  // server it runs holding the server's lock, which the statistics must not wait for.
  struct Seen
  {
    brenquil_interfaces__dds__server_t * server;
    std::atomic<int> handled{0};
    std::atomic<int> statistics_read{0};
  } seen{&server};
  const auto handler = [](const Request *, Response *, void * context) {
    auto & seen = *static_cast<Seen *>(context);
    brenquil_interfaces__dds__server_statistics_t statistics{};
    if (brenquil_interfaces__dds__server_get_statistics(seen.server, &statistics) ==
      BRENQUIL_INTERFACES_DDS_RET_OK)
    {
      ++seen.statistics_read;
    }
    ++seen.handled;
    return true;
  };
  ASSERT_EQ(GetParam().listener ?
      brenquil_interfaces__dds__server_init_listener(&server, &options, handler, &seen) :
      brenquil_interfaces__dds__server_init(&server, &options, handler, &seen),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << brenquil_interfaces__dds__get_error_string();
  RawRequester requester(middleware(), GetParam().kept_reply_domain);
  ASSERT_TRUE(requester.wait_for_server(30s));
  ASSERT_TRUE(requester.send(7, 1, {1}, 1));
  const auto started = std::chrono::steady_clock::now();
  size_t answered = 0;
  brenquil_interfaces__dds__server_statistics_t statistics{};
  if (GetParam().listener) {
    EXPECT_EQ(brenquil_interfaces__dds__server_spin(&server, -1, &answered),
      BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT)
      << "a listener server is not spun";
    do {
      ASSERT_EQ(brenquil_interfaces__dds__server_get_statistics(&server, &statistics),
        BRENQUIL_INTERFACES_DDS_RET_OK);
      std::this_thread::sleep_for(10ms);
    } while (
      statistics.replies_without_reader == 0 && std::chrono::steady_clock::now() - started < 60s);
    EXPECT_EQ(statistics.answered, 0u);
  } else {
    EXPECT_EQ(brenquil_interfaces__dds__server_spin(&server, -1, &answered),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
    EXPECT_EQ(answered, 0u);
    ASSERT_EQ(brenquil_interfaces__dds__server_get_statistics(&server, &statistics),
      BRENQUIL_INTERFACES_DDS_RET_OK);
  }
  // The reply waits its whole bound for a reader nobody has, and is then given up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(statistics.replies_without_reader, 1u);
  EXPECT_EQ(seen.handled.load(), 1);
  EXPECT_EQ(seen.statistics_read.load(), 1);
  EXPECT_EQ(brenquil_interfaces__dds__server_fini(&server), BRENQUIL_INTERFACES_DDS_RET_OK);
}

// Malformed requests are dropped and counted, and the server answers the next caller: a listener
// server meets them on the middleware's thread, where nothing may unwind.
TEST_P(ServiceTest, MalformedRequestsAreDroppedAndServingGoesOn)
{
  if (GetParam().malformed_domain < 0) {
    GTEST_SKIP() << "a spinning server's drops are shown with its endpoints";
  }
  const int domain_id = GetParam().malformed_domain;
  ChildProcess server;
  start_server(server, domain_id);
  RawRequester requester(middleware(), domain_id);
  ASSERT_TRUE(requester.wait_for_server(30s));
  const std::vector<std::vector<uint8_t>> malformed = {
    {0x00, 0x01, 0x00, 0x00},                          // nothing after the encapsulation
    {0x00, 0x09, 0x00, 0x00, 1, 0, 0, 0, 1, 2, 3, 4},  // an encapsulation nobody writes
    {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
      15, 16, 17, 18, 19, 20},  // a length beyond the payload
  };
  for (const auto & bytes : malformed) {
    ASSERT_TRUE(requester.send_raw(bytes));
  }
  ASSERT_TRUE(requester.wait_for_acks(30s));
  Client client(middleware(), domain_id);
  ASSERT_TRUE(found_server(client));
  EXPECT_EQ(call_and_check(client, 5, 9, kCallTimeout), "");
  EXPECT_EQ(stop_server(server), "answered=5 dropped=3 refused=0");
}

// Two callers flooding the server with requests, each naming a new caller in every request, while
// a third, in a process of its own as a caller elsewhere is, makes ordinary calls: the third is
// answered every time, since callers take turns by the writer their requests come from.
TEST_P(ServiceTest, TwoFloodingCallersDoNotStarveAThird)
{
  const int calls = slowed_down() ? 5 : 20;
  const std::string domain_id = std::to_string(load_domain(2));
  ChildProcess server;
  start_server(server, load_domain(2));
  RawRequester flooders[] = {{middleware(), load_domain(2)}, {middleware(), load_domain(2)}};
  for (RawRequester & flooder : flooders) {
    ASSERT_TRUE(flooder.wait_for_server(30s));
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> flooded{0};
  // Each flooding request costs the server a millisecond of work, and each flooder sends five a
  // millisecond: ten times what the server can answer, so that its queues stay full, yet not so
  // many that the flood saturates a machine of two cores. An unbounded flood did there: Cyclone
  // DDS turned the third caller's request away among the flood's at the socket and at its full
  // reader, and its repair backed off for tens of seconds before the server could see it at all.
  constexpr int kFloodPerMillisecond = 5;
  // A listener server's handler must not block (it holds the middleware's delivery thread), so
  // its flood is of plain requests at the same rate: its turns still have two floods to share.
  const uint8_t flood_command = GetParam().listener ? 5 : brenquil::testing::kBusyCommand;
  std::thread flood([&] {
    auto next = std::chrono::steady_clock::now();
    for (int64_t sequence = 1; !stop;) {
      for (int burst = 0; burst < kFloodPerMillisecond; ++burst, ++sequence) {
        for (uint32_t f = 0; f < 2; ++f) {
          const uint32_t caller = f << 24 | static_cast<uint32_t>(sequence & 0xffffff);
          if (flooders[f].send(caller, sequence, {static_cast<uint8_t>(sequence)}, flood_command)) {
            ++flooded;
          }
        }
      }
      // Behind after a stall, the flood goes on at its rate rather than catching up at once.
      next = std::max(next + 1ms, std::chrono::steady_clock::now() - 5ms);
      std::this_thread::sleep_until(next);
    }
  });
  // The flood is under way before the calls start.
  while (flooded < 200) {
    std::this_thread::yield();
  }
  // A starved caller, as before the turns, was never answered: its request overwritten in the
  // reader or served behind the whole flood. Each call gets a minute.
  ChildProcess caller;
  const bool started = caller.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
    {"call", middleware(), domain_id, std::to_string(calls), "60"});
  std::string line, late, worst;
  const bool said = started && caller.read_line(line, 600s);
  stop = true;
  flood.join();
  ASSERT_TRUE(said) << "the caller said nothing";
  if (caller.read_line(late, 30s)) {
    (void)caller.read_line(worst, 30s);
  }
  EXPECT_EQ(line, "calls=" + std::to_string(calls))
    << "after " << flooded.load() << " flooding requests; " << late << ", " << worst;
  const int status = caller.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "caller exit status " << status;
  std::string more;
  const std::string served = stop_server(server, &more);
  // (The flooders' own writers keep their last ten and drop the rest unsent, which the reader
  // counts lost: no figure of "lost" is right here.)
  EXPECT_GE(counter(served, "answered"), calls) << served << "; " << more;
  // A listener server is handed the requests as they are delivered, one delivery at a time
  // while its handler works: its queues need not fill, the middleware's do.
  if (!GetParam().listener) {
    EXPECT_GT(counter(more, "backlog"), 0) << "the flood never outran the server: " << more;
  }
}

// A huge call's memory is given back: after one 64 MiB request and a few small ones the server
// holds little more than before it (Fast DDS used to keep a pool grown to the largest sample).
TEST_P(ServiceTest, AServerGivesBackTheMemoryOfAHugeCall)
{
  if (slowed_down()) {
    GTEST_SKIP() << "64 MiB under an emulator or memcheck takes minutes";
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine";
#endif
#if defined(__SANITIZE_THREAD__)
  // A listener server decodes and answers a request on the middleware's own thread, which under
  // ThreadSanitizer 64 MiB holds longer than a lease on a loaded machine: its peers then see it
  // gone, as the listener's contract warns of a handler that takes long.
  const size_t kHuge = GetParam().listener ? size_t{16} << 20 : size_t{64} << 20;
#else
  constexpr size_t kHuge = size_t{64} << 20;
#endif
  const auto resident = [](pid_t pid) {
    FILE * status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    long long kib = -1;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "VmRSS:", 6) == 0) {
        kib = std::atoll(line + 6);
      }
    }
    if (status != nullptr) {
      std::fclose(status);
    }
    return kib * 1024;
  };
  ChildProcess server;
  start_server(server, load_domain(3));
  Client client(middleware(), load_domain(3));
  ASSERT_TRUE(found_server(client));
  ASSERT_EQ(call_and_check(client, 5, 1, kCallTimeout), "");
  const long long before = resident(server.pid());
  ASSERT_GT(before, 0);
  {
    OwnedRequest huge;
    huge.set(std::vector<uint8_t>(kHuge, 2), 3);
    OwnedResponse response;
    ASSERT_EQ(client.call(huge, response, 120 * kSecond), BRENQUIL_INTERFACES_DDS_RET_OK);
    EXPECT_EQ(mismatch(huge.value, response.value), "");
  }
  ASSERT_EQ(call_and_check(client, 20, 2, kCallTimeout), "");
  const long long after = resident(server.pid());
  EXPECT_LT(after - before, static_cast<long long>(kHuge / 2))
    << "resident " << before << " bytes before the huge call, " << after << " after";
  stop_server(server);
}

// With a lease of one second, a server killed outright is seen as gone long before the
// middleware's default lease (10 s Cyclone DDS, 20 s Fast DDS) would have run out.
TEST_P(ServiceTest, AShortLeaseLetsAKilledServerBeSeenGoneSoon)
{
  ChildProcess server;
  ASSERT_TRUE(server.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
    {serve_command(), middleware(), std::to_string(load_domain(4)), "1000"}));
  ASSERT_TRUE(server.wait_for_line("ready", 60s));
  Client client(middleware(), load_domain(4));
  ASSERT_TRUE(found_server(client));
  ASSERT_EQ(call_and_check(client, 1, 4, kCallTimeout), "");
  server.send_signal(SIGKILL);
  server.wait(10s);
  const auto killed = std::chrono::steady_clock::now();
  OwnedRequest request;
  request.set({1}, 1);
  OwnedResponse response;
  brenquil_interfaces__dds__ret_t ret = BRENQUIL_INTERFACES_DDS_RET_OK;
  do {
    ret = client.call(request, response, 100 * kMillisecond);
  } while (
    ret != BRENQUIL_INTERFACES_DDS_RET_NO_SERVER && std::chrono::steady_clock::now() - killed < 9s);
  EXPECT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_NO_SERVER) << describe(ret);
}

INSTANTIATE_TEST_SUITE_P(Middlewares, ServiceTest, ::testing::ValuesIn(kMiddlewares),
  [](const ::testing::TestParamInfo<MiddlewareCase> & info) {
    // "fastrtps_cpp", "cyclonedds_cpp", and "..._listener" for the listener servers
    return std::string(info.param.name + 4) + (info.param.listener ? "_listener" : "");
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
    EXPECT_TRUE(
      ret == BRENQUIL_INTERFACES_DDS_RET_TIMEOUT || ret == BRENQUIL_INTERFACES_DDS_RET_NO_SERVER)
      << describe(ret);
    EXPECT_EQ(response.value.success.size, 0u) << "a foreign reply was taken for an answer";
    server.send_signal(SIGTERM);
    std::string line;
    EXPECT_TRUE(server.read_line(line, 30s));
    const int status = server.wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server: " << line;
  }
}

// Cyclone DDS gives each process on a machine a participant index of its own, up to
// MaxAutoParticipantIndex; the process that finds none left is told so by name.
TEST(CycloneParticipantIndex, RunningOutNamesMaxAutoParticipantIndex)
{
  const char * asan = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> two_indices = {
    "BRENQUIL_TEST_OWN_DDS_CONFIGURATION=1",
    std::string("CYCLONEDDS_URI=") + std::getenv("CYCLONEDDS_URI") +
      ",<Discovery><MaxAutoParticipantIndex>1</MaxAutoParticipantIndex></Discovery>",
    // Cyclone DDS leaks what it set up for a participant it then fails to create.
    std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") +
      "detect_leaks=0",
  };
  const std::string domain = "22";
  // The first is sure to have an index; one of the next few is sure to find none.
  ChildProcess servers[4];
  std::string line;
  size_t started = 0;
  for (; started < std::size(servers); ++started) {
    ChildProcess & server = servers[started];
    ASSERT_TRUE(server.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
      {"serve", BRENQUIL_INTERFACES_DDS_CYCLONEDDS, domain}, two_indices));
    ASSERT_TRUE(server.read_line(line, 60s));
    if (line != "ready") {
      break;
    }
  }
  ASSERT_GT(started, 0u) << line;
  ASSERT_LT(started, std::size(servers)) << "every server found an index";
  EXPECT_NE(line.find("participant failed"), std::string::npos) << line;
  EXPECT_NE(line.find("MaxAutoParticipantIndex"), std::string::npos) << line;
  const int status = servers[started].wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  for (size_t i = 0; i < started; ++i) {
    servers[i].send_signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(servers[i].wait(30s)));
  }
}

// Arguments the C API refuses before any middleware is involved.
TEST(ServiceApi, RefusesBadArgumentsWithALine)
{
  brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
  brenquil_interfaces__dds__client_t client =
    brenquil_interfaces__dds__get_zero_initialized_client();

  options.middleware = "rmw_connextdds";
  EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &options),
    BRENQUIL_INTERFACES_DDS_RET_UNSUPPORTED_MIDDLEWARE);
  const std::string line = brenquil_interfaces__dds__get_error_string();
  EXPECT_NE(line.find("rmw_fastrtps_cpp"), std::string::npos) << line;
  EXPECT_NE(line.find("rmw_cyclonedds_cpp"), std::string::npos) << line;

  // The lease duration: the middleware's by default; a negative, too short or too long one is
  // refused.
  options = brenquil_interfaces__dds__get_default_options();
  EXPECT_EQ(options.lease_duration_ns, BRENQUIL_INTERFACES_DDS_LEASE_DURATION_DEFAULT);
  for (const int64_t lease : {int64_t{-1}, int64_t{999'999}, INT64_MAX}) {
    options.lease_duration_ns = lease;
    EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &options),
      BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT)
      << lease;
    EXPECT_NE(std::string(brenquil_interfaces__dds__get_error_string()).find("lease"),
      std::string::npos);
  }

  options = brenquil_interfaces__dds__get_default_options();
  options.domain_id = 233;
  EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &options),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(client.impl, nullptr);

  EXPECT_EQ(brenquil_interfaces__dds__client_init(nullptr, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(brenquil_interfaces__dds__server_init(nullptr, nullptr, nullptr, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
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
