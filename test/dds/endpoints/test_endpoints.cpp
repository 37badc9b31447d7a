// What both middlewares' endpoints must do alike, one body each, run on each middleware: server
// and client in one process, requests and replies of several shapes, replies found by their
// sequence and kept to their own client (never decoded by another), calls from many threads, the
// callback's lifetime. What only one middleware has stays in its own folder (cyclone/, fastdds/).
// Each test has a domain of its own on each middleware, so that ctest may run them side by side;
// the instances are named cyclonedds and fastdds, in lower case, so that `ctest -R fastdds`
// selects them with the rest of Fast DDS's tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.hpp"
#include "transport/transport.hpp"

namespace
{

using namespace brenquil::test::endpoints;

// A middleware as these tests take it: its name for the neutral factories, the configuration
// brenquil_dds_loopback pins for it, how much of a request's client id names the client, and its
// domains (the map in test/dds/CMakeLists.txt: 100-106 Cyclone DDS's endpoints, 150-159 Fast
// DDS's).
struct Middleware
{
  const char * name;
  brenquil::dds::Middleware id;
  const char * configuration_variable;
  size_t client_id_bytes;  // the rest of RequestId::client is zero
  struct
  {
    uint32_t refusal;
    uint32_t round_trip;
    uint32_t own_replies;
    uint32_t threads;
    uint32_t callback;
  } domains;
};

const Middleware kMiddlewares[] = {
  {"cyclonedds", brenquil::dds::Middleware::cyclonedds, "CYCLONEDDS_URI", 8,
    {.refusal = 100, .round_trip = 101, .own_replies = 102, .threads = 103, .callback = 106}},
  {"fastdds", brenquil::dds::Middleware::fastdds, "FASTRTPS_DEFAULT_PROFILES_FILE", 16,
    {.refusal = 157, .round_trip = 150, .own_replies = 151, .threads = 152, .callback = 156}},
};

// Test names and failures show the middleware by its name, not as the struct's bytes.
void PrintTo(const Middleware & middleware, std::ostream * out)
{
  *out << middleware.name;
}

// Answers one request with the test server's successes and `message`.
bool serve_one(ServerEndpoint & server, const std::string & message)
{
  Request request;
  RequestId id;
  if (take_request_within(server, id, request) != Taken::sample) {
    return false;
  }
  Response response(expected_success(request.ids()), message);
  return reply_when_matched(server, id, &response.msg).ok();
}

// The response type with its decodes counted: decoding a reply always asks the length of its
// `success` sequence, which nothing else on a client's side does. One counter per instance, since
// a descriptor holds plain function pointers; each test asks for instances of its own.
template<int kInstance>
class CountedResponseType
{
public:
  static const MessageMembers & get()
  {
    static const MessageMembers counted = [] {
      const MessageMembers & plain = response_type();
      static std::vector<rosidl_typesupport_introspection_c__MessageMember> members(plain.members_,
        plain.members_ + plain.member_count_);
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

  static int decodes() { return decodes_.load(); }

private:
  static size_t counted_size(const void * field)
  {
    ++decodes_;
    return plain_size_(field);
  }

  static inline std::atomic<int> decodes_{0};
  static inline size_t (*plain_size_)(const void *) = nullptr;
};

class Endpoints : public ::testing::TestWithParam<Middleware>
{
protected:
  // brenquil_dds_loopback pins the configuration before main; no participant may start without it.
  void SetUp() override { ASSERT_NE(std::getenv(GetParam().configuration_variable), nullptr); }

  std::unique_ptr<ServerEndpoint> make_server(const EndpointConfig & config)
  {
    Error error;
    auto server = brenquil::dds::create_server_endpoint(GetParam().id, config, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return server;
  }

  std::unique_ptr<ClientEndpoint> make_client(const EndpointConfig & config)
  {
    Error error;
    auto client = brenquil::dds::create_client_endpoint(GetParam().id, config, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return client;
  }

  // A server and a client of the test service on `domain`, the client's replies signalled, once
  // the client sees the server.
  void connect(uint32_t domain)
  {
    server_ = make_server(service_config(domain));
    client_ = make_client(service_config(domain));
    ASSERT_TRUE(server_ && client_);
    signal_.attach(*client_);
    ASSERT_TRUE(eventually([&] { return client_->server_available(); }));
  }

  std::unique_ptr<ServerEndpoint> server_;
  ReplySignal signal_;  // before the client, which calls it until it is destroyed
  std::unique_ptr<ClientEndpoint> client_;
};

TEST_P(Endpoints, RefuseAConfigWithoutTypes)
{
  EndpointConfig no_request_type = service_config(GetParam().domains.refusal);
  no_request_type.request_type = nullptr;
  EndpointConfig no_response_type = service_config(GetParam().domains.refusal);
  no_response_type.response_type = nullptr;
  const struct
  {
    const char * name;
    EndpointConfig config;
  } rows[] = {
    {"no request type", no_request_type},
    {"no response type", no_response_type},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE(row.name);
    Error server_error;
    EXPECT_EQ(brenquil::dds::create_server_endpoint(GetParam().id, row.config, server_error),
      nullptr);
    EXPECT_EQ(server_error.code, Code::invalid_argument) << server_error.message;
    EXPECT_FALSE(server_error.message.empty());
    Error client_error;
    EXPECT_EQ(brenquil::dds::create_client_endpoint(GetParam().id, row.config, client_error),
      nullptr);
    EXPECT_EQ(client_error.code, Code::invalid_argument) << client_error.message;
    EXPECT_FALSE(client_error.message.empty());
  }
}

Bytes numbered_ids(size_t count, unsigned step, unsigned start)
{
  Bytes ids(count);
  for (size_t i = 0; i < count; ++i) {
    ids[i] = static_cast<uint8_t>(i * step + start);
  }
  return ids;
}

TEST_P(Endpoints, CarryRequestsAndRepliesOfEveryShapeIntact)
{
  const struct
  {
    const char * name;
    Bytes ids;
    uint8_t command;
    std::string message;
  } shapes[] = {
    {"empty", {}, 0, ""},
    {"one slave", {3}, 1, "ok"},
    {"several slaves", {1, 2, 3, 4, 200}, 255, "command 255"},
    {"a thousand slaves", numbered_ids(1000, 7, 0), 42, std::string(1000 % 300, 'x')},
    {"1 MiB of slave ids and a long message", numbered_ids(1u << 20, 31, 7), 255,
      std::string(200000, 'm') + "end"},
  };
  const uint32_t domain = GetParam().domains.round_trip;
  ASSERT_NO_FATAL_FAILURE(connect(domain));

  int64_t expected_sequence = 0;
  for (const auto & shape : shapes) {
    SCOPED_TRACE(shape.name);
    Request sent(shape.ids, shape.command);
    int64_t sequence = 0;
    ASSERT_TRUE(client_->send_request(&sent.msg, sequence).ok());
    EXPECT_EQ(sequence, ++expected_sequence) << "sequence numbers start at 1 and grow per call";

    Request received;
    RequestId id;
    ASSERT_EQ(take_request_within(*server_, id, received), Taken::sample);
    EXPECT_EQ(id.sequence, sequence) << "the request's id is the sequence its writer gave it";
    const size_t named = GetParam().client_id_bytes;
    EXPECT_NE(Bytes(id.client.begin(), id.client.begin() + named), Bytes(named, 0))
      << "the client id fills the first " << named << " bytes";
    EXPECT_EQ(Bytes(id.client.begin() + named, id.client.end()), Bytes(16 - named, 0));
    EXPECT_EQ(received.ids(), shape.ids);
    EXPECT_EQ(received.msg.command, shape.command);

    Response reply(expected_success(received.ids()), shape.message);
    ASSERT_TRUE(reply_when_matched(*server_, id, &reply.msg).ok());
    Response back;
    int64_t answered = -1;
    ASSERT_EQ(signal_.take(*client_, answered, back), Taken::sample);
    EXPECT_EQ(answered, sequence);
    EXPECT_EQ(back.success(), expected_success(shape.ids));
    EXPECT_EQ(back.message(), shape.message);
  }
  EXPECT_EQ(server_->dropped_samples(), 0u);
  EXPECT_EQ(client_->dropped_samples(), 0u);
}

TEST_P(Endpoints, FindEachReplysCallBySequenceAndKeepItToItsClient)
{
  const uint32_t domain = GetParam().domains.own_replies;
  auto server = make_server(service_config(domain));
  // The two clients' replies are counted as they are decoded: another client's reply is looked at
  // by its identity alone, never decoded, so that a reply to one of N clients costs one decode.
  // Each middleware's instance counts with types of its own.
  const bool cyclone = GetParam().id == brenquil::dds::Middleware::cyclonedds;
  EndpointConfig caller_config = service_config(domain);
  caller_config.response_type =
    cyclone ? &CountedResponseType<0>::get() : &CountedResponseType<2>::get();
  EndpointConfig bystander_config = service_config(domain);
  bystander_config.response_type =
    cyclone ? &CountedResponseType<1>::get() : &CountedResponseType<3>::get();
  const auto caller_decodes =
    cyclone ? &CountedResponseType<0>::decodes : &CountedResponseType<2>::decodes;
  const auto bystander_decodes =
    cyclone ? &CountedResponseType<1>::decodes : &CountedResponseType<3>::decodes;
  auto caller = make_client(caller_config);
  auto bystander = make_client(bystander_config);
  ASSERT_TRUE(server && caller && bystander);
  ReplySignal caller_signal;
  ReplySignal bystander_signal;
  caller_signal.attach(*caller);
  bystander_signal.attach(*bystander);
  ASSERT_TRUE(
    eventually([&] { return caller->server_available() && bystander->server_available(); }));

  std::map<int64_t, uint8_t> command_of;
  for (uint8_t command : {10, 20, 30}) {
    Request request({command}, command);
    int64_t sequence = 0;
    ASSERT_TRUE(caller->send_request(&request.msg, sequence).ok());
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
    Response reply(expected_success({it->second}), "command " + std::to_string(it->second));
    ASSERT_TRUE(reply_when_matched(*server, it->first, &reply.msg).ok());
  }

  for (int i = 0; i < 3; ++i) {
    Response reply;
    int64_t sequence = 0;
    ASSERT_EQ(caller_signal.take(*caller, sequence, reply), Taken::sample);
    ASSERT_EQ(command_of.count(sequence), 1u) << "reply to an unknown sequence " << sequence;
    EXPECT_EQ(reply.message(), "command " + std::to_string(command_of[sequence]));
    EXPECT_EQ(reply.success(), expected_success({command_of[sequence]}));
    command_of.erase(sequence);
  }
  // The same replies reached the bystander's reader too; they are passed over.
  Response none;
  int64_t sequence = 0;
  EXPECT_EQ(bystander_signal.take(*bystander, sequence, none, 500ms), Taken::none)
    << "another client's replies are skipped";
  EXPECT_EQ(caller_decodes(), 3) << "each of the caller's replies decoded once";
  EXPECT_EQ(bystander_decodes(), 0) << "another client's replies were decoded";
  EXPECT_EQ(bystander->dropped_samples(), 0u);
}

TEST_P(Endpoints, AnswerEveryCallFromManyThreadsUnderSequencesOfTheirOwn)
{
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  const uint32_t domain = GetParam().domains.threads;
  ASSERT_NO_FATAL_FAILURE(connect(domain));

  // At most a history's depth in flight: keep last 10 may replace what was not taken yet.
  std::counting_semaphore<8> in_flight(8);
  std::mutex sent_mutex;
  std::map<int64_t, uint8_t> command_of;
  std::atomic<bool> send_failed{false};
  std::atomic<bool> reply_failed{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        in_flight.acquire();
        const auto command = static_cast<uint8_t>(t * kPerThread + i);
        Request request({command}, command);
        int64_t sequence = 0;
        if (!client_->send_request(&request.msg, sequence).ok()) {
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
      if (server_->wait_for_request(50ms) &&
        server_->take_request(id, &request.msg) == Taken::sample) {
        Response reply(expected_success(request.ids()), std::to_string(request.msg.command));
        if (!reply_when_matched(*server_, id, &reply.msg).ok()) {
          reply_failed = true;
        }
      }
    }
  });

  std::map<int64_t, std::string> replies;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    Response reply;
    int64_t sequence = 0;
    if (signal_.take(*client_, sequence, reply) != Taken::sample) {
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
  EXPECT_FALSE(reply_failed);
  ASSERT_EQ(command_of.size(), size_t{kThreads * kPerThread}) << "sequences repeated";
  EXPECT_EQ(command_of.begin()->first, 1) << "sequences start at 1, one per call";
  EXPECT_EQ(command_of.rbegin()->first, int64_t{kThreads * kPerThread});
  ASSERT_EQ(replies.size(), command_of.size());
  for (const auto & [sequence, command] : command_of) {
    EXPECT_EQ(replies[sequence], std::to_string(command)) << "sequence " << sequence;
  }
}

// The callback may run on a middleware thread until the destructor returns, and never after: one
// still running when the destructor starts is waited for. What it touches is shared, so that a
// late call is counted rather than a crash.
TEST_P(Endpoints, RunNoCallbackAfterTheClientIsDestroyed)
{
  const uint32_t domain = GetParam().domains.callback;
  auto server = make_server(service_config(domain));
  ASSERT_TRUE(server);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto client = make_client(service_config(domain));
    ASSERT_TRUE(client);
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto late_calls = std::make_shared<std::atomic<int>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    client->on_reply_available([destroyed, late_calls, calls] {
      ++*calls;
      std::this_thread::sleep_for(100ms);  // still running when the destructor starts
      if (destroyed->load()) {
        ++*late_calls;
      }
    });
    ASSERT_TRUE(eventually([&] { return client->server_available(); }));
    for (uint8_t command = 0; command < 3; ++command) {
      Request request({command}, command);
      int64_t sequence = 0;
      ASSERT_TRUE(client->send_request(&request.msg, sequence).ok());
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(serve_one(*server, "x"));
    }
    ASSERT_TRUE(eventually([&] { return calls->load() > 0; }));
    client.reset();
    destroyed->store(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(late_calls->load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(, Endpoints, ::testing::ValuesIn(kMiddlewares),
  [](const ::testing::TestParamInfo<Middleware> & info) { return std::string(info.param.name); });

}  // namespace
