// SlaveControl under DDS-Security between processes, for each middleware from one table: dds_peer
// serves, and calls for the clients that must be refused, under the ROS_SECURITY_* variables each
// case gives it; this process is the client whose replies are checked. A governance and its grants
// name one domain and every test has a domain of its own (110 to 115 over Cyclone DDS, 130 to 135
// over Fast DDS), so each test makes its keystores, in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brenquil_interfaces/dds/service.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "child_process.hpp"
#include "responder.hpp"
#include "security_fixture.hpp"
#include "service_support.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brenquil::dds::test::read_text;
using brenquil::dds::test::run;
using brenquil::dds::test::shell_quoted;
using brenquil::test::service::describe;
using brenquil::test::service::emulated;
using brenquil::testing::ChildProcess;
using Request = brenquil_interfaces__srv__SlaveControl_Request;
using Response = brenquil_interfaces__srv__SlaveControl_Response;
using Role = brenquil_interfaces__dds__security_role_t;

constexpr int64_t kSecond = 1'000'000'000;
// Secured discovery is a handshake per pair of participants: seconds on a loaded machine, more
// under an emulator.
constexpr int64_t kDiscoveryTimeout = 30 * kSecond;
constexpr int64_t kCallTimeout = 20 * kSecond;

const char * const kServerEnclave = "/slave_control/server";
const char * const kClientEnclave = "/slave_control/client";

struct MiddlewareCase
{
  const char * name;  // as RMW_IMPLEMENTATION names it
  int first_domain;   // the domains of this middleware's tests start here
  // The capture's two domains. A capture keeps what goes to or from its domain's 250 ports, so
  // they must lie below the ephemeral ports (32768 and up), from which other tests' participants
  // send: domains up to 100 do.
  int capture_domain;
};

const MiddlewareCase kMiddlewares[] = {
  {BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 110, 96},
  {BRENQUIL_INTERFACES_DDS_FASTDDS, 130, 98},
};

// How long a client that must be refused is given to meet the server: several times what a good
// client needs here, so that a refusal that does not hold shows as a reply.
int refusal_window_seconds()
{
  return emulated(BRENQUIL_DDS_PEER_LAUNCHER) ? 15 : 10;
}

// "NAME=VALUE" entries of the ROS 2 security variables.
using Environment = std::vector<std::string>;

Environment secured(const std::string & keystore, const std::string & enclave)
{
  return {"ROS_SECURITY_ENABLE=true", "ROS_SECURITY_KEYSTORE=" + keystore,
    "ROS_SECURITY_ENCLAVE_OVERRIDE=" + enclave, "ROS_SECURITY_STRATEGY=Enforce"};
}

Environment unsecured()
{
  return {"ROS_SECURITY_ENABLE=false"};
}

// `environment` for a client that Fast DDS refuses: where LeakSanitizer runs, it leaves out the
// leaks of Fast DDS's own refusal paths (fastdds_refusal_leaks.supp), with stacks deep enough to
// name them, and reports every other.
Environment refused_by_fastdds(Environment environment)
{
  const char * options = std::getenv("LSAN_OPTIONS");
  environment.push_back(std::string("LSAN_OPTIONS=") + (options ? options : "") +
    ":suppressions=" BRENQUIL_FASTDDS_REFUSAL_LEAKS ":fast_unwind_on_malloc=0");
  return environment;
}

// `entries` set in this process's environment for as long as it lives; the library reads them
// during init only.
class ScopedEnvironment
{
public:
  explicit ScopedEnvironment(const Environment & entries)
  {
    for (const std::string & entry : entries) {
      const size_t equals = entry.find('=');
      Saved saved{entry.substr(0, equals), false, {}};
      if (const char * old = std::getenv(saved.name.c_str())) {
        saved.was_set = true;
        saved.value = old;
      }
      ::setenv(saved.name.c_str(), entry.c_str() + equals + 1, 1);
      saved_.push_back(saved);
    }
  }
  ~ScopedEnvironment()
  {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->was_set) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment &) = delete;
  ScopedEnvironment & operator=(const ScopedEnvironment &) = delete;

private:
  struct Saved
  {
    std::string name;
    bool was_set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// A request and its response record for the length of a test.
struct Exchange
{
  Exchange(const std::vector<uint8_t> & ids, uint8_t command)
  {
    EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&request));
    EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__init(&response));
    EXPECT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&request.slave_ids, ids.size()));
    if (!ids.empty()) {
      std::memcpy(request.slave_ids.data, ids.data(), ids.size());
    }
    request.command = command;
  }
  ~Exchange()
  {
    brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
    brenquil_interfaces__srv__SlaveControl_Response__fini(&response);
  }
  Exchange(const Exchange &) = delete;
  Exchange & operator=(const Exchange &) = delete;

  // Empty when the response is what the test server answers to the request, else what differs.
  std::string mismatch() const { return brenquil::testing::mismatch(request, response); }

  Request request;
  Response response;
};

// A client in this process, initialised under `environment`.
class Client
{
public:
  Client(const char * middleware, int domain, const Environment & environment)
  {
    ScopedEnvironment scoped(environment);
    brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
    options.middleware = middleware;
    options.domain_id = domain;
    init_result = brenquil_interfaces__dds__client_init(&handle, &options);
    if (init_result != BRENQUIL_INTERFACES_DDS_RET_OK) {
      init_error = brenquil_interfaces__dds__get_error_string();
    }
  }
  ~Client()
  {
    EXPECT_EQ(brenquil_interfaces__dds__client_fini(&handle), BRENQUIL_INTERFACES_DDS_RET_OK);
  }
  Client(const Client &) = delete;
  Client & operator=(const Client &) = delete;

  brenquil_interfaces__dds__ret_t wait()
  {
    return brenquil_interfaces__dds__client_wait_for_server(&handle, kDiscoveryTimeout);
  }

  brenquil_interfaces__dds__ret_t call(Exchange & exchange)
  {
    return brenquil_interfaces__dds__client_call(&handle, &exchange.request, &exchange.response,
      kCallTimeout);
  }

  brenquil_interfaces__dds__client_t handle =
    brenquil_interfaces__dds__get_zero_initialized_client();
  brenquil_interfaces__dds__ret_t init_result;
  std::string init_error;
};

// dds_peer serving under an environment of the test's choosing.
class Server
{
public:
  void start(const char * middleware, int domain, const Environment & environment)
  {
    ASSERT_TRUE(process_.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
      {"serve", middleware, std::to_string(domain)}, environment));
    ASSERT_TRUE(process_.wait_for_line("ready", 60s)) << "the server did not start";
  }

  // Stops the server and returns its closing line of counters ("" when it gave none).
  std::string stop()
  {
    process_.send_signal(SIGTERM);
    std::string line;
    const bool said = process_.read_line(line, 30s);
    const int status = process_.wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server exit status " << status;
    return said ? line : "";
  }

private:
  ChildProcess process_;
};

// What this process writes to its standard error between construction and finish().
class StderrCapture
{
public:
  explicit StderrCapture(const std::string & path)
  : path_(path)
  {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture & operator=(const StderrCapture &) = delete;

  std::string finish()
  {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return read_text(path_);
  }

private:
  std::string path_;
  int saved_ = -1;
};

// tcpdump writing what passes on loopback to or from one domain's ports into a pcap file.
class LoopbackCapture
{
public:
  // How tcpdump gets root here: "" as root, "sudo -n " where sudo asks nothing; nullopt when
  // neither works.
  static std::optional<std::string> root_prefix()
  {
    if (::geteuid() == 0) {
      return std::string();
    }
    if (run("sudo -n true").status == 0) {
      return std::string("sudo -n ");
    }
    return std::nullopt;
  }

  void start(const std::string & prefix, const std::string & file, int domain)
  {
    // Every port of a domain lies in the 250 from 7400 + 250 * domain.
    const int first_port = 7400 + 250 * domain;
    last_port_ = first_port + 249;
    const std::string command = "exec " + prefix + "tcpdump -i lo -n --immediate-mode -U -B " +
      std::to_string(kBufferKiB) + " -Z root -w " + shell_quoted(file) + " 'udp portrange " +
      std::to_string(first_port) + "-" + std::to_string(first_port + 249) + "' 2>&1";
    file_ = file;
    ASSERT_TRUE(process_.start("", "/bin/sh", {"-c", command}));
    std::string line;
    while (process_.read_line(line, 20s)) {
      if (line.find("listening on") != std::string::npos) {
        return;
      }
    }
    FAIL() << "tcpdump did not start capturing: " << line;
  }

  // The capture file once tcpdump has written all of it. What the kernel has queued for tcpdump
  // but tcpdump has not yet read is lost at SIGINT, and a loaded machine leaves the last packets
  // there: a marker datagram is sent to an unused port of the domain first, and tcpdump is
  // stopped once the file holds it, and so everything captured before it.
  std::string stop()
  {
    const std::string marker = "brenquil capture ends " + std::to_string(::getpid());
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(last_port_));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool seen = false;
    while (sender >= 0 && !seen && std::chrono::steady_clock::now() < deadline) {
      ::sendto(sender, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&to),
        sizeof to);
      std::this_thread::sleep_for(50ms);
      seen = read_text(file_).find(marker) != std::string::npos;
    }
    if (sender >= 0) {
      ::close(sender);
    }
    EXPECT_TRUE(seen) << "tcpdump wrote no marker within 20 s";
    process_.send_signal(SIGINT);
    std::string said;
    for (std::string line; process_.read_line(line, 20s);) {
      said += line + "\n";
    }
    const int status = process_.wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "tcpdump exit status " << status << ", it said:\n"
      << said;
    said_ = said;
    return read_text(file_);
  }

  // What tcpdump said as it stopped: its counts of packets captured and dropped by the kernel.
  const std::string & said() const { return said_; }

  // Whether the kernel dropped packets before tcpdump read them (or tcpdump did not say): such
  // a capture proves nothing either way, since what is missing may be what was looked for.
  bool lost_packets() const
  {
    const std::string counted = " packets dropped by kernel";
    const size_t at = said_.find(counted);
    if (at == std::string::npos) {
      return true;
    }
    const size_t line = said_.rfind('\n', at);
    const std::string count = said_.substr(line == std::string::npos ? 0 : line + 1,
      at - (line == std::string::npos ? 0 : line + 1));
    return count != "0";
  }

private:
  ChildProcess process_;
  std::string file_;
  // A loaded machine runs tcpdump late; the kernel keeps what comes meanwhile up to this.
  static constexpr int kBufferKiB = 32 * 1024;
  int last_port_ = 0;  // no participant of the domain listens there
  std::string said_;
};

size_t occurrences(const std::string & haystack, const std::string & needle)
{
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// How often `needle` shows in `haystack` other than as a <topic> element of a grant. The
// authentication handshake carries each participant's permissions document, signed but in clear,
// as DDS-Security has it, and a grant names the topics it allows; discovery and data hide them.
size_t occurrences_outside_grants(const std::string & haystack, const std::string & needle)
{
  const std::string open = "<topic>";
  const std::string close = "</topic>";
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    const bool in_grant = at >= open.size() &&
      haystack.compare(at - open.size(), open.size(), open) == 0 &&
      haystack.compare(at + needle.size(), close.size(), close) == 0;
    count += in_grant ? 0 : 1;
  }
  return count;
}

bool refuse_every_request(const Request *, Response *, void *)
{
  return false;
}

void PrintTo(const MiddlewareCase & middleware, std::ostream * out)
{
  *out << middleware.name;
}

class ServiceUnderSecurity : public brenquil::dds::test::TemporaryDirectoryTest,
                             public ::testing::WithParamInterface<MiddlewareCase>
{
protected:
  void SetUp() override
  {
    // Linked in so that no participant of this program or its children leaves loopback.
    ASSERT_NE(std::getenv("CYCLONEDDS_URI"), nullptr);
    ASSERT_NE(std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE"), nullptr);
    TemporaryDirectoryTest::SetUp();
  }

  // Each test names its own slot, which gives it its own domain.
  int domain(int slot) const { return GetParam().first_domain + slot; }
  const char * middleware() const { return GetParam().name; }

  // A keystore of the library's at <directory>/<name> for `domain_id`.
  std::string make_keystore(const std::string & name, int domain_id)
  {
    const std::string keystore = directory + "/" + name;
    EXPECT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), domain_id),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
    return keystore;
  }

  void add_enclave(const std::string & keystore, const char * enclave, Role role, int domain_id,
    int64_t not_before = 0, int64_t not_after = 0)
  {
    brenquil_interfaces__dds__enclave_options_t options =
      brenquil_interfaces__dds__security_get_default_enclave_options();
    options.role = role;
    options.domain_id = domain_id;
    options.not_before = not_before;
    options.not_after = not_after;
    ASSERT_EQ(
      brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), enclave, &options),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << enclave << ": " << brenquil_interfaces__dds__get_error_string();
  }

  // A keystore with a server and a client enclave for `domain_id`.
  std::string make_service_keystore(const std::string & name, int domain_id)
  {
    const std::string keystore = make_keystore(name, domain_id);
    add_enclave(keystore, kServerEnclave, BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, domain_id);
    add_enclave(keystore, kClientEnclave, BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, domain_id);
    return keystore;
  }
};

TEST_P(ServiceUnderSecurity, SecuredServerAndClientExchangeCallsOfEveryShape)
{
  const int d = domain(0);
  const std::string keystore = make_service_keystore("keystore", d);
  ASSERT_FALSE(HasFailure());
  std::vector<uint8_t> mebibyte(1 << 20);
  for (size_t i = 0; i < mebibyte.size(); ++i) {
    mebibyte[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  struct Shape
  {
    const char * name;
    std::vector<uint8_t> ids;
    uint8_t command;
  };
  const Shape shapes[] = {
    {"empty", {}, 0},
    {"typical", {1, 2, 3}, 7},
    {"1 MiB of slave ids", mebibyte, 9},
    {"long message", {4, 5}, brenquil::testing::kLongMessageCommand},
  };
  constexpr int kPeerCalls = 64;

  Server server;
  ASSERT_NO_FATAL_FAILURE(server.start(middleware(), d, secured(keystore, kServerEnclave)));
  {
    Client client(middleware(), d, secured(keystore, kClientEnclave));
    ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << client.init_error;
    ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK) << "the secured client met no server";
    for (const Shape & shape : shapes) {
      Exchange exchange(shape.ids, shape.command);
      const auto ret = client.call(exchange);
      ASSERT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_OK) << shape.name << ": " << describe(ret);
      EXPECT_EQ(exchange.mismatch(), "") << shape.name;
    }
  }
  // A second secured client, in a process of its own, with the caller's sizes from 0 to 1008 ids.
  ChildProcess caller;
  ASSERT_TRUE(caller.start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
    {"call", middleware(), std::to_string(d), std::to_string(kPeerCalls), "30"},
    secured(keystore, kClientEnclave)));
  std::string line;
  EXPECT_TRUE(caller.read_line(line, 120s));
  EXPECT_EQ(line, "calls=" + std::to_string(kPeerCalls));
  EXPECT_EQ(caller.wait(60s), 0);
  EXPECT_EQ(server.stop(),
    "answered=" + std::to_string(std::size(shapes) + kPeerCalls) + " dropped=0 refused=0");
}

TEST_P(ServiceUnderSecurity, RefusedClientsGetNoReplyAndTheServerServesTheGoodOneAfterwards)
{
  const int d = domain(1);
  const std::string keystore = make_service_keystore("keystore", d);
  const int64_t now = std::time(nullptr);
  add_enclave(keystore, "/slave_control/expired", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, d,
    now - 2 * 86400, now - 86400);
  const std::string other = make_service_keystore("other", d);
  ASSERT_FALSE(HasFailure());

  struct Refused
  {
    const char * who;
    Environment environment;
  };
  const Refused cases[] = {
    {"a client without security", unsecured()},
    {"a client certified by another keystore's CA", secured(other, kClientEnclave)},
    {"a client with the server's enclave", secured(keystore, kServerEnclave)},
    {"a client whose grant has expired", secured(keystore, "/slave_control/expired")},
  };

  Server server;
  ASSERT_NO_FATAL_FAILURE(server.start(middleware(), d, secured(keystore, kServerEnclave)));
  // All at once, so that the window each is given is spent once.
  std::vector<ChildProcess> callers(std::size(cases));
  const bool fastdds = std::strcmp(middleware(), BRENQUIL_INTERFACES_DDS_FASTDDS) == 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(callers[i].start(BRENQUIL_DDS_PEER_LAUNCHER, BRENQUIL_DDS_PEER,
      {"call", middleware(), std::to_string(d), "3", std::to_string(refusal_window_seconds())},
      fastdds ? refused_by_fastdds(cases[i].environment) : cases[i].environment))
      << cases[i].who;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].who);
    // "no server: ..." whether the middleware refused the client at init or the server never
    // matched it; "calls=3" if it was answered. Fast DDS logs its refusals to the same output.
    std::string output;
    bool refused = false;
    const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(refusal_window_seconds() + 60);
    for (std::string line; callers[i].read_line(line,
           std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()));)
    {
      // Anywhere in the line: Fast DDS's logging thread may have begun one there.
      refused = refused || line.find("no server: ") != std::string::npos;
      output += line + "\n";
    }
    EXPECT_TRUE(refused) << "the caller said:\n" << output;
    const int status = callers[i].wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "caller exit status " << status;
  }

  {
    Client client(middleware(), d, secured(keystore, kClientEnclave));
    ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << client.init_error;
    ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK) << "the good client met no server";
    Exchange exchange({10, 11, 12}, 42);
    const auto ret = client.call(exchange);
    ASSERT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_OK) << describe(ret);
    EXPECT_EQ(exchange.mismatch(), "");
  }
  // The one reply the server sent was the good client's.
  EXPECT_EQ(server.stop(), "answered=1 dropped=0 refused=0");
}

TEST_P(ServiceUnderSecurity, CaptureOfLoopbackShowsNothingOfASecuredCall)
{
  const auto prefix = LoopbackCapture::root_prefix();
  if (!prefix) {
    GTEST_SKIP() << "capturing needs root, and sudo -n is not possible here";
  }
  std::vector<uint8_t> pattern(32);
  for (size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<uint8_t>(0xa5 ^ (i * 29 + 0x3b));
  }
  constexpr uint8_t kCommand = 77;

  struct Run
  {
    const char * what;
    int domain;
    bool secured;
  };
  const int unsecured_domain = GetParam().capture_domain;
  const int secured_domain = unsecured_domain + 1;
  const Run runs[] = {{"unsecured", unsecured_domain, false}, {"secured", secured_domain, true}};
  const std::string keystore = make_service_keystore("keystore", secured_domain);
  ASSERT_FALSE(HasFailure());
  // One call of a run, captured; a capture the kernel thinned is taken again.
  constexpr int kAttempts = 3;
  const auto capture_call = [&](const Run & r, int attempt, LoopbackCapture & capture,
                              Exchange & exchange, std::string & captured) {
    ASSERT_NO_FATAL_FAILURE(capture.start(*prefix,
      directory + "/" + r.what + "_" + std::to_string(attempt) + ".pcap", r.domain));
    Server server;
    ASSERT_NO_FATAL_FAILURE(server.start(middleware(), r.domain,
      r.secured ? secured(keystore, kServerEnclave) : unsecured()));
    {
      Client client(middleware(), r.domain,
        r.secured ? secured(keystore, kClientEnclave) : unsecured());
      ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << client.init_error;
      ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK) << "the client met no server";
      const auto ret = client.call(exchange);
      ASSERT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_OK) << describe(ret);
      ASSERT_EQ(exchange.mismatch(), "");
    }
    captured = capture.stop();
    server.stop();
  };
  for (const Run & r : runs) {
    SCOPED_TRACE(r.what);
    std::optional<Exchange> exchange;
    std::string captured;
    std::string said;
    bool whole = false;
    for (int attempt = 1; attempt <= kAttempts && !whole; ++attempt) {
      LoopbackCapture capture;
      exchange.emplace(pattern, kCommand);
      ASSERT_NO_FATAL_FAILURE(capture_call(r, attempt, capture, *exchange, captured));
      whole = !capture.lost_packets();
      said = capture.said();
    }
    ASSERT_TRUE(whole) << "the kernel dropped packets of each of " << kAttempts
                       << " captures; tcpdump said of the last:\n"
                       << said;

    // The capture holds the domain's traffic at all: RTPS messages start with these four bytes,
    // signed or not.
    EXPECT_GT(occurrences(captured, "RTPS"), 10u)
      << "the capture holds " << captured.size() << " bytes";
    const std::pair<const char *, std::string> secrets[] = {
      {"the request's slave ids", std::string(pattern.begin(), pattern.end())},
      {"the reply's message",
        std::string(exchange->response.message.data, exchange->response.message.size)},
      {"the request topic", "rq/slave_controlRequest"},
      {"the reply topic", "rr/slave_controlReply"},
      {"the request type", "SlaveControl_Request_"},
      {"the reply type", "SlaveControl_Response_"},
    };
    for (const auto & [secret, bytes] : secrets) {
      const size_t shown = occurrences_outside_grants(captured, bytes);
      if (r.secured) {
        EXPECT_EQ(shown, 0u) << secret << " shows in the capture";
      } else {
        EXPECT_GT(shown, 0u) << secret << " does not show in the capture; tcpdump said:\n" << said;
      }
    }
  }
}

TEST_P(ServiceUnderSecurity, EnforceRefusesAtInitNamingWhatIsMissing)
{
  const int d = domain(4);
  const std::string keystore = make_keystore("keystore", d);
  add_enclave(keystore, "/slave_control/broken", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, d);
  ASSERT_FALSE(HasFailure());
  fs::remove(keystore + "/enclaves/slave_control/broken/permissions.p7s");

  struct Missing
  {
    const char * what;
    const char * enclave;
    const char * named;  // the error line says this
  };
  const Missing cases[] = {
    {"no enclave directory", "/slave_control/absent", "/slave_control/absent"},
    {"an enclave without its permissions", "/slave_control/broken", "permissions.p7s"},
  };
  for (const Missing & c : cases) {
    SCOPED_TRACE(c.what);
    brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
    options.middleware = middleware();
    options.domain_id = d;
    ScopedEnvironment scoped(secured(keystore, c.enclave));

    brenquil_interfaces__dds__server_t server =
      brenquil_interfaces__dds__get_zero_initialized_server();
    EXPECT_EQ(
      brenquil_interfaces__dds__server_init(&server, &options, refuse_every_request, nullptr),
      BRENQUIL_INTERFACES_DDS_RET_SECURITY);
    EXPECT_NE(std::strstr(brenquil_interfaces__dds__get_error_string(), c.named), nullptr)
      << "server: " << brenquil_interfaces__dds__get_error_string();
    EXPECT_EQ(brenquil_interfaces__dds__server_fini(&server), BRENQUIL_INTERFACES_DDS_RET_OK);

    brenquil_interfaces__dds__client_t client =
      brenquil_interfaces__dds__get_zero_initialized_client();
    EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &options),
      BRENQUIL_INTERFACES_DDS_RET_SECURITY);
    EXPECT_NE(std::strstr(brenquil_interfaces__dds__get_error_string(), c.named), nullptr)
      << "client: " << brenquil_interfaces__dds__get_error_string();
    EXPECT_EQ(brenquil_interfaces__dds__client_fini(&client), BRENQUIL_INTERFACES_DDS_RET_OK);
  }
}

TEST_P(ServiceUnderSecurity, PermissiveWithAMissingEnclaveRunsUnsecuredAfterOneWarning)
{
  const int d = domain(5);
  const std::string keystore = make_keystore("keystore", d);
  ASSERT_FALSE(HasFailure());
  Server server;
  ASSERT_NO_FATAL_FAILURE(server.start(middleware(), d, unsecured()));
  {
    StderrCapture warnings(directory + "/stderr.txt");
    Client client(middleware(), d,
      {"ROS_SECURITY_ENABLE=true", "ROS_SECURITY_KEYSTORE=" + keystore,
        "ROS_SECURITY_ENCLAVE_OVERRIDE=/slave_control/absent", "ROS_SECURITY_STRATEGY=Permissive"});
    const std::string written = warnings.finish();
    ASSERT_EQ(client.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << client.init_error;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    EXPECT_NE(written.find("warning"), std::string::npos) << written;
    EXPECT_NE(written.find("/slave_control/absent"), std::string::npos) << written;
    // Only an unsecured participant meets the unsecured server.
    ASSERT_EQ(client.wait(), BRENQUIL_INTERFACES_DDS_RET_OK) << "the client met no server";
    Exchange exchange({1, 2}, 5);
    const auto ret = client.call(exchange);
    ASSERT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_OK) << describe(ret);
    EXPECT_EQ(exchange.mismatch(), "");
  }
  EXPECT_EQ(server.stop(), "answered=1 dropped=0 refused=0");
}

INSTANTIATE_TEST_SUITE_P(secure, ServiceUnderSecurity, ::testing::ValuesIn(kMiddlewares),
  [](const ::testing::TestParamInfo<MiddlewareCase> & info) {
    return std::string(info.param.name);
  });

}  // namespace
