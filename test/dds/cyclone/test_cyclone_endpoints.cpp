// What only the Cyclone DDS endpoints have: the sertype's bytes against hand-worked ones, malformed
// samples (which carry the request header in their payload) dropped and counted, and a server in
// another process, so that samples come over the network. What both middlewares do alike is in
// test/dds/endpoints. Each test that joins a domain has one of its own (100 and up) so that ctest
// may run them side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>

#include "brenquil_interfaces/srv/detail/slave_control__functions.h"
#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "child_process.hpp"
#include "cyclone/sertype.hpp"
#include "cyclone_raw_writer.hpp"
#include "endpoint_support.hpp"
#include "dds/ddsi/ddsi_serdata.h"
#include "dds/ddsi/ddsi_sertype.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "transport/transport.hpp"

namespace
{

using brenquil::dds::cyclonedds::SampleState;
using brenquil::dds::cyclonedds::ServiceSample;
using brenquil::test::CycloneRawWriter;
using namespace brenquil::test::endpoints;

constexpr uint32_t kDomainBase = 100;

// ---- the sertype alone
// ---------------------------------------------------------------------------

struct SertypeDeleter
{
  void operator()(ddsi_sertype * sertype) const
  {
    brenquil::dds::cyclonedds::free_service_sertype(sertype);
  }
};
using Sertype = std::unique_ptr<ddsi_sertype, SertypeDeleter>;

struct SerdataDeleter
{
  void operator()(ddsi_serdata * serdata) const { ddsi_serdata_unref(serdata); }
};
using Serdata = std::unique_ptr<ddsi_serdata, SerdataDeleter>;

Sertype make_sertype(const MessageMembers & type,
  brenquil::dds::cyclonedds::DropCounter dropped = nullptr)
{
  if (!dropped) {
    dropped = std::make_shared<std::atomic<uint64_t>>(0);
  }
  return Sertype(brenquil::dds::cyclonedds::create_service_sertype(type, std::move(dropped)));
}

Bytes serialised(const ddsi_serdata & serdata)
{
  Bytes bytes(ddsi_serdata_size(&serdata));
  ddsi_serdata_to_ser(&serdata, 0, bytes.size(), bytes.data());
  return bytes;
}

Serdata received(const ddsi_sertype & sertype, const Bytes & bytes)
{
  ddsrt_iovec_t iov{};
  iov.iov_base = const_cast<uint8_t *>(bytes.data());
  iov.iov_len = static_cast<ddsrt_iov_len_t>(bytes.size());
  return Serdata(ddsi_serdata_from_ser_iov(&sertype, SDK_DATA, 1, &iov, bytes.size()));
}

TEST(CycloneSertype, NamesTheTypeAsRos2Does)
{
  Sertype sertype = make_sertype(request_type());
  ASSERT_TRUE(sertype);
  EXPECT_STREQ(sertype->type_name, "brenquil_interfaces::srv::dds_::SlaveControl_Request_");
}

// The request header then members aligned from the byte after the encapsulation: the response's
// string length lands on 24, not 22.
TEST(CycloneSertype, WritesAndReadsTheWireBytes)
{
  const Bytes header = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
    0x01,                        // client id 0x0102030405060708
    0x05, 0, 0, 0, 0, 0, 0, 0};  // sequence 5
  const auto with_header = [&](Bytes members) {
    Bytes bytes = {0x00, 0x01, 0x00, 0x00};
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), members.begin(), members.end());
    return bytes;
  };
  Request request({1, 2, 3}, 7);
  Response response({true, false}, "ok");
  struct Case
  {
    const char * name;
    const MessageMembers & type;
    void * record;
    Bytes expected;
  } cases[] = {
    {"request", request_type(), &request.msg, with_header({3, 0, 0, 0, 1, 2, 3, 7})},
    {"response", response_type(), &response.msg,
      with_header({2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'o', 'k', 0})},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    Sertype sertype = make_sertype(c.type);
    ServiceSample sample;
    sample.client_id = 0x0102030405060708u;
    sample.sequence = 5;
    sample.record = c.record;
    Serdata written(ddsi_serdata_from_sample(sertype.get(), SDK_DATA, &sample));
    ASSERT_TRUE(written);
    EXPECT_EQ(serialised(*written), c.expected);

    Serdata read = received(*sertype, c.expected);
    ASSERT_TRUE(read);
    ServiceSample taken;
    Request request_back;
    Response response_back;
    taken.record = &c.type == &request_type() ? static_cast<void *>(&request_back.msg) :
                                                static_cast<void *>(&response_back.msg);
    ASSERT_TRUE(ddsi_serdata_to_sample(read.get(), &taken, nullptr, nullptr));
    EXPECT_EQ(taken.state, SampleState::decoded);
    EXPECT_EQ(taken.client_id, 0x0102030405060708u);
    EXPECT_EQ(taken.sequence, 5);
    if (&c.type == &request_type()) {
      EXPECT_EQ(request_back.ids(), request.ids());
      EXPECT_EQ(request_back.msg.command, 7);
    } else {
      EXPECT_EQ(response_back.success(), response.success());
      EXPECT_EQ(response_back.message(), "ok");
    }
  }
}

TEST(CycloneSertype, ReadsBigEndianSamples)
{
  Sertype sertype = make_sertype(request_type());
  const Bytes bytes = {0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0, 0,
    0, 0, 0, 0, 0, 0x09, 0, 0, 0, 2, 4, 5, 6};
  Serdata read = received(*sertype, bytes);
  ASSERT_TRUE(read);
  Request back;
  ServiceSample taken;
  taken.record = &back.msg;
  ASSERT_TRUE(ddsi_serdata_to_sample(read.get(), &taken, nullptr, nullptr));
  EXPECT_EQ(taken.state, SampleState::decoded);
  EXPECT_EQ(taken.client_id, 0x0102030405060708u);
  EXPECT_EQ(taken.sequence, 9);
  EXPECT_EQ(back.ids(), (Bytes{4, 5}));
  EXPECT_EQ(back.msg.command, 6);
}

// A reply meant for another client is not decoded: the record keeps what it held.
TEST(CycloneSertype, LeavesRepliesToOtherClientsUndecoded)
{
  Sertype sertype = make_sertype(response_type());
  Response sent({true}, "for someone else");
  ServiceSample sample;
  sample.client_id = 41;
  sample.sequence = 1;
  sample.record = &sent.msg;
  Serdata written(ddsi_serdata_from_sample(sertype.get(), SDK_DATA, &sample));
  ASSERT_TRUE(written);
  Serdata read = received(*sertype, serialised(*written));
  ASSERT_TRUE(read);
  Response mine({false, false}, "untouched");
  ServiceSample taken;
  taken.record = &mine.msg;
  taken.only_own_client = true;
  taken.own_client_id = 42;
  ASSERT_TRUE(ddsi_serdata_to_sample(read.get(), &taken, nullptr, nullptr));
  EXPECT_EQ(taken.state, SampleState::other_client);
  EXPECT_EQ(taken.client_id, 41u);
  EXPECT_EQ(mine.message(), "untouched");
}

// ---- endpoints in one process
// ---------------------------------------------------------------------

class CycloneEndpoints : public ::testing::Test
{
protected:
  static EndpointConfig config(uint32_t domain_offset)
  {
    return service_config(kDomainBase + domain_offset);
  }

  // brenquil_dds_loopback pins the configuration before main; no participant may start without it.
  void SetUp() override { ASSERT_NE(std::getenv("CYCLONEDDS_URI"), nullptr); }

  static std::unique_ptr<ServerEndpoint> make_server(uint32_t domain_offset)
  {
    Error error;
    auto server = brenquil::dds::cyclonedds::create_server(config(domain_offset), error);
    EXPECT_TRUE(error.ok()) << error.message;
    return server;
  }

  static std::unique_ptr<ClientEndpoint> make_client(uint32_t domain_offset)
  {
    Error error;
    auto client = brenquil::dds::cyclonedds::create_client(config(domain_offset), error);
    EXPECT_TRUE(error.ok()) << error.message;
    return client;
  }
};

// Malformed requests, written raw on the request topic under the request's type name. Those
// without a readable header are refused before a sample exists; the others are taken as dropped.
TEST_F(CycloneEndpoints, DropsAndCountsMalformedRequestsAndServesOn)
{
  auto server = make_server(4);
  ASSERT_TRUE(server);
  CycloneRawWriter raw(kDomainBase + 4, "rq/slave_controlRequest",
    "brenquil_interfaces::srv::dds_::SlaveControl_Request_");
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.wait_for_readers(1, 10000ms));

  const Bytes header = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const auto sample = [&](Bytes encapsulation, Bytes members) {
    encapsulation.insert(encapsulation.end(), header.begin(), header.end());
    encapsulation.insert(encapsulation.end(), members.begin(), members.end());
    return encapsulation;
  };
  const struct
  {
    const char * name;
    Bytes payload;
  } cases[] = {
    {"no bytes", {}},
    {"half an encapsulation header", {0x00, 0x01}},
    {"shorter than the request header", {0x00, 0x01, 0x00, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
    {"unknown encapsulation", sample({0x00, 0x07, 0x00, 0x00}, {1, 0, 0, 0, 5, 1})},
    {"members missing", sample({0x00, 0x01, 0x00, 0x00}, {})},
    {"truncated count", sample({0x00, 0x01, 0x00, 0x00}, {1, 0})},
    {"count beyond the payload", sample({0x00, 0x01, 0x00, 0x00}, {0xff, 0xff, 0xff, 0xff, 1, 2})},
    {"command missing", sample({0x00, 0x01, 0x00, 0x00}, {2, 0, 0, 0, 1, 2})},
  };
  const uint64_t rows = std::size(cases);
  for (const auto & c : cases) {
    EXPECT_TRUE(raw.write(c.payload)) << c.name;
  }
  // Taking drains the marked ones; the refused ones were counted on arrival.
  ASSERT_TRUE(eventually([&] {
    Request request;
    RequestId id;
    while (server->wait_for_request(0ns)) {
      const Taken taken = server->take_request(id, &request.msg);
      EXPECT_NE(taken, Taken::sample) << "a malformed request was delivered";
      if (taken == Taken::none) {
        break;
      }
    }
    return server->dropped_samples() >= rows;
  }))
    << "dropped " << server->dropped_samples() << " of " << rows;
  EXPECT_EQ(server->dropped_samples(), rows);

  // A well-formed request, raw as well, is still served.
  ASSERT_TRUE(raw.write(sample({0x00, 0x01, 0x00, 0x00}, {2, 0, 0, 0, 7, 8, 3})));
  Request request;
  RequestId id;
  ASSERT_EQ(take_request_within(*server, id, request), Taken::sample);
  EXPECT_EQ(request.ids(), (Bytes{7, 8}));
  EXPECT_EQ(request.msg.command, 3);
  EXPECT_EQ(id.sequence, 1);
  EXPECT_EQ(server->dropped_samples(), rows);
}

// A malformed reply to this client is dropped with its call's sequence number, so the call can
// fail at once; one without a readable header is refused and counted all the same.
TEST_F(CycloneEndpoints, DropsMalformedRepliesWithTheirSequenceNumber)
{
  auto server = make_server(5);
  auto client = make_client(5);
  ASSERT_TRUE(server && client);
  ReplySignal signal;
  signal.attach(*client);
  ASSERT_TRUE(eventually([&] { return client->server_available(); }));
  Request sent({1}, 1);
  int64_t sequence = 0;
  RequestId id;
  Request received;
  ASSERT_TRUE(send_and_take(*client, sent, sequence, *server, id, received));

  CycloneRawWriter raw(kDomainBase + 5, "rr/slave_controlReply",
    "brenquil_interfaces::srv::dds_::SlaveControl_Response_");
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.wait_for_readers(1, 10000ms));
  Bytes bad = {0x00, 0x01, 0x00, 0x00};
  bad.insert(bad.end(), id.client.begin(), id.client.begin() + 8);
  for (int i = 0; i < 8; ++i) {
    bad.push_back(static_cast<uint8_t>(static_cast<uint64_t>(sequence) >> (8 * i)));
  }
  // No successes, then a 2-byte string whose last byte is not its terminator.
  bad.insert(bad.end(), {0, 0, 0, 0, 2, 0, 0, 0, 'o', 'k'});
  ASSERT_TRUE(raw.write(bad));
  ASSERT_TRUE(raw.write(Bytes{0x00, 0x01, 0x00, 0x00, 1, 2, 3}));

  Response back;
  int64_t reply_sequence = 0;
  ASSERT_EQ(signal.take(*client, reply_sequence, back), Taken::dropped);
  EXPECT_EQ(reply_sequence, sequence);
  ASSERT_TRUE(eventually([&] { return client->dropped_samples() >= 2; }));
  EXPECT_EQ(client->dropped_samples(), 2u);
}

}  // namespace

// ---- across processes ---------------------------------------------------------------------------

// Samples from another process come through from_ser and its fragment chain, not through local
// delivery: large samples in many fragments, and malformed ones refused there.
TEST_F(CycloneEndpoints, ServesAnotherProcessWithLargeAndMalformedSamples)
{
  constexpr uint32_t kOffset = 20;
  brenquil::testing::ChildProcess peer;
  ASSERT_TRUE(peer.start(BRENQUIL_CYCLONE_PEER_LAUNCHER, BRENQUIL_CYCLONE_PEER,
    {std::to_string(kDomainBase + kOffset)}));
  ASSERT_TRUE(peer.wait_for_line("ready", 10000ms));
  auto client = make_client(kOffset);
  ASSERT_TRUE(client);
  ReplySignal signal;
  signal.attach(*client);
  ASSERT_TRUE(eventually([&] { return client->server_available(); }));

  const auto call = [&](const Bytes & ids, uint8_t command) {
    Request sent(ids, command);
    int64_t sequence = 0;
    ASSERT_TRUE(client->send_request(&sent.msg, sequence).ok());
    Response back;
    int64_t reply_sequence = 0;
    ASSERT_EQ(signal.take(*client, reply_sequence, back), Taken::sample);
    EXPECT_EQ(reply_sequence, sequence);
    EXPECT_EQ(back.success(), expected_success(ids));
    EXPECT_EQ(back.message(), std::to_string(command) + ":" + std::to_string(ids.size()));
  };
  for (const size_t slaves : {size_t{3}, size_t{5000}, size_t{200000}}) {
    SCOPED_TRACE(slaves);
    Bytes ids(slaves);
    for (size_t i = 0; i < slaves; ++i) {
      ids[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    call(ids, static_cast<uint8_t>(slaves));
  }

  CycloneRawWriter raw(kDomainBase + kOffset, "rq/slave_controlRequest",
    "brenquil_interfaces::srv::dds_::SlaveControl_Request_");
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.wait_for_readers(1, 10000ms));
  ASSERT_TRUE(raw.write(Bytes{0x00, 0x01, 0x00, 0x00, 1, 2, 3}));  // no request header
  Bytes beyond = {0x00, 0x01, 0x00, 0x00};
  beyond.insert(beyond.end(), 16, 1);
  beyond.insert(beyond.end(), {0xff, 0xff, 0xff, 0x7f, 1});  // 2^31 slaves announced, 1 there
  ASSERT_TRUE(raw.write(beyond));
  ASSERT_TRUE(peer.wait_for_line("dropped 2", 10000ms));
  call({1, 2}, 7);

  peer.send_signal(SIGTERM);
  const int status = peer.wait(10000ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
}
