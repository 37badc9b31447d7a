// Our servers' and clients' discovery data, read as a ROS 2 node reads it: by a plain Cyclone DDS
// participant on the built-in topics in another process (it sees Fast DDS's participants on the
// wire as well).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "child_process.hpp"
#include "graph/type_hash.hpp"
#include "graph/user_data.hpp"
#include "rosidl_typesupport_introspection_c/service_introspection.h"
#include "transport/transport.hpp"

namespace
{

using namespace std::chrono_literals;
using brenquil::dds::EndpointConfig;
using brenquil::dds::Error;
using brenquil::dds::MessageMembers;
namespace graph = brenquil::dds::graph;

// Bounds three separate waits: each line read from the child, the child's exit after "done", and
// the final poll of server_available(). A whole test can therefore last longer than this one
// value.
constexpr auto kDiscovery = 60s;  // generous: qemu and Valgrind are slow to discover

// The handle's data is an untyped pointer, so the cast holds only because the handle comes from
// the C introspection type support. The result refers to that library's own descriptors, which is
// why configs can keep plain pointers to the two halves.
const rosidl_typesupport_introspection_c__ServiceMembers & slave_control()
{
  return *static_cast<const rosidl_typesupport_introspection_c__ServiceMembers *>(
    rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl()
      ->data);
}

// Undoes discovery_reader's hexadecimal, two digits to a byte: "613d" becomes "a=". The child
// prints "-" for absent data, which becomes an empty string here. "00" becomes a real NUL byte,
// which the Fast DDS enclave check depends on. Digits that are not hexadecimal make std::stoi
// throw.
std::string from_hex(const std::string & hex)
{
  std::string bytes;
  if (hex == "-") {
    return bytes;
  }
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

struct Seen
{
  std::string user_data;
  // Also the key of this endpoint's entry in Discovered::participants.
  std::string participant;  // GUID prefix, in hexadecimal
};

// What a plain Cyclone DDS participant in another process (discovery_reader) saw of `wanted`
// ("<topic> writer|reader"): the endpoints and their participants' USER_DATA.
struct Discovered
{
  // Keyed like `wanted`, for example "rq/graph_dataRequest reader".
  std::map<std::string, Seen> endpoints;
  // Keyed by GUID prefix: 12 bytes, so 24 hexadecimal digits.
  std::map<std::string, std::string> participants;
};

// Runs discovery_reader as a child and parses its lines into `found`. True needs both the "done"
// line and exit status 0; a child that does not start, or that stops sending lines before "done",
// gives false and may leave `found` partly filled. The endpoints under test must stay alive during
// the call.
bool discover(uint32_t domain, const std::vector<std::string> & wanted, Discovered & found)
{
  std::vector<std::string> arguments = {std::to_string(domain)};
  for (const std::string & each : wanted) {
    // The child takes topic and kind as separate arguments and joins them with a space again, so
    // each entry needs exactly the form "<topic> <kind>".
    const size_t space = each.find(' ');
    arguments.push_back(each.substr(0, space));
    arguments.push_back(each.substr(space + 1));
  }
  brenquil::testing::ChildProcess reader;
  if (!reader.start(BRENQUIL_DISCOVERY_READER_LAUNCHER, BRENQUIL_DISCOVERY_READER, arguments)) {
    return false;
  }
  std::string line;
  // The timeout starts anew for each line. The child prints nothing until it has seen everything
  // wanted, so the first read is the one that waits for discovery.
  while (reader.read_line(line, std::chrono::duration_cast<std::chrono::milliseconds>(kDiscovery)))
  {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "done") {
      // "done" is printed before the child deletes its participant, so the exit status still has
      // to be waited for.
      return reader.wait(std::chrono::milliseconds(kDiscovery)) == 0;
    }
    if (what == "endpoint") {
      std::string topic, kind, prefix, user_data;
      // Splitting at whitespace works because USER_DATA arrives in hexadecimal, and as "-" when
      // empty, so a field is never blank.
      words >> topic >> kind >> prefix >> user_data;
      found.endpoints[topic + " " + kind] = Seen{from_hex(user_data), prefix};
    } else if (what == "participant") {
      std::string prefix, user_data;
      words >> prefix >> user_data;
      // The child repeats the participant line for each endpoint, so endpoints of one participant
      // simply store the same value again.
      found.participants[prefix] = from_hex(user_data);
    }
  }
  return false;
}

std::map<std::string, std::string> entries(const std::string & text)
{
  // The size is passed explicitly so that NUL bytes inside the text reach the parser.
  return graph::parse_user_data({reinterpret_cast<const uint8_t *>(text.data()), text.size()});
}

// One row of the parameterised suite: the label used in test names, the middleware to create
// endpoints with, and a domain that keeps the two instantiations from discovering each other when
// they run side by side.
struct Middleware
{
  const char * name;
  brenquil::dds::Middleware which;
  uint32_t domain;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// raw bytes.
void PrintTo(const Middleware & value, std::ostream * out)
{
  *out << value.name;
}

class DiscoveryData : public ::testing::TestWithParam<Middleware>
{
protected:
  // The service these tests make endpoints of, in the middleware's own domain.
  static EndpointConfig graph_data_config()
  {
    EndpointConfig config;
    config.domain_id = GetParam().domain;
    config.service_name = "/graph_data";
    config.request_type = slave_control().request_members_;
    config.response_type = slave_control().response_members_;
    return config;
  }
};

// Both ends of one service in one process, and the four endpoints' and two participants' USER_DATA
// as Humble and Jazzy nodes send it.
TEST_P(DiscoveryData, CarriesTheEnclaveTheIdsAndTheTypeHashes)
{
  const bool cyclone = GetParam().which == brenquil::dds::Middleware::cyclonedds;
  EndpointConfig config = graph_data_config();
  config.enclave = "/robot/arm";
  Error error;
  // Server and client are locals of the test, so both still exist while the child process looks
  // for them below.
  auto server = brenquil::dds::create_server_endpoint(GetParam().which, config, error);
  ASSERT_TRUE(server) << error.message;
  auto client = brenquil::dds::create_client_endpoint(GetParam().which, config, error);
  ASSERT_TRUE(client) << error.message;

  // "/graph_data" becomes "rq/graph_dataRequest" and "rr/graph_dataReply". The server owns the
  // request reader and the reply writer, the client the other two.
  const std::string request_reader = "rq/graph_dataRequest reader";
  const std::string reply_writer = "rr/graph_dataReply writer";
  const std::string request_writer = "rq/graph_dataRequest writer";
  const std::string reply_reader = "rr/graph_dataReply reader";
  Discovered reader;
  // Success means that the child saw all four endpoints and their participants, so the at()
  // lookups below find their keys.
  ASSERT_TRUE(discover(GetParam().domain,
    {request_reader, reply_writer, request_writer, reply_reader}, reader));

  const std::string request_hash = graph::type_hash(*config.request_type);
  const std::string response_hash = graph::type_hash(*config.response_type);
  // "RIHS01_" is 7 characters and a SHA-256 digest 64 hexadecimal digits. This also rules out the
  // empty string that type_hash returns for a type it cannot describe.
  ASSERT_EQ(request_hash.size(), 7u + 64u);
  const struct
  {
    const std::string & endpoint;
    const char * id_key;
    const std::string & hash;
  } expected[] = {
    {request_reader, "serviceid", request_hash},
    {reply_writer, "serviceid", response_hash},
    {request_writer, "clientid", request_hash},
    {reply_reader, "clientid", response_hash},
  };
  // Holds the first id seen under each key, to compare the second endpoint of the same side with.
  std::map<std::string, std::string> ids;
  for (const auto & each : expected) {
    SCOPED_TRACE(each.endpoint);
    const Seen & seen = reader.endpoints.at(each.endpoint);
    const auto found = entries(seen.user_data);
    EXPECT_EQ(found.at("typehash"), each.hash) << seen.user_data;
    if (cyclone) {
      // Exactly as Jazzy's Cyclone DDS layer writes it: the id first, each entry ended by ';'.
      ASSERT_EQ(found.count(each.id_key), 1u) << seen.user_data;
      EXPECT_EQ(seen.user_data,
        std::string(each.id_key) + "=" + found.at(each.id_key) + ";typehash=" + each.hash + ";");
      const std::string & id = found.at(each.id_key);
      // Fifteen dots separate sixteen groups: twelve GUID prefix bytes and four counter bytes.
      EXPECT_EQ(std::count(id.begin(), id.end(), '.'), 15) << id;
      // emplace leaves an existing entry alone, so on the second endpoint `kept` still points at
      // the first one's id and the comparison is between the two.
      const auto [kept, fresh] = ids.emplace(each.id_key, id);
      EXPECT_EQ(kept->second, id) << "both endpoints of a server or client carry one id";
      // The id begins with the participant's GUID prefix.
      EXPECT_EQ(id.substr(0, 2), [&] {
        char first[3];
        // The first byte is padded with a space, not a zero: prefix "01..." gives " 1" and "c4..."
        // gives "c4". Three chars hold the two columns and the terminator.
        std::snprintf(first, sizeof first, "%2x",
          static_cast<unsigned>(std::stoi(seen.participant.substr(0, 2), nullptr, 16)));
        return std::string(first);
      }());
    } else {
      // On Fast DDS the type hash is the sole entry; the comparison of the full text would fail on
      // an added id.
      EXPECT_EQ(seen.user_data, "typehash=" + each.hash + ";");
    }
    const std::string & participant = reader.participants.at(seen.participant);
    // Fast DDS's value carries a trailing NUL: 19 characters of text plus one. The length is given
    // because a string built from the bare literal would end before the NUL.
    EXPECT_EQ(participant,
      cyclone ? std::string("enclave=/robot/arm;") : std::string("enclave=/robot/arm;\0", 20));
  }
  if (cyclone) {
    EXPECT_NE(ids.at("serviceid"), ids.at("clientid"));
  }
  // The pair is a service to the client, by the serviceid on Cyclone DDS.
  const auto deadline = std::chrono::steady_clock::now() + kDiscovery;
  // The child's view says nothing about when this process's client has matched the server, so that
  // is polled separately.
  while (!client->server_available() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(client->server_available());
}

TEST_P(DiscoveryData, RefusesAnEnclaveThatWouldBreakTheEntries)
{
  EndpointConfig config = graph_data_config();
  // A ';' would forge entries; 70 000 characters made Cyclone DDS's participant crash.
  for (const std::string & enclave :
    {std::string("/a;typehash=forged"), "/" + std::string(70000, 'a')})
  {
    // The first enclave is refused for its ';', the second for its 70 001 characters. Neither may
    // yield an endpoint on either side.
    config.enclave = enclave;
    Error error;
    EXPECT_FALSE(brenquil::dds::create_server_endpoint(GetParam().which, config, error));
    EXPECT_EQ(error.code, brenquil::dds::Code::invalid_argument) << error.message;
    EXPECT_FALSE(brenquil::dds::create_client_endpoint(GetParam().which, config, error));
    EXPECT_EQ(error.code, brenquil::dds::Code::invalid_argument) << error.message;
  }
}

// Checked before anything is created, with the same line on either middleware.
TEST_P(DiscoveryData, RefusesAnIncompleteConfigWithOneLine)
{
  // Each variant drops one field from a complete config, so the expected message can come from
  // that field alone.
  const EndpointConfig complete = graph_data_config();
  EndpointConfig no_request = complete;
  no_request.request_type = nullptr;
  EndpointConfig no_response = complete;
  no_response.response_type = nullptr;
  EndpointConfig no_name = complete;
  no_name.service_name.clear();
  const struct
  {
    const char * name;
    EndpointConfig config;
    const char * message;
  } rows[] = {
    {"no request type", no_request, "the endpoint needs both message types"},
    {"no response type", no_response, "the endpoint needs both message types"},
    {"no service name", no_name, "the endpoint needs a service name"},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE(row.name);
    Error error;
    EXPECT_FALSE(brenquil::dds::create_server_endpoint(GetParam().which, row.config, error));
    EXPECT_EQ(error.code, brenquil::dds::Code::invalid_argument);
    EXPECT_EQ(error.message, row.message);
    // Cleared so that the client's checks cannot pass on what the server's call left behind.
    error = Error{};
    EXPECT_FALSE(brenquil::dds::create_client_endpoint(GetParam().which, row.config, error));
    EXPECT_EQ(error.code, brenquil::dds::Code::invalid_argument);
    EXPECT_EQ(error.message, row.message);
  }
}

// With the empty prefix and the name generator, tests are called for example
// DiscoveryData.RefusesAnIncompleteConfigWithOneLine/cyclonedds. GoogleTest requires these labels
// to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(, DiscoveryData,
  ::testing::Values(Middleware{"cyclonedds", brenquil::dds::Middleware::cyclonedds, 78},
    Middleware{"fastdds", brenquil::dds::Middleware::fastdds, 79}),
  [](const auto & info) { return std::string(info.param.name); });

}  // namespace
