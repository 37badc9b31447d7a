/*
 * Answers list, type and find by joining a DDS domain for a while and grouping the endpoints seen
 * there into ROS services. Options and domain are checked first, so bad input costs no wait. One
 * of the two discover functions then fills a Graph, services_of derives the services from topic
 * names, and the printing reads both. The Service entries point into the Graph, which therefore
 * has to stay unchanged until printing is over. The Fast DDS path is fed by callbacks, the Cyclone
 * DDS path by draining its readers after the wait.
 */
#include "graph_command.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/rtps/participant/ParticipantDiscoveryInfo.h>
#include <fastdds/rtps/reader/ReaderDiscoveryInfo.h>
#include <fastdds/rtps/writer/WriterDiscoveryInfo.h>

#include "command_line.hpp"
#include "dds/dds.h"
#include "graph/user_data.hpp"
#include "inspector/escape.hpp"

namespace brenquil::dds_tool
{

namespace
{

// A Fast DDS participant that is there already tells a newcomer of itself only at its next
// announcement, every 3 s; Cyclone DDS answers at once.
constexpr double kDefaultSpinSeconds = 3.5;
// Also keeps the conversion to nanoseconds in range: 3600 s is 3.6e12 ns, far below what int64_t
// holds.
constexpr double kLongestSpinSeconds = 3600.0;
constexpr int kMaxDomainId = 232;

using Prefix = std::array<uint8_t, 12>;
using Bytes = std::vector<uint8_t>;

// One reader or writer found on the domain, in the same form for both middlewares. `participant`
// is the key to look up its owner in Graph::participants.
struct Endpoint
{
  std::string topic;
  std::string type;
  Bytes user_data;
  Prefix participant{};
  bool writer = false;
};

// What discovery saw. An endpoint's participant can be absent from the map, so lookups have to
// allow for a miss.
struct Graph
{
  std::vector<Endpoint> endpoints;
  std::map<Prefix, Bytes> participants;  // USER_DATA by GUID prefix
};

// ---------------------------------------------------------------------------------------------
// Cyclone DDS: the built-in topics are readers like any other.

Bytes cyclone_user_data(const dds_qos_t * qos)
{
  // dds_qget_userdata hands out an allocated copy that the caller owns, hence the dds_free below,
  // which accepts null when nothing was read. Missing QoS or user data gives an empty result.
  void * value = nullptr;
  size_t size = 0;
  Bytes bytes;
  if (qos != nullptr && dds_qget_userdata(qos, &value, &size) && value != nullptr) {
    bytes.assign(static_cast<const uint8_t *>(value), static_cast<const uint8_t *>(value) + size);
  }
  dds_free(value);
  return bytes;
}

// The first 12 of a GUID's 16 bytes are shared by a participant and its endpoints; the last 4 tell
// the entities apart. Dropping them lets an endpoint be matched to its participant.
Prefix prefix_of(const dds_guid_t & guid)
{
  Prefix prefix;
  std::memcpy(prefix.data(), guid.v, prefix.size());
  return prefix;
}

bool discover_cyclone(uint32_t domain, std::chrono::nanoseconds spin, Graph & graph,
  std::string & why)
{
  const dds_entity_t participant = dds_create_participant(domain, nullptr, nullptr);
  if (participant < 0) {
    why = std::string("the Cyclone DDS participant could not be created: ") +
      dds_strretcode(participant);
    return false;
  }
  // The loop index selects the meaning of a sample further down: 0 is a participant, 1 a writer, 2
  // a reader. The order here and the tests on `i` have to change together.
  const dds_entity_t topics[] = {DDS_BUILTIN_TOPIC_DCPSPARTICIPANT,
    DDS_BUILTIN_TOPIC_DCPSPUBLICATION, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION};
  dds_entity_t readers[3] = {};
  for (int i = 0; i < 3; ++i) {
    readers[i] = dds_create_reader(participant, topics[i], nullptr, nullptr);
    if (readers[i] < 0) {
      why = std::string("a Cyclone DDS discovery reader could not be created: ") +
        dds_strretcode(readers[i]);
      // Deleting the participant also deletes the readers created under it, so the ones made
      // before the failure need no separate cleanup.
      dds_delete(participant);
      return false;
    }
  }
  std::this_thread::sleep_for(spin);
  // The tool's own participant shows up in the built-in topic as well; its GUID is kept to leave
  // it out of the graph.
  dds_guid_t own{};
  dds_get_guid(participant, &own);
  constexpr size_t kBatch = 64;
  for (int i = 0; i < 3; ++i) {
    for (;;) {
      // Null sample pointers ask dds_take to lend its own memory instead of copying. Each batch is
      // given back with dds_return_loan, so whatever is kept from a sample has to be copied before
      // that. With 150 samples waiting, the takes return 64, 64 and 22, and the next one returns 0
      // and ends the loop.
      void * samples[kBatch] = {};
      dds_sample_info_t infos[kBatch];
      const dds_return_t count = dds_take(readers[i], samples, infos, kBatch, kBatch);
      if (count <= 0) {
        break;
      }
      for (dds_return_t k = 0; k < count; ++k) {
        // A sample without valid data carries just a key, and an instance that is no longer alive
        // belongs to an entity that has left.
        if (!infos[k].valid_data || infos[k].instance_state != DDS_IST_ALIVE) {
          continue;
        }
        if (i == 0) {
          const auto * seen = static_cast<const dds_builtintopic_participant_t *>(samples[k]);
          if (std::memcmp(seen->key.v, own.v, sizeof own.v) != 0) {
            graph.participants[prefix_of(seen->key)] = cyclone_user_data(seen->qos);
          }
        } else {
          const auto * seen = static_cast<const dds_builtintopic_endpoint_t *>(samples[k]);
          Endpoint endpoint;
          endpoint.topic = seen->topic_name ? seen->topic_name : "";
          endpoint.type = seen->type_name ? seen->type_name : "";
          endpoint.user_data = cyclone_user_data(seen->qos);
          endpoint.participant = prefix_of(seen->participant_key);
          endpoint.writer = i == 1;
          graph.endpoints.push_back(std::move(endpoint));
        }
      }
      dds_return_loan(readers[i], samples, count);
    }
  }
  dds_delete(participant);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Fast DDS: discovery is reported to the participant's listener.

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

Prefix prefix_of(const rtps::GuidPrefix_t & prefix)
{
  Prefix bytes;
  std::memcpy(bytes.data(), prefix.value, bytes.size());
  return bytes;
}

// Collects discovery callbacks into a Graph. They arrive on the middleware's threads while the
// main thread sleeps, so both maps are touched under the mutex. Endpoints are kept by full GUID
// until take(), because a later report has to find, replace or erase the earlier one.
class Discovery final : public fdds::DomainParticipantListener
{
public:
  void on_participant_discovery(fdds::DomainParticipant *,
    rtps::ParticipantDiscoveryInfo && info) override
  {
    const Prefix prefix = prefix_of(info.info.m_guid.guidPrefix);
    std::lock_guard<std::mutex> lock(mutex_);
    if (info.status == rtps::ParticipantDiscoveryInfo::DISCOVERED_PARTICIPANT ||
      info.status == rtps::ParticipantDiscoveryInfo::CHANGED_QOS_PARTICIPANT)
    {
      graph_.participants[prefix] = info.info.m_userData.data_vec();
    } else {
      // The remaining statuses, such as removed or dropped, mean the participant is no longer to
      // be counted, so its user data is forgotten.
      graph_.participants.erase(prefix);
    }
  }

  void on_subscriber_discovery(fdds::DomainParticipant *,
    rtps::ReaderDiscoveryInfo && info) override
  {
    record(info.info.guid(), info.info.topicName().to_string(), info.info.typeName().to_string(),
      info.info.m_qos.m_userData.data_vec(), false,
      info.status == rtps::ReaderDiscoveryInfo::REMOVED_READER);
  }

  void on_publisher_discovery(fdds::DomainParticipant *, rtps::WriterDiscoveryInfo && info) override
  {
    record(info.info.guid(), info.info.topicName().to_string(), info.info.typeName().to_string(),
      info.info.m_qos.m_userData.data_vec(), true,
      info.status == rtps::WriterDiscoveryInfo::REMOVED_WRITER);
  }

  // Moves the collected data out and leaves this object empty, so it is meant to be called once,
  // when discovery is over. The GUID keys are dropped here, as each endpoint carries its
  // participant's prefix.
  Graph take()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Graph graph = std::move(graph_);
    for (auto & [guid, endpoint] : endpoints_) {
      graph.endpoints.push_back(std::move(endpoint));
    }
    endpoints_.clear();
    return graph;
  }

private:
  // Stores or forgets one endpoint. The key is the 12-byte prefix followed by the 4-byte entity
  // id, so a repeated report of the same endpoint overwrites its entry instead of adding a second,
  // and removing an unknown one does nothing.
  void record(const rtps::GUID_t & guid, std::string topic, std::string type,
    const Bytes & user_data, bool writer, bool removed)
  {
    std::array<uint8_t, 16> key;
    std::memcpy(key.data(), guid.guidPrefix.value, 12);
    std::memcpy(key.data() + 12, guid.entityId.value, 4);
    std::lock_guard<std::mutex> lock(mutex_);
    if (removed) {
      endpoints_.erase(key);
      return;
    }
    Endpoint & endpoint = endpoints_[key];
    endpoint.topic = std::move(topic);
    endpoint.type = std::move(type);
    endpoint.user_data = user_data;
    endpoint.participant = prefix_of(guid.guidPrefix);
    endpoint.writer = writer;
  }

  std::mutex mutex_;
  Graph graph_;
  std::map<std::array<uint8_t, 16>, Endpoint> endpoints_;
};

bool discover_fastdds(uint32_t domain, std::chrono::nanoseconds spin, Graph & graph,
  std::string & why)
{
  auto * factory = fdds::DomainParticipantFactory::get_instance();
  // The profiles are loaded before the default QoS is read, so that a default participant profile
  // in the XML takes effect on the participant created below.
  if (factory == nullptr ||
    factory->load_profiles() != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK)
  {
    why = "Fast DDS: the XML profiles (FASTRTPS_DEFAULT_PROFILES_FILE) could not be loaded";
    return false;
  }
  fdds::DomainParticipantQos qos;
  factory->get_default_participant_qos(qos);
  // Declared before the participant is created, because the participant keeps a pointer to it and
  // has to be gone before it is destroyed.
  Discovery discovery;
  fdds::DomainParticipant * participant = factory->create_participant(
    static_cast<fdds::DomainId_t>(domain), qos, &discovery, fdds::StatusMask::all());
  if (participant == nullptr) {
    why = "Fast DDS: the participant could not be created";
    return false;
  }
  std::this_thread::sleep_for(spin);
  // With the listener detached and the participant deleted, no callback is left to change the
  // graph when take() moves it out.
  participant->set_listener(nullptr);
  factory->delete_participant(participant);
  graph = discovery.take();
  return true;
}

// ---------------------------------------------------------------------------------------------

struct Options
{
  std::vector<std::string> positional;
  bool show_types = false;
  bool verbose = false;
  bool help = false;
  double spin_seconds = kDefaultSpinSeconds;
};

// Returns the reason of a refusal, or nothing when the arguments parse. Parsing starts at index 1,
// as args[0] is the verb; the number of positional arguments is checked by the caller.
std::optional<std::string> parse(std::span<const std::string_view> args, Options & options)
{
  std::set<std::string_view> given;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // As for the tool's other commands, each option once: a second one is more likely a slip
    // than a wish to override the first.
    const std::string_view option = arg.substr(0, arg.find('='));
    // Short and long spellings are reduced to one name before the duplicate test, so "-t
    // --show-types" is refused, and so is "--spin-time=2 --spin-time 3", whose "=2" was cut off
    // above. A lone "-" counts as a positional argument.
    const std::string_view name = option == "-t" ? "--show-types" :
      option == "-v"                             ? "--verbose" :
      option == "-h"                             ? "--help" :
                                                   option;
    if (name.starts_with("-") && name.size() > 1 && !given.insert(name).second) {
      return "option " + std::string(name) + " given twice";
    }
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "-t" || arg == "--show-types") {
      options.show_types = true;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--spin-time" || arg.starts_with("--spin-time=")) {
      std::string value;
      if (arg == "--spin-time") {
        if (i + 1 == args.size()) {
          return "--spin-time needs a number of seconds";
        }
        // The next argument is consumed whatever it looks like, so "--spin-time -5" is refused as
        // a bad number and not as an unknown option.
        value = std::string(args[++i]);
      } else {
        value = std::string(arg.substr(std::strlen("--spin-time=")));
      }
      char * end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // An empty value needs its own test, since strtod then stops at the end just as after a full
      // parse. "2x" stops early and is refused. "nan" would pass both range comparisons, as each
      // is false for it, so isfinite has to catch it.
      if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(seconds) ||
        seconds < 0 || seconds > kLongestSpinSeconds)
      {
        return "--spin-time: '" + value + "' is not a number of seconds from 0 to 3600";
      }
      options.spin_seconds = seconds;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      return "unknown option '" + std::string(arg) + "' for " + std::string(args[0]);
    } else {
      options.positional.emplace_back(arg);
    }
  }
  return std::nullopt;
}

// Unset and empty both mean domain 0. On failure `domain` is left alone and `why` quotes the text.
bool domain_from_environment(uint32_t & domain, std::string & why)
{
  const char * text = std::getenv("ROS_DOMAIN_ID");
  if (text == nullptr || *text == '\0') {
    domain = 0;
    return true;
  }
  char * end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Text without digits leaves `end` at its start, and "12x" leaves it at the x, so both fail the
  // first test. A number too big for long comes back as the largest or smallest long and fails the
  // range test.
  if (*end != '\0' || value < 0 || value > kMaxDomainId) {
    why = std::string("ROS_DOMAIN_ID '") + text + "' is not a domain id from 0 to 232";
    return false;
  }
  domain = static_cast<uint32_t>(value);
  return true;
}

// "rq/slave_controlRequest" -> "/slave_control" (with the suffix the topic of `kind` ends in).
std::optional<std::string> service_of(const std::string & topic, bool request)
{
  const std::string_view head = request ? "rq/" : "rr/";
  const std::string_view tail = request ? "Request" : "Reply";
  // The strict length test leaves at least one character for the name and keeps prefix and suffix
  // from overlapping: "rq/Request" is refused. "rq/slave_controlRequest" has 23 characters, and 23
  // - 3 - 7 leaves the 13 of "slave_control".
  if (topic.size() <= head.size() + tail.size() || !topic.starts_with(head) ||
    !topic.ends_with(tail)) {
    return std::nullopt;
  }
  return "/" + topic.substr(head.size(), topic.size() - head.size() - tail.size());
}

// "pkg::srv::dds_::Name_Request_" -> "pkg/srv/Name"; the DDS name itself when it is not one.
std::string ros_service_type(std::string dds, bool request)
{
  const std::string suffix = request ? "_Request_" : "_Response_";
  if (dds.ends_with(suffix)) {
    dds.resize(dds.size() - suffix.size());
  }
  std::string out;
  // Splits at "::" and joins with "/", leaving out the part "dds_". For the example above the
  // parts are "pkg", "srv", "dds_" and "Name". A name without "::" is a single part and comes out
  // as it went in.
  for (size_t at = 0; at < dds.size();) {
    const size_t next = dds.find("::", at);
    const std::string part =
      dds.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (part != "dds_") {
      out += (out.empty() ? "" : "/") + part;
    }
    if (next == std::string::npos) {
      break;
    }
    at = next + 2;
  }
  return out;
}

// The endpoints behind one service name. Request and reply types reduce to the same ROS name, so
// one entry in `types` is usual and more mean that endpoints disagree. The pointers refer to
// Graph::endpoints and dangle if that vector grows or goes away.
struct Service
{
  std::set<std::string> types;
  std::vector<const Endpoint *> endpoints;
};

std::map<std::string, Service> services_of(const Graph & graph)
{
  std::map<std::string, Service> services;
  for (const Endpoint & endpoint : graph.endpoints) {
    // The two prefixes differ, so a topic matches at most one of the passes; topics that match
    // neither are not services and are skipped. The map hands the services out sorted by name.
    for (const bool request : {true, false}) {
      if (const auto name = service_of(endpoint.topic, request)) {
        Service & service = services[*name];
        service.types.insert(ros_service_type(endpoint.type, request));
        service.endpoints.push_back(&endpoint);
      }
    }
  }
  return services;
}

std::string joined_types(const Service & service)
{
  std::string text;
  for (const std::string & type : service.types) {
    text += (text.empty() ? "" : ", ") + inspector::escaped(type);
  }
  return text;
}

void print_details(std::ostream & out, const Graph & graph, const Service & service)
{
  for (const Endpoint * endpoint : service.endpoints) {
    const bool request = endpoint->topic.starts_with("rq/");
    // A server reads requests and writes replies, a client the reverse. Request reader (true,
    // false) and reply writer (false, true) differ, so they are a server's; when the two flags are
    // equal, the endpoint is a client's.
    const bool server = request != endpoint->writer;
    out << "    " << (server ? "server" : "client") << ' ' << (request ? "request" : "reply") << ' '
        << (endpoint->writer ? "writer" : "reader");
    const auto participant = graph.participants.find(endpoint->participant);
    // The enclave is announced in the participant's user data, while the type hash and ids below
    // come from the endpoint's own. An unknown participant prints as "(none)", like one without an
    // enclave.
    const std::optional<std::string> enclave = participant == graph.participants.end() ?
      std::nullopt :
      dds::graph::user_data_value(participant->second, "enclave");
    out << "  enclave: " << inspector::escaped(enclave.value_or("(none)"));
    const auto entries = dds::graph::parse_user_data(endpoint->user_data);
    const auto hash = entries.find("typehash");
    out << "  type hash: " << inspector::escaped(hash == entries.end() ? "(none)" : hash->second);
    for (const char * key : {"serviceid", "clientid"}) {
      if (const auto id = entries.find(key); id != entries.end()) {
        out << "  " << key << ": " << inspector::escaped(id->second);
      }
    }
    out << "\n";
  }
}

}  // namespace

bool is_graph_command(std::string_view verb)
{
  return verb == "list" || verb == "type" || verb == "find";
}

// Returns the process's exit code. Empty `args` give an empty verb, which wants one argument and
// is refused for lacking it.
int run_graph_command(std::span<const std::string_view> args, std::ostream & out,
  std::ostream & err)
{
  const std::string verb(args.empty() ? "" : args[0]);
  Options options;
  if (const auto refusal = parse(args, options)) {
    return fail(err, kExitBadInput, *refusal);
  }
  // Help is answered before the argument count is checked, so "type --help" works without a
  // service.
  if (options.help) {
    out << kUsage;
    return finish_output(out, err, kExitOk);
  }
  const size_t wanted = verb == "list" ? 0 : 1;
  if (options.positional.size() != wanted) {
    return fail(err, kExitBadInput,
      verb == "list" ?
        "list takes no argument" :
        verb + " takes one argument: " + (verb == "type" ? "the service" : "the type"));
  }
  if (options.show_types && verb != "list") {
    return fail(err, kExitBadInput, "-t is an option of list");
  }
  std::string why;
  uint32_t domain = 0;
  if (!domain_from_environment(domain, why)) {
    return fail(err, kExitBadInput, why);
  }
  // As the library chooses, with its line.
  brenquil::dds::Middleware middleware = brenquil::dds::Middleware::fastdds;
  if (brenquil::dds::Error error = brenquil::dds::choose_middleware(nullptr, middleware);
      !error.ok()) {
    return fail(err, kExitUnsupportedMiddleware, error.message);
  }
  // Written to `err` so that `out` carries results alone, and flushed so that it is visible during
  // the wait.
  err << kProgram << "waiting " << options.spin_seconds << " s for discovery on domain " << domain
      << std::endl;
  const auto spin = std::chrono::nanoseconds(static_cast<int64_t>(options.spin_seconds * 1e9));
  Graph graph;
  const bool found = middleware == brenquil::dds::Middleware::cyclonedds ?
    discover_cyclone(domain, spin, graph, why) :
    discover_fastdds(domain, spin, graph, why);
  if (!found) {
    return fail(err, kExitFailed, why);
  }
  const auto services = services_of(graph);
  if (verb == "type") {
    // The lookup is exact and the names start with "/", so the argument has to be given as
    // "/slave_control".
    const auto service = services.find(options.positional[0]);
    if (service == services.end()) {
      return fail(err, kExitNoServer,
        "no service " + options.positional[0] + " on domain " + std::to_string(domain));
    }
    for (const std::string & type : service->second.types) {
      out << inspector::escaped(type) << "\n";
    }
    if (options.verbose) {
      print_details(out, graph, service->second);
    }
    return finish_output(out, err, kExitOk);
  }
  // list prints each service and find just those that have the wanted type. Unlike type, finding
  // nothing is not an error: the output is empty and the exit code is 0.
  for (const auto & [name, service] : services) {
    if (verb == "find" && service.types.count(options.positional[0]) == 0) {
      continue;
    }
    out << inspector::escaped(name);
    if (options.show_types) {
      out << " [" << joined_types(service) << "]";
    }
    out << "\n";
    if (options.verbose) {
      print_details(out, graph, service);
    }
  }
  return finish_output(out, err, kExitOk);
}

}  // namespace brenquil::dds_tool
