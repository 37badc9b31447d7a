// What Cyclone DDS's ROS 2 layer decides by the serviceid and clientid entries, checked against
// plain Cyclone DDS entities that carry whatever USER_DATA a peer might: a client sees its service
// only as a request reader and a reply writer of one server, and a server answers a caller that
// names its reply reader only through that reader. Domain 92.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "cyclone/sertype.hpp"
#include "dds/dds.h"
#include "endpoint_support.hpp"

namespace
{

using namespace brenquil::test::endpoints;
using brenquil::dds::EndpointConfig;
using brenquil::dds::Error;
using brenquil::dds::cyclonedds::ServiceSample;
using brenquil::dds::cyclonedds::SampleState;

constexpr uint32_t kDomain = 92;

// ctest runs each test in a process of its own, side by side in the one domain: each test's
// entities go on a service of its own, so that one test's peers are never another's.
std::string service_name()
{
  return std::string("/gating_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A participant of the test's own with endpoints on the service's topics, as a peer of any
// distribution (or none) would have them.
class Peer
{
public:
  Peer() : participant_(dds_create_participant(kDomain, nullptr, nullptr)) {}
  ~Peer() {dds_delete(participant_);}
  Peer(const Peer &) = delete;

  dds_entity_t endpoint(bool request, bool writer, const std::string & user_data)
  {
    auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
    ddsi_sertype * sertype = brenquil::dds::cyclonedds::create_service_sertype(
      request ? request_type() : response_type(), dropped);
    const std::string name = request ? brenquil::dds::request_topic(service_name()) :
      brenquil::dds::reply_topic(service_name());
    const dds_entity_t topic =
      dds_create_topic_sertype(participant_, name.c_str(), &sertype, nullptr, nullptr, nullptr);
    if (topic < 0) {
      brenquil::dds::cyclonedds::free_service_sertype(sertype);
      return topic;
    }
    dds_qos_t * qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    if (!user_data.empty()) {
      dds_qset_userdata(qos, user_data.data(), user_data.size());
    }
    const dds_entity_t entity = writer ? dds_create_writer(participant_, topic, qos, nullptr) :
      dds_create_reader(participant_, topic, qos, nullptr);
    dds_delete_qos(qos);
    return entity;
  }

private:
  dds_entity_t participant_;
};

EndpointConfig config()
{
  EndpointConfig config;
  config.domain_id = kDomain;
  config.service_name = service_name();
  config.request_type = &request_type();
  config.response_type = &response_type();
  return config;
}

bool matched(dds_entity_t entity, bool writer, uint32_t count)
{
  return eventually([&] {
      if (writer) {
        dds_publication_matched_status_t status{};
        return dds_get_publication_matched_status(entity, &status) == 0 && status.current_count >= count;
      }
      dds_subscription_matched_status_t status{};
      return dds_get_subscription_matched_status(entity, &status) == 0 && status.current_count >= count;
    });
}

TEST(CycloneServiceRules, AServiceIsARequestReaderAndAReplyWriterOfOneServer)
{
  Error error;
  auto client = brenquil::dds::cyclonedds::create_client(config(), error);
  ASSERT_TRUE(client) << error.message;
  // Half of one server and half of another: no service to call.
  Peer first, second;
  const dds_entity_t requests = first.endpoint(true, false, "serviceid=1.a;typehash=RIHS01_0;");
  const dds_entity_t replies = second.endpoint(false, true, "serviceid=2.b;");
  ASSERT_GT(requests, 0);
  ASSERT_GT(replies, 0);
  // Matched on both sides at once: the participants share this process's domain.
  ASSERT_TRUE(matched(requests, false, 1));
  ASSERT_TRUE(matched(replies, true, 1));
  EXPECT_FALSE(client->server_available());
  // The first server's reply writer completes it.
  ASSERT_GT(first.endpoint(false, true, "serviceid=1.a;"), 0);
  EXPECT_TRUE(eventually([&] {return client->server_available();}));
}

TEST(CycloneServiceRules, WithoutServiceIdsAnyMatchedPairIsAService)
{
  Error error;
  auto client = brenquil::dds::cyclonedds::create_client(config(), error);
  ASSERT_TRUE(client) << error.message;
  // Unknown keys and a trailing NUL, as a foreign or future peer may send them.
  Peer first, second;
  const dds_entity_t requests = first.endpoint(true, false, std::string("vendor=x;\0", 10));
  ASSERT_GT(requests, 0);
  ASSERT_TRUE(matched(requests, false, 1));
  EXPECT_FALSE(client->server_available());
  ASSERT_GT(second.endpoint(false, true, ""), 0);
  EXPECT_TRUE(eventually([&] {return client->server_available();}));
}

// Two callers with no reply reader at all: one names itself by clientid, the other does not.
// Replies leave the server's one writer in order, so once the reply to a later call of our own
// client has arrived, any reply to the two callers would have arrived before it.
TEST(CycloneServiceRules, ACallerNamingItsReplyReaderIsAnsweredOnlyThroughIt)
{
  Error error;
  auto server = brenquil::dds::cyclonedds::create_server(config(), error);
  ASSERT_TRUE(server) << error.message;
  auto client = brenquil::dds::cyclonedds::create_client(config(), error);
  ASSERT_TRUE(client) << error.message;
  Peer observing, naming, plain;
  const dds_entity_t observer = observing.endpoint(false, false, "");
  const dds_entity_t named = naming.endpoint(true, true, "clientid=ghost;typehash=RIHS01_0;");
  const dds_entity_t unnamed = plain.endpoint(true, true, "");
  ASSERT_TRUE(observer > 0 && named > 0 && unnamed > 0);
  ASSERT_TRUE(matched(observer, false, 1));
  ASSERT_TRUE(matched(named, true, 1));
  ASSERT_TRUE(matched(unnamed, true, 1));
  ASSERT_TRUE(eventually([&] {return client->server_available();}));

  constexpr uint64_t kNamed = 0x1111, kUnnamed = 0x2222;
  Request request({1}, 1);
  for (const auto & [writer, id] : {std::pair{named, kNamed}, std::pair{unnamed, kUnnamed}}) {
    ServiceSample sample;
    sample.client_id = id;
    sample.sequence = 1;
    sample.record = &request.msg;
    ASSERT_EQ(dds_write(writer, &sample), 0);
  }
  // The endpoint says whose reply reader is there and what to do once it did not come; the
  // server (service layer) waits that long and then writes or gives up as it says.
  for (int taken = 0; taken < 2; ++taken) {
    RequestId id;
    Request got;
    ASSERT_EQ(take_request_within(*server, id, got), Taken::sample);
    uint64_t client_id = 0;
    std::memcpy(&client_id, id.client.data(), sizeof client_id);
    const brenquil::dds::ReplyWait wait = server->reply_wait(id);
    EXPECT_FALSE(server->reply_reader_matched(id));
    EXPECT_EQ(wait.write_after, client_id != kNamed);
    if (client_id == kNamed) {
      EXPECT_EQ(wait.longest, std::chrono::milliseconds(0));  // as long as the server waits
      continue;  // given up on: its named reader never matched
    }
    Response reply(expected_success({1}), "reply");
    EXPECT_FALSE(server->send_reply(id, &reply.msg));
  }
  int64_t sequence = 0;
  ASSERT_FALSE(client->send_request(&request.msg, sequence));
  RequestId own;
  Request got;
  ASSERT_EQ(take_request_within(*server, own, got), Taken::sample);
  Response reply(expected_success({1}), "reply");
  ASSERT_FALSE(reply_when_matched(*server, own, &reply.msg));

  std::set<uint64_t> answered;
  uint64_t own_id = 0;
  std::memcpy(&own_id, own.client.data(), sizeof own_id);
  ASSERT_TRUE(eventually([&] {
      Response taken;
      ServiceSample sample;
      sample.record = &taken.msg;
      void * buffer = &sample;
      dds_sample_info_t info;
      while (dds_take(observer, &buffer, &info, 1, 1) > 0) {
        if (info.valid_data && sample.state == SampleState::decoded) {
          answered.insert(sample.client_id);
        }
        sample.state = SampleState::empty;
      }
      return answered.count(own_id) != 0;
    }, kDelivery));
  EXPECT_EQ(answered.count(kNamed), 0u) << "answered although its reply reader never matched";
  EXPECT_EQ(answered.count(kUnnamed), 1u) << "a caller without a clientid is answered as before";
}

}  // namespace
