// What Cyclone DDS's ROS 2 layer decides by the serviceid and clientid entries, checked against
// plain Cyclone DDS entities that carry whatever USER_DATA a peer might: a client sees its service
// only as a request reader and a reply writer of one server, and a server answers a caller that
// names its reply reader only through that reader. Domain 92.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "cyclone/sertype.hpp"
#include "dds/dds.h"
#include "endpoint_support.hpp"

namespace
{

using namespace brenquil::test::endpoints;
using brenquil::dds::EndpointConfig;
using brenquil::dds::Error;
using brenquil::dds::cyclonedds::SampleState;
using brenquil::dds::cyclonedds::ServiceSample;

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
  Peer()
  : participant_(dds_create_participant(kDomain, nullptr, nullptr))
  {
  }
  ~Peer() { dds_delete(participant_); }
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
      return dds_get_publication_matched_status(entity, &status) == 0 &&
        status.current_count >= count;
    }
    dds_subscription_matched_status_t status{};
    return dds_get_subscription_matched_status(entity, &status) == 0 &&
      status.current_count >= count;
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
  EXPECT_TRUE(eventually([&] { return client->server_available(); }));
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
  EXPECT_TRUE(eventually([&] { return client->server_available(); }));
}

// Whose reply reader the server sees for a caller: the one carrying the clientid of the caller's
// request writer when it names one (another reader of its participant does not count), else any
// reader of its participant. A reply is written only once that reader is matched.
TEST(CycloneServiceRules, ACallerNamingItsReplyReaderIsMatchedOnlyThroughIt)
{
  Error error;
  auto server = brenquil::dds::cyclonedds::create_server(config(), error);
  ASSERT_TRUE(server) << error.message;
  Peer naming, plain, readerless;
  const dds_entity_t named = naming.endpoint(true, true, "clientid=ghost;typehash=RIHS01_0;");
  const dds_entity_t wrong_reader = naming.endpoint(false, false, "clientid=other;");
  const dds_entity_t unnamed = plain.endpoint(true, true, "");
  const dds_entity_t plain_reader = plain.endpoint(false, false, "");
  const dds_entity_t lonely = readerless.endpoint(true, true, "");
  ASSERT_TRUE(named > 0 && wrong_reader > 0 && unnamed > 0 && plain_reader > 0 && lonely > 0);
  for (const dds_entity_t writer : {named, unnamed, lonely}) {
    ASSERT_TRUE(matched(writer, true, 1));
  }
  for (const dds_entity_t reader : {wrong_reader, plain_reader}) {
    ASSERT_TRUE(matched(reader, false, 1));
  }

  constexpr uint64_t kNamed = 0x1111, kUnnamed = 0x2222, kLonely = 0x3333;
  Request request({1}, 1);
  for (const auto & [writer, id] :
    {std::pair{named, kNamed}, std::pair{unnamed, kUnnamed}, std::pair{lonely, kLonely}})
  {
    ServiceSample sample;
    sample.client_id = id;
    sample.sequence = 1;
    sample.record = &request.msg;
    ASSERT_EQ(dds_write(writer, &sample), 0);
  }
  std::map<uint64_t, RequestId> callers;
  for (int taken = 0; taken < 3; ++taken) {
    RequestId id;
    Request got;
    ASSERT_EQ(take_request_within(*server, id, got), Taken::sample);
    uint64_t client_id = 0;
    std::memcpy(&client_id, id.client.data(), sizeof client_id);
    callers[client_id] = id;
  }
  ASSERT_EQ(callers.size(), 3u);
  EXPECT_FALSE(server->reply_reader_matched(callers[kNamed])) << "matched through another reader";
  EXPECT_TRUE(server->reply_reader_matched(callers[kUnnamed]));
  EXPECT_FALSE(server->reply_reader_matched(callers[kLonely]));
  // Its own reader comes: from then on it is matched.
  const dds_entity_t own_reader = naming.endpoint(false, false, "clientid=ghost;");
  ASSERT_GT(own_reader, 0);
  EXPECT_TRUE(eventually([&] { return server->reply_reader_matched(callers[kNamed]); }));
}

}  // namespace
