// What a caller of the C API may rely on, for each middleware: timeouts as rcl has them (a call
// that cannot wait for its reply sends nothing), ROS 2's rules for names checked before any
// participant exists, the middleware's choice, and a second init refused. The server runs in this
// process and counts what it received.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "brenquil_interfaces/dds/service.h"
#include "in_process_server.hpp"

namespace
{

using brenquil::testing::Records;

using brenquil::testing::InProcessServer;

// The C API takes timeouts as nanoseconds in an int64_t. kDiscoveryTimeout is 30'000'000'000,
// which would not fit in 32 bits.
constexpr int64_t kSecond = 1'000'000'000;
// An upper bound and not a pause: a wait that finds its server returns earlier, so a generous
// value costs time only in a failing run.
constexpr int64_t kDiscoveryTimeout = 30 * kSecond;
constexpr int64_t kCallTimeout = 20 * kSecond;

struct MiddlewareCase
{
  const char * name;
  // The index is the slot passed to options(). Server and client of one test use the same slot and
  // so meet; different slots keep their participants from discovering those of another test, even
  // when tests run at the same time.
  int domains[9];  // one per test, by slot
};

// The 18 ids are all different, across both rows as well, so slot 7 is domain 107 for Cyclone DDS
// and 108 for Fast DDS. A new test needs a fresh id in both rows and a larger array.
const MiddlewareCase kMiddlewares[] = {
  {BRENQUIL_INTERFACES_DDS_CYCLONEDDS, {28, 29, 34, 35, 36, 37, 38, 107, 109}},
  {BRENQUIL_INTERFACES_DDS_FASTDDS, {39, 47, 48, 49, 60, 61, 64, 108, 119}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MiddlewareCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const MiddlewareCase & middleware, std::ostream * out)
{
  *out << middleware.name;
}

// Copies the current error text into a string, so that the checks can search and cut it. Read it
// right after the call it describes, before another API call can replace it.
std::string line()
{
  return brenquil_interfaces__dds__get_error_string();
}

class Trust : public ::testing::TestWithParam<MiddlewareCase>
{
protected:
  // Builds the options for one slot under the middleware being tested. A null service is stored as
  // null, so a server and a client that both leave it out ask for the same service. The struct
  // keeps the caller's pointer, so the name has to outlive its use.
  brenquil_interfaces__dds__options_t options(int slot, const char * service = nullptr) const
  {
    brenquil_interfaces__dds__options_t chosen = brenquil_interfaces__dds__get_default_options();
    chosen.middleware = GetParam().name;
    chosen.domain_id = GetParam().domains[slot];
    chosen.service_name = service;
    return chosen;
  }

  // Runs even when an ASSERT left the test early. The result is dropped because the test may have
  // ended the client itself or never started it.
  void TearDown() override { (void)brenquil_interfaces__dds__client_fini(&client); }

  // A server whose handler answers every request, spun by the test itself.
  static brenquil_interfaces__dds__ret_t init_answering_server(
    brenquil_interfaces__dds__server_t & server, const brenquil_interfaces__dds__options_t & chosen)
  {
    // The handler's true means that the request is answered; it leaves the response as it is and
    // needs no context, hence the nullptr. The server handed in must be zero-initialized, or init
    // reports ALREADY_INIT.
    return brenquil_interfaces__dds__server_init(
      &server, &chosen, [](const auto *, auto *, void *) { return true; }, nullptr);
  }

  brenquil_interfaces__dds__ret_t call(Records & records, uint8_t command, int64_t timeout)
  {
    // The command doubles as the request's mark: a test sends a number used once and later asks
    // the server, with received(number), whether that request arrived.
    records.request.command = command;
    return brenquil_interfaces__dds__client_call(&client, &records.request, &records.response,
      timeout);
  }

  // Starting from zero matters twice: init accepts the handle as unused, and TearDown can end it
  // even if init was never reached.
  brenquil_interfaces__dds__client_t client =
    brenquil_interfaces__dds__get_zero_initialized_client();
};

struct CallTimeout
{
  const char * name;
  int64_t timeout_ns;
  brenquil_interfaces__dds__ret_t expected;
  // Whether the server must have received the request (TIMEOUT after sending may go either way).
  enum { never, always, either } received;
  // A reply may beat even the shortest timeout: it is taken as it comes, while the request is
  // still being written.
  bool or_ok = false;
};

// Each row makes two calls on one client: the one being tested, then an ordinary one that proves
// the client still works and flushes what went before. Five rows therefore use commands 1 to 10,
// odd for the tested call and even for the one after it.
TEST_P(Trust, CallTimeoutsAreRclsAndARefusedCallSendsNothing)
{
  // The two extreme rows guard the arithmetic: adding the largest int64_t to a current time
  // overflows, and negating the smallest does too. Both have to behave as very long or unlimited
  // waits and still return OK.
  const CallTimeout rows[] = {
    {"zero", 0, BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT, CallTimeout::never},
    {"negative", -1, BRENQUIL_INTERFACES_DDS_RET_OK, CallTimeout::always},
    {"most negative", std::numeric_limits<int64_t>::min(), BRENQUIL_INTERFACES_DDS_RET_OK,
      CallTimeout::always},
    {"largest", std::numeric_limits<int64_t>::max(), BRENQUIL_INTERFACES_DDS_RET_OK,
      CallTimeout::always},
    {"one nanosecond", 1, BRENQUIL_INTERFACES_DDS_RET_TIMEOUT, CallTimeout::either, true},
  };
  InProcessServer server(options(0));
  ASSERT_EQ(server.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  const brenquil_interfaces__dds__options_t client_options = options(0);
  ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &client_options),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  ASSERT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, kDiscoveryTimeout),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  Records records;
  uint8_t command = 1;
  for (const CallTimeout & row : rows) {
    SCOPED_TRACE(row.name);
    // Every call gets its own number, so a request from an earlier row cannot be taken for this
    // one.
    const uint8_t tried = command++;
    const brenquil_interfaces__dds__ret_t ret = call(records, tried, row.timeout_ns);
    // Only the one nanosecond row sets or_ok: it passes with TIMEOUT or with OK, and any other
    // result still fails.
    if (!(row.or_ok && ret == BRENQUIL_INTERFACES_DDS_RET_OK)) {
      EXPECT_EQ(ret, row.expected) << line();
    }
    // The return code alone does not tell whether the request went out, so the refusal has to say
    // so in its text.
    if (row.expected == BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT) {
      EXPECT_NE(line().find("nothing was sent"), std::string::npos) << line();
    }
    // Requests are delivered in order: once a later call is answered, the server has seen
    // everything sent before it.
    ASSERT_EQ(call(records, command++, kCallTimeout), BRENQUIL_INTERFACES_DDS_RET_OK) << line();
    // Compares two booleans: "never" requires received() to be false, "always" requires it to be
    // true. The row marked "either" is skipped, since its request may or may not have reached the
    // server.
    if (row.received != CallTimeout::either) {
      EXPECT_EQ(server.received(tried), row.received == CallTimeout::always);
    }
  }
}

// Walks one client through all the kinds of wait: zero and 1 ms with no server, no limit while a
// server starts, and zero again once it is known.
TEST_P(Trust, WaitForServerLooksOnceAtZeroAndWaitsWithoutLimitWhenNegative)
{
  const brenquil_interfaces__dds__options_t chosen = options(1);
  ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  // No server runs in this slot's domain yet, so a single look finds nothing and reports TIMEOUT,
  // not an error of its own.
  EXPECT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, 0),
    BRENQUIL_INTERFACES_DDS_RET_TIMEOUT);
  EXPECT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, 1'000'000),
    BRENQUIL_INTERFACES_DDS_RET_TIMEOUT);
  // Started before any server exists: only a wait without limit is still there when one comes.
  auto waited = std::async(std::launch::async,
    [this] { return brenquil_interfaces__dds__client_wait_for_server(&client, -1); });
  InProcessServer server(chosen);
  ASSERT_EQ(server.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  // get() also joins the waiting thread, so it is done with the client before this thread uses it
  // again and before TearDown ends it.
  EXPECT_EQ(waited.get(), BRENQUIL_INTERFACES_DDS_RET_OK);
  // The same zero timeout that failed above now succeeds: the one look sees a server that is
  // already discovered.
  EXPECT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, 0),
    BRENQUIL_INTERFACES_DDS_RET_OK);
}

TEST_P(Trust, SpinWithoutLimitWaitsForTheFirstRequest)
{
  const brenquil_interfaces__dds__options_t chosen = options(2);
  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  ASSERT_EQ(init_answering_server(server, chosen), BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  // Starts at 1 so that the 0 expected below must have been written by the spin and cannot be a
  // leftover.
  size_t answered = 1;
  // With nothing queued, a zero timeout returns at once, and an empty queue is OK rather than
  // TIMEOUT. No client exists yet, so no request can slip in.
  EXPECT_EQ(brenquil_interfaces__dds__server_spin(&server, 0, &answered),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  EXPECT_EQ(answered, 0u);
  ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  // A failed spin is turned into a count of 0, so the single comparison with 1 below covers both
  // the return code and the number of requests answered.
  auto spun = std::async(std::launch::async, [&server] {
    size_t count = 0;
    const auto ret = brenquil_interfaces__dds__server_spin(&server, -1, &count);
    return ret == BRENQUIL_INTERFACES_DDS_RET_OK ? count : 0;
  });
  ASSERT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, kDiscoveryTimeout),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  Records records;
  EXPECT_EQ(call(records, 1, kCallTimeout), BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  // The unlimited spin ends by itself after answering the first request. It must be joined here,
  // because the thread holds a reference to the server that is ended next.
  EXPECT_EQ(spun.get(), 1u);
  EXPECT_EQ(brenquil_interfaces__dds__server_fini(&server), BRENQUIL_INTERFACES_DDS_RET_OK);
}

// A server that took a request and left without a reply is gone for that call even when another
// server took its place at once: the newcomer matched after the request was written and never
// had it, so a call without limit would otherwise wait for good.
TEST_P(Trust, ACallWhoseServerLeftIsServerGoneThoughAnotherCame)
{
  const brenquil_interfaces__dds__options_t chosen = options(7);
  // Reaches the handler as its void pointer context, since a lambda passed as a C function pointer
  // cannot capture. The cast inside has to name exactly this type.
  std::atomic<bool> taken{false};
  brenquil_interfaces__dds__server_t leaving =
    brenquil_interfaces__dds__get_zero_initialized_server();
  ASSERT_EQ(brenquil_interfaces__dds__server_init(
              &leaving, &chosen,
              [](const auto *, auto *, void * context) {
                static_cast<std::atomic<bool> *>(context)->store(true);
                // False means no reply is sent, which leaves the client's call pending with its
                // request already consumed.
                return false;
              },
              &taken),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  ASSERT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, kDiscoveryTimeout),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  Records records;
  // The call blocks until it has an outcome, so it needs its own thread while this one spins the
  // server. Until called.get() returns, the client belongs to that thread.
  auto called = std::async(std::launch::async, [&] { return call(records, 1, kCallTimeout); });
  // Up to 300 spins of 100 ms, 30 s in all. Short spins let the loop look at the flag again and
  // stop soon after the handler has run.
  for (int spins = 0; !taken && spins < 300; ++spins) {
    ASSERT_EQ(brenquil_interfaces__dds__server_spin(&leaving, kSecond / 10, nullptr),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << line();
  }
  ASSERT_TRUE(taken);
  // The order is the point of the test: the old server goes only after it took the request, and
  // the new one comes only after the old has gone, while the call is still waiting.
  ASSERT_EQ(brenquil_interfaces__dds__server_fini(&leaving), BRENQUIL_INTERFACES_DDS_RET_OK);
  InProcessServer newcomer(chosen);
  ASSERT_EQ(newcomer.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  // The call has a 20 s limit, so merely sitting it out would give TIMEOUT. SERVER_GONE shows that
  // the loss of the server itself ended the call.
  EXPECT_EQ(called.get(), BRENQUIL_INTERFACES_DDS_RET_SERVER_GONE) << line();
  EXPECT_FALSE(newcomer.received(1));
  // The failed call must not spoil the client: it finds the newcomer and completes a fresh call,
  // marked 2 to tell it from the lost request 1.
  ASSERT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, kDiscoveryTimeout),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  EXPECT_EQ(call(records, 2, kCallTimeout), BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  EXPECT_TRUE(newcomer.received(2));
}

// One server is spun by one thread at a time; a second thread's spin is refused, not run beside
// the first over the same queues, which freed a request twice and crashed.
TEST_P(Trust, ASpinWhileAnotherThreadSpinsIsRefused)
{
  const brenquil_interfaces__dds__options_t chosen = options(8);
  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  ASSERT_EQ(init_answering_server(server, chosen), BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  // Either may be first in; the one without limit starts again when it was not.
  auto first = std::async(std::launch::async, [&server] {
    size_t count = 0;
    brenquil_interfaces__dds__ret_t ret;
    // INVALID_ARGUMENT here means that the other thread's zero spin was inside at that moment, so
    // this thread simply tries again. Any other result ends the loop.
    while ((ret = brenquil_interfaces__dds__server_spin(&server, -1, &count)) ==
      BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT)
    {
    }
    return ret == BRENQUIL_INTERFACES_DDS_RET_OK ? count : 0;
  });
  brenquil_interfaces__dds__ret_t second = BRENQUIL_INTERFACES_DDS_RET_OK;
  size_t answered = 1;
  // A spin that returns OK got in while the first thread was not spinning, so it proves nothing
  // and is repeated. With a 1 ms sleep per try, the loop gives up after at least 10 s.
  for (int tries = 0; second == BRENQUIL_INTERFACES_DDS_RET_OK && tries < 10000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    second = brenquil_interfaces__dds__server_spin(&server, 0, &answered);
  }
  EXPECT_EQ(second, BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_NE(line().find("another thread"), std::string::npos) << line();
  // A refused spin still writes its count, so a caller does not read an old number.
  EXPECT_EQ(answered, 0u);
  // The client comes only now because a request would end the unlimited spin, and then there would
  // be nothing left to collide with.
  ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  ASSERT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, kDiscoveryTimeout),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  Records records;
  EXPECT_EQ(call(records, 1, kCallTimeout), BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  // The refusal left the running spin undisturbed: it still answered the one request and returned.
  EXPECT_EQ(first.get(), 1u);
  EXPECT_EQ(brenquil_interfaces__dds__server_fini(&server), BRENQUIL_INTERFACES_DDS_RET_OK);
}

struct NameCase
{
  const char * name;
  bool valid;
  // Compared as a prefix of the rule's text, so rows may shorten it once one of them has spelled
  // it out. Valid rows leave it empty and never read it.
  const char * rule;  // the start of the rule an invalid name breaks
};

// Runs service names through server and client init, then enclave names through client init, and
// last an enclave name taken from the environment. All share slot 3, so each valid handle is ended
// before the next row.
TEST_P(Trust, ServiceAndEnclaveNamesFollowRos2Rules)
{
  // Letters means ASCII letters: the bytes \xc3\xa9 are an accented e in UTF-8 and are refused.
  // Digits are fine inside a token, as in "/robot_1", but not at its start.
  const NameCase services[] = {
    {"/slave_control", true, ""},
    {"slave_control", true, ""},
    {"/robot_1/arm/_joint9", true, ""},
    {"", false, "it is empty"},
    {"/", false, "it has no token"},
    {"/foo bar", false, "it may hold only letters, digits, '_' and '/'"},
    {"*", false, "it may hold only"},
    {"/a-b", false, "it may hold only"},
    {"/caf\xc3\xa9", false, "it may hold only"},
    {"/1abc", false, "a token must not start with a digit"},
    {"/a/2b", false, "a token must not start with a digit"},
    {"//x", false, "it has an empty token"},
    {"foo/", false, "it must not end with '/'"},
    {"/a__b", false, "it must not contain \"__\""},
    {"~/x", false, "the substitutions '~' and '{}' are not supported"},
    {"/{node}/x", false, "the substitutions"},
  };
  for (const NameCase & row : services) {
    SCOPED_TRACE(std::string("service \"") + row.name + "\"");
    const brenquil_interfaces__dds__options_t chosen = options(3, row.name);
    brenquil_interfaces__dds__server_t server =
      brenquil_interfaces__dds__get_zero_initialized_server();
    const auto ret = brenquil_interfaces__dds__server_init(
      &server, &chosen, [](const auto *, auto *, void *) { return true; }, nullptr);
    if (row.valid) {
      EXPECT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
      EXPECT_EQ(brenquil_interfaces__dds__server_fini(&server), BRENQUIL_INTERFACES_DDS_RET_OK);
      continue;
    }
    EXPECT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT) << line();
    // A refused init leaves the handle empty, so there is nothing to end for these rows.
    EXPECT_EQ(server.impl, nullptr);
    const std::string expected =
      std::string("service name \"") + row.name + "\" is not a valid ROS 2 name: " + row.rule;
    // rfind with position 0 matches only at the start of the line, so this is a "starts with"
    // check; whatever follows the rule is left open.
    EXPECT_EQ(line().rfind(expected, 0), 0u) << line();
    // The client has to refuse the same name as the server. Its handle stays unused, which is why
    // the next row can init it again.
    EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen),
      BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  }

  // Enclave rules differ from service rules in two rows: "/" is valid here but has no token as a
  // service, and a relative name is refused here but accepted there.
  const NameCase enclaves[] = {
    {"/", true, ""},
    {"/tools/client_1", true, ""},
    {"tools", false, "an enclave name must be absolute"},
    {"/tools/", false, "it must not end with '/'"},
    {"/1tools", false, "a token must not start with a digit"},
    {"/a__b", false, "it must not contain \"__\""},
    {"//a", false, "it has an empty token"},
  };
  for (const NameCase & row : enclaves) {
    SCOPED_TRACE(std::string("enclave \"") + row.name + "\"");
    brenquil_interfaces__dds__options_t chosen = options(3);
    chosen.enclave = row.name;
    const auto ret = brenquil_interfaces__dds__client_init(&client, &chosen);
    if (row.valid) {
      EXPECT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
      EXPECT_EQ(brenquil_interfaces__dds__client_fini(&client), BRENQUIL_INTERFACES_DDS_RET_OK);
      continue;
    }
    EXPECT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT) << line();
    // Searches anywhere in the line, because the words before the quoted name can vary with the
    // source of the value, as the check on the environment variable below shows.
    EXPECT_NE(
      line().find(std::string("\"") + row.name + "\" is not a valid ROS 2 name: " + row.rule),
      std::string::npos)
      << line();
  }

  // ROS_SECURITY_ENCLAVE_OVERRIDE is read, and so checked, only with security on.
  setenv("ROS_SECURITY_ENCLAVE_OVERRIDE", "/1tools", 1);
  const brenquil_interfaces__dds__options_t chosen = options(3);
  EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  EXPECT_EQ(brenquil_interfaces__dds__client_fini(&client), BRENQUIL_INTERFACES_DDS_RET_OK);
  // The options are unchanged since the successful init above, so security being switched on is
  // the only cause of the refusal.
  setenv("ROS_SECURITY_ENABLE", "true", 1);
  EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(line(),
    "enclave name (ROS_SECURITY_ENCLAVE_OVERRIDE) \"/1tools\" is not a valid ROS 2 "
    "name: a token must not start with a digit");
  // The environment belongs to the whole process and would reach later tests. Only EXPECT checks
  // stand between setenv and here, so a failed one cannot skip the cleanup.
  unsetenv("ROS_SECURITY_ENABLE");
  unsetenv("ROS_SECURITY_ENCLAVE_OVERRIDE");
}

TEST_P(Trust, ARelativeServiceNameIsResolvedAgainstTheRoot)
{
  InProcessServer server(options(4, "/relative_check"));
  ASSERT_EQ(server.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  // Differs from the server's name only by the missing leading slash. The two can match only if
  // the client resolves "relative_check" to "/relative_check".
  const brenquil_interfaces__dds__options_t chosen = options(4, "relative_check");
  ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  ASSERT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, kDiscoveryTimeout),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  Records records;
  EXPECT_EQ(call(records, 1, kCallTimeout), BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  EXPECT_TRUE(server.received(1));
}

TEST_P(Trust, ASecondInitIsAlreadyInitAndLeavesTheHandleAlone)
{
  const brenquil_interfaces__dds__options_t chosen = options(6);
  ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  // Kept to show that the refused init did not swap the implementation; replacing the pointer
  // would lose the first one, and nothing could end it any more.
  brenquil_interfaces__dds__client_impl_t * const first = client.impl;
  EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen),
    BRENQUIL_INTERFACES_DDS_RET_ALREADY_INIT);
  EXPECT_EQ(client.impl, first);

  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  auto handler = [](const auto *, auto *, void *) { return true; };
  ASSERT_EQ(brenquil_interfaces__dds__server_init(&server, &chosen, handler, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  brenquil_interfaces__dds__server_impl_t * const serving = server.impl;
  EXPECT_EQ(brenquil_interfaces__dds__server_init(&server, &chosen, handler, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_ALREADY_INIT);
  EXPECT_EQ(server.impl, serving);
  EXPECT_EQ(brenquil_interfaces__dds__server_fini(&server), BRENQUIL_INTERFACES_DDS_RET_OK);
}

// In one process a loopback-only server and client share their domain; on Cyclone DDS, where a
// process has one domain of an id, a participant of the other kind is refused while they live,
// and welcome once they are gone.
TEST_P(Trust, LocalhostOnlyServerAndClientInOneProcess)
{
  // Read at init and not when the options are built: the same options object gives another outcome
  // below once the variable has changed.
  setenv("ROS_LOCALHOST_ONLY", "1", 1);
  const brenquil_interfaces__dds__options_t chosen = options(5, "/local");
  {
    // The inner block limits the server's life, so that it is gone before the last init of the
    // test.
    InProcessServer server(chosen);
    ASSERT_EQ(server.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
    ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << line();
    ASSERT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, kDiscoveryTimeout),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << line();
    Records records;
    EXPECT_EQ(call(records, 1, kCallTimeout), BRENQUIL_INTERFACES_DDS_RET_OK) << line();
    EXPECT_TRUE(server.received(1));

    // From here on a new participant is no longer loopback-only, while the server and client above
    // still are.
    setenv("ROS_LOCALHOST_ONLY", "0", 1);
    brenquil_interfaces__dds__client_t other =
      brenquil_interfaces__dds__get_zero_initialized_client();
    const auto mixed = brenquil_interfaces__dds__client_init(&other, &chosen);
    if (std::string(GetParam().name) == BRENQUIL_INTERFACES_DDS_CYCLONEDDS) {
      EXPECT_EQ(mixed, BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
      EXPECT_NE(line().find("with ROS_LOCALHOST_ONLY=1"), std::string::npos) << line();
    } else {
      EXPECT_EQ(mixed, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
    }
    // Expected to be OK for both middlewares, so ending a client whose init was refused is not an
    // error.
    EXPECT_EQ(brenquil_interfaces__dds__client_fini(&other), BRENQUIL_INTERFACES_DDS_RET_OK);
    EXPECT_EQ(brenquil_interfaces__dds__client_fini(&client), BRENQUIL_INTERFACES_DDS_RET_OK);
  }
  // The variable is still "0", so this is the kind that Cyclone DDS refused above. It is accepted
  // now that the loopback-only server and client have ended.
  EXPECT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  unsetenv("ROS_LOCALHOST_ONLY");
}

// Runs each Trust test once per row of kMiddlewares. The function supplies the suffix of the test
// name, which GoogleTest allows to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Middlewares, Trust, ::testing::ValuesIn(kMiddlewares),
  [](const auto & info) {
    return std::string(info.param.name) == BRENQUIL_INTERFACES_DDS_CYCLONEDDS ? "cyclonedds" :
                                                                                "fastdds";
  });

// The refusal names where the value came from and the value; the options win over the
// environment; Fast DDS's dynamic variant is Fast DDS, whose server it calls.
TEST(MiddlewareSelection, NamesTheSourceAndTheValue)
{
  struct Row
  {
    // Null leaves the choice to the environment.
    const char * option;
    const char * environment;  // RMW_IMPLEMENTATION; null: unset
    brenquil_interfaces__dds__ret_t expected;
    // The complete error line, compared for equality; null for rows whose init succeeds.
    const char * refusal;
  };
  // The first and third rows set both sources, one bad and one good, in opposite roles: a bad
  // option is refused despite a good environment, and a good option works despite a bad one.
  const Row rows[] = {
    {"rmw_connext_cpp", "rmw_cyclonedds_cpp", BRENQUIL_INTERFACES_DDS_RET_UNSUPPORTED_MIDDLEWARE,
      "unsupported middleware 'rmw_connext_cpp' in the options: use rmw_fastrtps_cpp, "
      "rmw_fastrtps_dynamic_cpp or rmw_cyclonedds_cpp"},
    {nullptr, "rmw_connext_cpp", BRENQUIL_INTERFACES_DDS_RET_UNSUPPORTED_MIDDLEWARE,
      "unsupported middleware 'rmw_connext_cpp' in RMW_IMPLEMENTATION: use rmw_fastrtps_cpp, "
      "rmw_fastrtps_dynamic_cpp or rmw_cyclonedds_cpp"},
    {"rmw_fastrtps_dynamic_cpp", "rmw_connext_cpp", BRENQUIL_INTERFACES_DDS_RET_OK, nullptr},
    {nullptr, "rmw_fastrtps_dynamic_cpp", BRENQUIL_INTERFACES_DDS_RET_OK, nullptr},
  };
  brenquil_interfaces__dds__options_t fastdds = brenquil_interfaces__dds__get_default_options();
  fastdds.middleware = BRENQUIL_INTERFACES_DDS_FASTDDS;
  // Not in either list of kMiddlewares, so this test stays apart from the Trust tests.
  fastdds.domain_id = 67;
  InProcessServer server(fastdds);
  ASSERT_EQ(server.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
  uint8_t command = 1;
  for (const Row & row : rows) {
    SCOPED_TRACE(std::string(row.option ? row.option : "(no option)") + ", RMW_IMPLEMENTATION " +
      (row.environment ? row.environment : "unset"));
    if (row.environment) {
      setenv("RMW_IMPLEMENTATION", row.environment, 1);
    } else {
      unsetenv("RMW_IMPLEMENTATION");
    }
    // Copying the server's options keeps the domain the same, so the rows that succeed can reach
    // that server; only the middleware changes.
    brenquil_interfaces__dds__options_t chosen = fastdds;
    chosen.middleware = row.option;
    brenquil_interfaces__dds__client_t client =
      brenquil_interfaces__dds__get_zero_initialized_client();
    ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), row.expected) << line();
    if (row.refusal) {
      EXPECT_EQ(line(), row.refusal);
      continue;
    }
    EXPECT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, kDiscoveryTimeout),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << line();
    Records records;
    records.request.command = command;
    EXPECT_EQ(brenquil_interfaces__dds__client_call(&client, &records.request, &records.response,
                kCallTimeout),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << line();
    // Incremented only after the lookup, so it asks for the request just sent. Refused rows never
    // get here, so the two successful ones use 1 and 2.
    EXPECT_TRUE(server.received(command++));
    EXPECT_EQ(brenquil_interfaces__dds__client_fini(&client), BRENQUIL_INTERFACES_DDS_RET_OK);
  }
  unsetenv("RMW_IMPLEMENTATION");
}

// The error line lives in a fixed buffer: a longer one is cut, visibly, and never inside a UTF-8
// character.
TEST(ErrorLine, ALongLineIsCutAtACharacter)
{
  // Characters of one, two and three bytes, so a cut at a fixed byte would split at least one of
  // the longer ones.
  for (const std::string unit : {"a", "\xc3\xa9", "\xe2\x82\xac"}) {
    // The '-' makes the name invalid whatever follows, so the plain "a" row is refused too and
    // yields an error line that quotes the name.
    std::string name = "/x-";
    while (name.size() < 3000) {
      name += unit;
    }
    brenquil_interfaces__dds__options_t chosen = brenquil_interfaces__dds__get_default_options();
    // The options only borrow this pointer, so the name must not change or go away until init has
    // returned.
    chosen.service_name = name.c_str();
    brenquil_interfaces__dds__client_t client =
      brenquil_interfaces__dds__get_zero_initialized_client();
    ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen),
      BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
    const std::string cut = line();
    EXPECT_LE(cut.size(), 1023u);
    // Allows for the bytes given up to reach a character boundary: for the three-byte unit the
    // line must have 1017 to 1023 bytes. A line cut far too short fails as well.
    EXPECT_GE(cut.size(), 1023u - unit.size() - 3);
    ASSERT_EQ(cut.substr(cut.size() - 3), "...");
    const std::string kept = cut.substr(0, cut.size() - 3);
    EXPECT_EQ(kept.rfind("service name \"/x-", 0), 0u);
    // After the 17 bytes of the prefix only whole units may remain. In a full line of 1023 bytes,
    // 1023 - 3 - 17 leaves 1003, which neither 2 nor 3 divides, so one more byte has to go and the
    // line is 1022 long.
    EXPECT_EQ((kept.size() - std::string("service name \"/x-").size()) % unit.size(), 0u) << unit;
  }
}

}  // namespace
