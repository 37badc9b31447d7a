// A plain Cyclone DDS participant that reads the built-in discovery topics until it has seen the
// endpoints named on its command line and their participants, then prints what they announce.
// In a process of its own: Cyclone DDS 0.10.2's built-in readers read an uninitialised field of
// the library's own QoS, which Valgrind would hold against the test.
//
// Usage: discovery_reader DOMAIN TOPIC KIND [TOPIC KIND]...   (KIND: writer or reader)
// Prints "participant PREFIX USER_DATA" and "endpoint TOPIC KIND PREFIX USER_DATA" lines (prefix
// and USER_DATA in hexadecimal) and "done"; exits 1 when 60 s pass first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "dds/dds.h"

namespace
{

std::string hex(const void * data, size_t size)
{
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<const unsigned char *>(data)[i];
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::string user_data(const dds_qos_t * qos)
{
  void * value = nullptr;
  size_t size = 0;
  std::string text;
  if (qos != nullptr && dds_qget_userdata(qos, &value, &size) && value != nullptr) {
    text = hex(value, size);
  }
  dds_free(value);
  return text.empty() ? "-" : text;
}

struct Endpoint
{
  std::string prefix;
  std::string user_data;
};

}  // namespace

int main(int argc, char ** argv)
{
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: discovery_reader DOMAIN TOPIC KIND [TOPIC KIND]...\n");
    return 2;
  }
  std::set<std::string> wanted;
  for (int i = 2; i < argc; i += 2) {
    wanted.insert(std::string(argv[i]) + " " + argv[i + 1]);
  }
  const dds_entity_t participant =
    dds_create_participant(static_cast<dds_domainid_t>(std::atoi(argv[1])), nullptr, nullptr);
  const dds_entity_t readers[] = {
    dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr),
    dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr),
    dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr),
  };
  if (participant < 0 || readers[0] < 0 || readers[1] < 0 || readers[2] < 0) {
    std::fprintf(stderr, "discovery_reader: the participant or its readers could not be created\n");
    return 1;
  }
  std::map<std::string, std::string> participants;
  std::map<std::string, Endpoint> endpoints;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (int r = 0; r < 3; ++r) {
      void * samples[16] = {};
      dds_sample_info_t infos[16];
      const dds_return_t count = dds_read(readers[r], samples, infos, 16, 16);
      for (dds_return_t i = 0; i < count; ++i) {
        if (!infos[i].valid_data) {
          continue;
        }
        if (r == 0) {
          const auto * seen = static_cast<const dds_builtintopic_participant_t *>(samples[i]);
          participants[hex(seen->key.v, 12)] = user_data(seen->qos);
        } else {
          const auto * seen = static_cast<const dds_builtintopic_endpoint_t *>(samples[i]);
          endpoints[std::string(seen->topic_name) + (r == 1 ? " writer" : " reader")] =
            Endpoint{hex(seen->participant_key.v, 12), user_data(seen->qos)};
        }
      }
      if (count > 0) {
        dds_return_loan(readers[r], samples, count);
      }
    }
    bool all = true;
    for (const std::string & each : wanted) {
      const auto found = endpoints.find(each);
      all = all && found != endpoints.end() && participants.count(found->second.prefix) != 0;
    }
    if (all) {
      for (const std::string & each : wanted) {
        const Endpoint & endpoint = endpoints.at(each);
        std::printf("endpoint %s %s %s\n", each.c_str(), endpoint.prefix.c_str(),
          endpoint.user_data.c_str());
        std::printf("participant %s %s\n", endpoint.prefix.c_str(),
          participants.at(endpoint.prefix).c_str());
      }
      std::printf("done\n");
      std::fflush(stdout);
      dds_delete(participant);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  dds_delete(participant);
  return 1;
}
