// The Fast DDS endpoints in one process: requests and replies of every shape across, replies
// matched to their calls, malformed samples dropped and counted, the callback's lifetime.
// Each test has a domain of its own (150 and up) so that ctest may run them side by side; the
// suite is fastdds_endpoints, in lower case, so that `ctest -R fastdds` selects it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fastrtps/xmlparser/XMLProfileManager.h>

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "endpoint_support.hpp"
#include "fastdds_raw_writer.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "transport/transport.hpp"

namespace
{

using namespace std::chrono_literals;
using brenquil::dds::ClientEndpoint;
using brenquil::dds::Code;
using brenquil::dds::EndpointConfig;
using brenquil::dds::Error;
using brenquil::dds::MessageMembers;
using brenquil::dds::RequestId;
using brenquil::dds::ServerEndpoint;
using brenquil::dds::Taken;
using brenquil::test::FastddsRawWriter;
using namespace brenquil::test::endpoints;

// The server's answer, derived from the request alone: one success per slave (odd ids succeed).
void answer(const Request & request, const std::string & message, Response & response)
{
  rosidl_runtime_c__boolean__Sequence__fini(&response.msg.success);
  rosidl_runtime_c__boolean__Sequence__init(&response.msg.success, request.msg.slave_ids.size);
  for (size_t i = 0; i < request.msg.slave_ids.size; ++i) {
    response.msg.success.data[i] = (request.msg.slave_ids.data[i] & 1) != 0;
  }
  rosidl_runtime_c__String__assignn(&response.msg.message, message.data(), message.size());
}

class fastdds_endpoints : public ::testing::Test
{
protected:
  static EndpointConfig config(uint32_t domain_id)
  {
    EndpointConfig config;
    config.domain_id = domain_id;
    config.service_name = "/slave_control";
    config.request_type = &request_type();
    config.response_type = &response_type();
    return config;
  }

  // brenquil_dds_loopback pins the profiles before main; no participant may start without them.
  void SetUp() override {ASSERT_NE(std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE"), nullptr);}

  std::unique_ptr<ServerEndpoint> make_server(uint32_t domain_id)
  {
    Error error;
    auto server = brenquil::dds::fastdds::create_server(config(domain_id), error);
    EXPECT_FALSE(error) << error.message;
    return server;
  }

  std::unique_ptr<ClientEndpoint> make_client(uint32_t domain_id)
  {
    Error error;
    auto client = brenquil::dds::fastdds::create_client(config(domain_id), error);
    EXPECT_FALSE(error) << error.message;
    return client;
  }
};

struct Shape
{
  const char * name;
  std::vector<uint8_t> ids;
  uint8_t command;
  std::string message;
};

std::vector<uint8_t> mebibyte_of_ids()
{
  std::vector<uint8_t> ids(1u << 20);
  for (size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  return ids;
}

TEST_F(fastdds_endpoints, RequestsAndRepliesOfEveryShapeCrossIntact)
{
  const Shape shapes[] = {
    {"empty", {}, 0, ""},
    {"a few slaves", {1, 2, 3, 200}, 7, "ok"},
    {"1 MiB of slave ids and a long message", mebibyte_of_ids(), 255,
      std::string(200000, 'm') + "end"},
  };
  auto server = make_server(150);
  auto client = make_client(150);
  ASSERT_TRUE(server && client);
  ReplySignal signal;
  signal.attach(*client);
  ASSERT_TRUE(eventually([&] {return client->server_available();}));

  for (const Shape & shape : shapes) {
    SCOPED_TRACE(shape.name);
    Request sent(shape.ids, shape.command);
    int64_t sequence = 0;
    ASSERT_FALSE(client->send_request(&sent.msg, sequence));

    Request received;
    RequestId id;
    ASSERT_EQ(take_request_within(*server, id, received), Taken::sample);
    EXPECT_EQ(id.sequence, sequence) << "the request's id is the sequence its writer gave it";
    EXPECT_EQ(received.ids(), shape.ids);
    EXPECT_EQ(received.msg.command, shape.command);

    Response reply;
    answer(received, shape.message, reply);
    ASSERT_FALSE(reply_when_matched(*server, id, &reply.msg));

    Response got;
    int64_t answered = -1;
    ASSERT_EQ(signal.take(*client, answered, got), Taken::sample);
    EXPECT_EQ(answered, sequence);
    EXPECT_EQ(got.success(), expected_success(shape.ids));
    EXPECT_EQ(got.message(), shape.message);
  }
  EXPECT_EQ(server->dropped_samples(), 0u);
  EXPECT_EQ(client->dropped_samples(), 0u);
}

// The response type with its decodes counted: decoding a reply always asks the length of its
// `success` sequence, which nothing else on a client's side does. One counter per instance, since
// a descriptor holds plain function pointers.
template<int kInstance>
class CountedResponseType
{
public:
  static const MessageMembers & get()
  {
    static const MessageMembers counted = [] {
        const MessageMembers & plain = response_type();
        static std::vector<rosidl_typesupport_introspection_c__MessageMember> members(
          plain.members_, plain.members_ + plain.member_count_);
        for (auto & member : members) {
          if (std::strcmp(member.name_, "success") == 0) {
            plain_size_ = member.size_function;
            member.size_function = &counted_size;
          }
        }
        MessageMembers copy = plain;
        copy.members_ = members.data();
        return copy;
      }();
    return counted;
  }

  static int decodes() {return decodes_.load();}

private:
  static size_t counted_size(const void * field)
  {
    ++decodes_;
    return plain_size_(field);
  }

  static inline std::atomic<int> decodes_{0};
  static inline size_t (*plain_size_)(const void *) = nullptr;
};

TEST_F(fastdds_endpoints, RepliesFindTheirCallsBySequenceAndOnlyTheirClient)
{
  auto server = make_server(151);
  // The bystander's replies are counted as they are decoded: another client's reply is looked at
  // by its identity alone, never decoded, so that a reply to one of N clients costs one decode.
  EndpointConfig caller_config = config(151);
  caller_config.response_type = &CountedResponseType<0>::get();
  EndpointConfig bystander_config = config(151);
  bystander_config.response_type = &CountedResponseType<1>::get();
  Error error;
  auto caller = brenquil::dds::fastdds::create_client(caller_config, error);
  ASSERT_FALSE(error) << error.message;
  auto bystander = brenquil::dds::fastdds::create_client(bystander_config, error);
  ASSERT_FALSE(error) << error.message;
  ASSERT_TRUE(server && caller && bystander);
  ReplySignal caller_signal;
  ReplySignal bystander_signal;
  caller_signal.attach(*caller);
  bystander_signal.attach(*bystander);
  ASSERT_TRUE(eventually([&] {return caller->server_available() && bystander->server_available();}));

  std::map<int64_t, uint8_t> command_of;
  for (uint8_t command : {10, 20, 30}) {
    Request request({command}, command);
    int64_t sequence = 0;
    ASSERT_FALSE(caller->send_request(&request.msg, sequence));
    command_of[sequence] = command;
  }
  ASSERT_EQ(command_of.size(), 3u) << "each request has a sequence of its own";

  std::vector<std::pair<RequestId, uint8_t>> taken;
  for (int i = 0; i < 3; ++i) {
    Request request;
    RequestId id;
    ASSERT_EQ(take_request_within(*server, id, request), Taken::sample);
    taken.emplace_back(id, request.msg.command);
  }
  // Answered last first, so only the sequence can pair a reply with its call.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    Request request({it->second}, it->second);
    Response reply;
    answer(request, "command " + std::to_string(it->second), reply);
    ASSERT_FALSE(reply_when_matched(*server, it->first, &reply.msg));
  }

  for (int i = 0; i < 3; ++i) {
    Response reply;
    int64_t sequence = 0;
    ASSERT_EQ(caller_signal.take(*caller, sequence, reply), Taken::sample);
    ASSERT_EQ(command_of.count(sequence), 1u) << "reply to an unknown sequence " << sequence;
    EXPECT_EQ(reply.message(), "command " + std::to_string(command_of[sequence]));
    command_of.erase(sequence);
  }
  Response none;
  int64_t sequence = 0;
  EXPECT_EQ(bystander_signal.take(*bystander, sequence, none, 300ms), Taken::none)
    << "another client's replies are skipped";
  EXPECT_EQ(CountedResponseType<0>::decodes(), 3) << "each of the caller's replies decoded once";
  EXPECT_EQ(CountedResponseType<1>::decodes(), 0) << "another client's replies were decoded";
  EXPECT_EQ(bystander->dropped_samples(), 0u);
}

TEST_F(fastdds_endpoints, RequestsSentFromManyThreadsAllGetTheirReplies)
{
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  auto server = make_server(152);
  auto client = make_client(152);
  ASSERT_TRUE(server && client);
  ReplySignal signal;
  signal.attach(*client);
  ASSERT_TRUE(eventually([&] {return client->server_available();}));

  // At most a history's depth in flight: keep last 10 may replace what was not taken yet.
  std::counting_semaphore<8> in_flight(8);
  std::mutex sent_mutex;
  std::map<int64_t, uint8_t> command_of;
  std::atomic<bool> send_failed{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          in_flight.acquire();
          const auto command = static_cast<uint8_t>(t * kPerThread + i);
          Request request({command}, command);
          int64_t sequence = 0;
          if (client->send_request(&request.msg, sequence)) {
            send_failed = true;
          }
          std::lock_guard<std::mutex> lock(sent_mutex);
          command_of[sequence] = command;
        }
      });
  }
  std::atomic<bool> serving{true};
  std::thread server_thread([&] {
      while (serving) {
        Request request;
        RequestId id;
        if (server->wait_for_request(50ms) && server->take_request(id, &request.msg) == Taken::sample) {
          Response reply;
          answer(request, std::to_string(request.msg.command), reply);
          reply_when_matched(*server, id, &reply.msg);
        }
      }
    });

  std::map<int64_t, std::string> replies;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    Response reply;
    int64_t sequence = 0;
    if (signal.take(*client, sequence, reply) != Taken::sample) {
      break;
    }
    replies[sequence] = reply.message();
    in_flight.release();
  }
  for (auto & sender : senders) {
    sender.join();
  }
  serving = false;
  server_thread.join();

  EXPECT_FALSE(send_failed);
  ASSERT_EQ(command_of.size(), size_t{kThreads * kPerThread}) << "sequences repeated";
  ASSERT_EQ(replies.size(), command_of.size());
  for (const auto & [sequence, command] : command_of) {
    EXPECT_EQ(replies[sequence], std::to_string(command)) << "sequence " << sequence;
  }
}

struct Malformed
{
  const char * name;
  std::vector<uint8_t> payload;
};

TEST_F(fastdds_endpoints, MalformedRequestsAreDroppedCountedAndServingGoesOn)
{
  // Each still malformed once the wire has padded it with zeros to a multiple of four bytes, as
  // it reaches a reader of another participant.
  const Malformed requests[] = {
    {"no sequence length", {0x00, 0x01}},
    {"unknown encapsulation", {0x12, 0x34, 0, 0, 0, 0, 0, 0, 5}},
    {"ids cut short", {0x00, 0x01, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4}},
    {"count beyond the payload", {0x00, 0x01, 0, 0, 0xff, 0xff, 0xff, 0x7f, 1, 2}},
    {"command missing", {0x00, 0x01, 0, 0, 4, 0, 0, 0, 9, 9, 9, 9}},
  };
  auto server = make_server(153);
  ASSERT_TRUE(server);
  FastddsRawWriter raw(153, "rq/slave_controlRequest", brenquil::dds::dds_type_name(request_type()));
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.wait_for_readers(1, kDiscovery));

  uint64_t dropped = 0;
  for (const Malformed & row : requests) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(raw.write(row.payload));
    Request request;
    RequestId id;
    EXPECT_EQ(take_request_within(*server, id, request), Taken::dropped);
    EXPECT_EQ(server->dropped_samples(), ++dropped);
  }

  // A sample without a single byte never reaches the endpoint: the reader's payloads are
  // allocated at each sample's size, and Fast DDS has none for it. It holds up only its own
  // writer's later samples, which reliable delivery keeps in order behind it; nobody else's.
  FastddsRawWriter empty(153, "rq/slave_controlRequest",
    brenquil::dds::dds_type_name(request_type()));
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty.wait_for_readers(1, kDiscovery));
  ASSERT_TRUE(empty.write(std::vector<uint8_t>{}));

  // Big-endian CDR is read too: ids {4, 5}, command 9.
  ASSERT_TRUE(raw.write(std::vector<uint8_t>{0x00, 0x00, 0, 0, 0, 0, 0, 2, 4, 5, 9}));
  {
    Request request;
    RequestId id;
    ASSERT_EQ(take_request_within(*server, id, request), Taken::sample);
    EXPECT_EQ(request.ids(), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(request.msg.command, 9);
  }

  auto client = make_client(153);
  ASSERT_TRUE(client);
  ReplySignal signal;
  signal.attach(*client);
  ASSERT_TRUE(eventually([&] {return client->server_available();}));
  Request good({1, 2}, 3);
  int64_t sequence = 0;
  ASSERT_FALSE(client->send_request(&good.msg, sequence));
  Request request;
  RequestId id;
  ASSERT_EQ(take_request_within(*server, id, request), Taken::sample);
  Response reply;
  answer(request, "still serving", reply);
  ASSERT_FALSE(reply_when_matched(*server, id, &reply.msg));
  Response got;
  int64_t answered = 0;
  ASSERT_EQ(signal.take(*client, answered, got), Taken::sample);
  EXPECT_EQ(answered, sequence);
  EXPECT_EQ(got.message(), "still serving");
  EXPECT_EQ(server->dropped_samples(), dropped);
}

TEST_F(fastdds_endpoints, MalformedRepliesToTheClientAreDroppedAndCounted)
{
  const Malformed replies[] = {
    {"string without its terminator", {0x00, 0x01, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'o', 'k', '!'}},
    {"string beyond the payload", {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0, 'o', 0}},
    {"boolean neither 0 nor 1", {0x00, 0x01, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}},
    {"unknown encapsulation", {0x00, 0x09, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  auto server = make_server(154);
  auto client = make_client(154);
  ASSERT_TRUE(server && client);
  ReplySignal signal;
  signal.attach(*client);
  FastddsRawWriter raw(154, "rr/slave_controlReply", brenquil::dds::dds_type_name(response_type()));
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(eventually([&] {return client->server_available();}));
  ASSERT_TRUE(raw.wait_for_readers(1, kDiscovery));

  Request sent({1}, 1);
  int64_t sequence = 0;
  ASSERT_FALSE(client->send_request(&sent.msg, sequence));
  Request request;
  RequestId id;
  ASSERT_EQ(take_request_within(*server, id, request), Taken::sample);

  // Written as the server would address them, so that only their bytes are wrong.
  eprosima::fastrtps::rtps::SampleIdentity to_client;
  std::memcpy(to_client.writer_guid().guidPrefix.value, id.client.data(), 12);
  std::memcpy(to_client.writer_guid().entityId.value, id.client.data() + 12, 4);
  to_client.sequence_number(eprosima::fastrtps::rtps::SequenceNumber_t(
      static_cast<uint64_t>(id.sequence)));
  uint64_t dropped = 0;
  for (const Malformed & row : replies) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(raw.write(row.payload, to_client));
    Response got;
    int64_t answered = 0;
    EXPECT_EQ(signal.take(*client, answered, got), Taken::dropped);
    EXPECT_EQ(answered, sequence) << "a dropped reply still names its call";
    EXPECT_EQ(client->dropped_samples(), ++dropped);
  }

  // A string of length 0 without its terminator is the empty string, as Fast CDR reads it.
  ASSERT_TRUE(raw.write(std::vector<uint8_t>{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, to_client));
  {
    Response got({}, "left over");
    int64_t answered = 0;
    ASSERT_EQ(signal.take(*client, answered, got), Taken::sample);
    EXPECT_EQ(answered, sequence);
    EXPECT_EQ(got.message(), "");
    EXPECT_EQ(client->dropped_samples(), dropped);
  }

  Response reply;
  answer(request, "the real one", reply);
  ASSERT_FALSE(reply_when_matched(*server, id, &reply.msg));
  Response got;
  int64_t answered = 0;
  ASSERT_EQ(signal.take(*client, answered, got), Taken::sample);
  EXPECT_EQ(answered, sequence);
  EXPECT_EQ(got.message(), "the real one");
}

TEST_F(fastdds_endpoints, ServerAvailableFollowsTheServer)
{
  auto client = make_client(155);
  ASSERT_TRUE(client);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(client->server_available()) << "no server yet";
  auto server = make_server(155);
  ASSERT_TRUE(server);
  EXPECT_TRUE(eventually([&] {return client->server_available();}));
  server.reset();
  EXPECT_TRUE(eventually([&] {return !client->server_available();}))
    << "a server that left is no longer available";
}

// The server's wait for a caller's reply reader lives above the endpoint, which only answers
// whether it is there: never for a caller that never came, and for a client once matched.
TEST_F(fastdds_endpoints, TheReplyReaderOfACallerIsMatchedOnlyWhenItIsThere)
{
  auto server = make_server(158);
  auto client = make_client(158);
  ASSERT_TRUE(server && client);
  ASSERT_TRUE(eventually([&] {return client->server_available();}));
  Request request({1}, 1);
  int64_t sequence = 0;
  ASSERT_FALSE(client->send_request(&request.msg, sequence));
  Request taken;
  RequestId id;
  ASSERT_EQ(take_request_within(*server, id, taken), Taken::sample);
  EXPECT_TRUE(eventually([&] {return server->reply_reader_matched(id);}));

  RequestId nobody = id;
  nobody.client.fill(0x5a);
  EXPECT_FALSE(server->reply_reader_matched(nobody));
  Response reply;
  EXPECT_FALSE(server->send_reply(nobody, &reply.msg)) << "the endpoint writes what it is given";
}

// A server made and gone while a client of the same process is still discovering it, and the
// client deleted after: with Fast DDS's delivery between participants of one process by pointer,
// the client's deletion followed a pointer to the server's deleted reader (a crash in about one
// of fifty such runs on a loaded machine). Participants of ours never deliver to each other so.
TEST_F(fastdds_endpoints, AServerGoneWhileAClientOfTheProcessDiscoversItLeavesTheClientWhole)
{
  for (int round = 0; round < 20; ++round) {
    auto client = make_client(159);
    auto server = make_server(159);
    ASSERT_TRUE(client && server);
    server.reset();
    client.reset();
  }
  EXPECT_EQ(eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings().intraprocess_delivery,
    eprosima::fastrtps::INTRAPROCESS_OFF);
}

TEST_F(fastdds_endpoints, NoCallbackRunsAfterTheClientIsDestroyed)
{
  auto server = make_server(156);
  auto client = make_client(156);
  ASSERT_TRUE(server && client);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> ran_after{false};
  std::atomic<int> started{0};
  client->on_reply_available([&] {
      ++started;
      std::this_thread::sleep_for(100ms);  // still running when the destructor starts
      if (destroyed) {
        ran_after = true;
      }
    });
  ASSERT_TRUE(eventually([&] {return client->server_available();}));
  for (uint8_t command = 0; command < 3; ++command) {
    Request request({command}, command);
    int64_t sequence = 0;
    ASSERT_FALSE(client->send_request(&request.msg, sequence));
    Request taken;
    RequestId id;
    ASSERT_EQ(take_request_within(*server, id, taken), Taken::sample);
    Response reply;
    answer(taken, "x", reply);
    ASSERT_FALSE(reply_when_matched(*server, id, &reply.msg));
  }
  ASSERT_TRUE(eventually([&] {return started > 0;}));
  client.reset();
  destroyed = true;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ran_after);
}

TEST_F(fastdds_endpoints, CreationRefusesBadConfigurationsWithAnError)
{
  EndpointConfig no_types = config(157);
  no_types.request_type = nullptr;
  EndpointConfig missing_enclave = config(157);
  missing_enclave.security = brenquil::dds::SecurityFiles{
    "/nonexistent/identity_ca.cert.pem", "/nonexistent/cert.pem", "/nonexistent/key.pem",
    "/nonexistent/permissions_ca.cert.pem", "/nonexistent/governance.p7s",
    "/nonexistent/permissions.p7s"};
  const struct
  {
    const char * name;
    EndpointConfig config;
    Code code;
  } rows[] = {
    {"a message type missing", no_types, Code::invalid_argument},
    // The service checks an enclave's files before an endpoint is made with them; what the
    // middleware still refuses is a middleware failure, the enclave named.
    {"security files missing", missing_enclave, Code::error},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE(row.name);
    Error server_error;
    EXPECT_EQ(brenquil::dds::fastdds::create_server(row.config, server_error), nullptr);
    EXPECT_EQ(server_error.code, row.code) << server_error.message;
    Error client_error;
    EXPECT_EQ(brenquil::dds::fastdds::create_client(row.config, client_error), nullptr);
    EXPECT_EQ(client_error.code, row.code) << client_error.message;
  }
}

}  // namespace
