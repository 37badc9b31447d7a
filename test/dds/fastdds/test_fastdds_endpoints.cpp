// What only the Fast DDS endpoints have, in one process: malformed samples (addressed by their
// related sample identity, not in their payload) dropped and counted, the server's matches as the
// client and the server see them, delivery within the process turned off, an enclave the
// middleware refuses. What both middlewares do alike is in test/dds/endpoints. Each test has a
// domain of its own (150 and up) so that ctest may run them side by side; the suite is
// fastdds_endpoints, in lower case, so that `ctest -R fastdds` selects it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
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

using brenquil::test::FastddsRawWriter;
using namespace brenquil::test::endpoints;

class fastdds_endpoints : public ::testing::Test
{
protected:
  static EndpointConfig config(uint32_t domain_id) { return service_config(domain_id); }

  // brenquil_dds_loopback pins the profiles before main; no participant may start without them.
  void SetUp() override { ASSERT_NE(std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE"), nullptr); }

  std::unique_ptr<ServerEndpoint> make_server(uint32_t domain_id)
  {
    Error error;
    auto server = brenquil::dds::fastdds::create_server(config(domain_id), error);
    EXPECT_TRUE(error.ok()) << error.message;
    return server;
  }

  std::unique_ptr<ClientEndpoint> make_client(uint32_t domain_id)
  {
    Error error;
    auto client = brenquil::dds::fastdds::create_client(config(domain_id), error);
    EXPECT_TRUE(error.ok()) << error.message;
    return client;
  }
};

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
  FastddsRawWriter raw(153, "rq/slave_controlRequest",
    brenquil::dds::dds_type_name(request_type()));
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
  ASSERT_TRUE(eventually([&] { return client->server_available(); }));
  Request good({1, 2}, 3);
  int64_t sequence = 0;
  RequestId id;
  Request request;
  ASSERT_TRUE(send_and_take(*client, good, sequence, *server, id, request));
  Response reply(expected_success(request.ids()), "still serving");
  ASSERT_TRUE(reply_when_matched(*server, id, &reply.msg).ok());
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
  ASSERT_TRUE(eventually([&] { return client->server_available(); }));
  ASSERT_TRUE(raw.wait_for_readers(1, kDiscovery));

  Request sent({1}, 1);
  int64_t sequence = 0;
  RequestId id;
  Request request;
  ASSERT_TRUE(send_and_take(*client, sent, sequence, *server, id, request));

  // Written as the server would address them, so that only their bytes are wrong.
  eprosima::fastrtps::rtps::SampleIdentity to_client;
  std::memcpy(to_client.writer_guid().guidPrefix.value, id.client.data(), 12);
  std::memcpy(to_client.writer_guid().entityId.value, id.client.data() + 12, 4);
  to_client.sequence_number(
    eprosima::fastrtps::rtps::SequenceNumber_t(static_cast<uint64_t>(id.sequence)));
  uint64_t dropped = 0;
  for (const Malformed & row : replies) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(raw.write(row.payload, to_client));
    Response got({true, false, true}, "kept");
    int64_t answered = 0;
    EXPECT_EQ(signal.take(*client, answered, got), Taken::dropped);
    EXPECT_EQ(answered, sequence) << "a dropped reply still names its call";
    EXPECT_EQ(client->dropped_samples(), ++dropped);
    // Checked whole before decoding, as Cyclone DDS's receipt checks it: nothing half-read.
    EXPECT_EQ(got.success(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(got.message(), "kept");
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

  Response reply(expected_success(request.ids()), "the real one");
  ASSERT_TRUE(reply_when_matched(*server, id, &reply.msg).ok());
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
  EXPECT_TRUE(eventually([&] { return client->server_available(); }));
  server.reset();
  EXPECT_TRUE(eventually([&] { return !client->server_available(); }))
    << "a server that left is no longer available";
}

// The server's wait for a caller's reply reader lives above the endpoint, which only answers
// whether it is there: never for a caller that never came, and for a client once matched.
TEST_F(fastdds_endpoints, TheReplyReaderOfACallerIsMatchedOnlyWhenItIsThere)
{
  auto server = make_server(158);
  auto client = make_client(158);
  ASSERT_TRUE(server && client);
  ASSERT_TRUE(eventually([&] { return client->server_available(); }));
  Request request({1}, 1);
  int64_t sequence = 0;
  RequestId id;
  Request taken;
  ASSERT_TRUE(send_and_take(*client, request, sequence, *server, id, taken));
  EXPECT_TRUE(eventually([&] { return server->reply_reader_matched(id); }));

  RequestId nobody = id;
  nobody.client.fill(0x5a);
  EXPECT_FALSE(server->reply_reader_matched(nobody));
  Response reply;
  EXPECT_TRUE(server->send_reply(nobody, &reply.msg).ok())
    << "the endpoint writes what it is given";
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
  EXPECT_EQ(
    eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings().intraprocess_delivery,
    eprosima::fastrtps::INTRAPROCESS_OFF);
}

// The service checks an enclave's files before an endpoint is made with them; what the middleware
// still refuses is a middleware failure, the enclave named.
TEST_F(fastdds_endpoints, CreationRefusesAnEnclaveItCannotLoadWithAnError)
{
  EndpointConfig missing_enclave = config(157);
  missing_enclave.security = brenquil::dds::SecurityFiles{"/nonexistent/identity_ca.cert.pem",
    "/nonexistent/cert.pem", "/nonexistent/key.pem", "/nonexistent/permissions_ca.cert.pem",
    "/nonexistent/governance.p7s", "/nonexistent/permissions.p7s"};
  Error server_error;
  EXPECT_EQ(brenquil::dds::fastdds::create_server(missing_enclave, server_error), nullptr);
  EXPECT_EQ(server_error.code, Code::error) << server_error.message;
  Error client_error;
  EXPECT_EQ(brenquil::dds::fastdds::create_client(missing_enclave, client_error), nullptr);
  EXPECT_EQ(client_error.code, Code::error) << client_error.message;
}

}  // namespace
