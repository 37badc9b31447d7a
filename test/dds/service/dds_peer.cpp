// The other process of the service tests.
//
//   dds_peer serve MIDDLEWARE DOMAIN [LEASE_MS]
//     A SlaveControl server answering with the test responder until SIGTERM or SIGINT, with the
//     middleware's lease duration or LEASE_MS. It prints "ready" once it is created and, when it
//     ends, "answered=N dropped=N refused=N" and then
//     "backlog=N lost=N rejected=N without_reader=N".
//   dds_peer listen MIDDLEWARE DOMAIN [LEASE_MS]
//     The same, with a server answering on the middleware's thread (server_init_listener).
//   dds_peer call MIDDLEWARE DOMAIN CALLS TIMEOUT_SECONDS [SETTLE_SECONDS [LATE_SECONDS]]
//     Waits for a server (then SETTLE_SECONDS more, for discovery to finish on the server's side
//     too where its traffic is being lost), makes CALLS calls with varied requests and checks each
//     reply against the responder; prints "calls=N" and exits 0 when every one was right, else
//     names the first that was not and exits 1. Then it prints "late=N", the calls whose reply took
//     longer than LATE_SECONDS (default 10), "worst_ms=N", the longest any took, and "median_us=N"
//     and "p99_us=N" of all the calls made.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "brenquil_interfaces/dds/service.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "responder.hpp"

namespace
{

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int)
{
  stop_requested = 1;
}

bool respond(const brenquil_interfaces__srv__SlaveControl_Request * request,
  brenquil_interfaces__srv__SlaveControl_Response * response, void *)
{
  using namespace brenquil::testing;
  if (request->command == kRefusedCommand) {
    return false;
  }
  if (request->command == kSlowCommand) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (request->command == kBusyCommand) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!rosidl_runtime_c__boolean__Sequence__init(&response->success, request->slave_ids.size)) {
    return false;
  }
  for (size_t i = 0; i < request->slave_ids.size; ++i) {
    response->success.data[i] = expected_success(request->slave_ids.data[i]);
  }
  const std::string message = expected_message(*request);
  return rosidl_runtime_c__String__assignn(&response->message, message.data(), message.size());
}

brenquil_interfaces__dds__options_t options_for(const char * middleware, const char * domain)
{
  brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
  options.middleware = middleware;
  options.domain_id = std::atoi(domain);
  return options;
}

int call(const brenquil_interfaces__dds__options_t & options, long calls, long timeout_seconds,
  long settle_seconds, long late_seconds)
{
  using Clock = std::chrono::steady_clock;
  long late = 0;
  Clock::duration worst{};
  std::vector<int64_t> took_us;
  const int64_t timeout = timeout_seconds * 1'000'000'000LL;
  brenquil_interfaces__dds__client_t client =
    brenquil_interfaces__dds__get_zero_initialized_client();
  if (brenquil_interfaces__dds__client_init(&client, &options) != BRENQUIL_INTERFACES_DDS_RET_OK ||
    brenquil_interfaces__dds__client_wait_for_server(&client, timeout) !=
      BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    std::printf("no server: %s\n", brenquil_interfaces__dds__get_error_string());
    (void)brenquil_interfaces__dds__client_fini(&client);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  brenquil_interfaces__srv__SlaveControl_Request request;
  brenquil_interfaces__srv__SlaveControl_Response response;
  brenquil_interfaces__srv__SlaveControl_Request__init(&request);
  brenquil_interfaces__srv__SlaveControl_Response__init(&response);
  int status = 0;
  long done = 0;
  for (; done < calls && status == 0; ++done) {
    const size_t count = static_cast<size_t>(done % 64) * 16;
    rosidl_runtime_c__uint8__Sequence__fini(&request.slave_ids);
    rosidl_runtime_c__uint8__Sequence__init(&request.slave_ids, count);
    for (size_t i = 0; i < count; ++i) {
      request.slave_ids.data[i] = static_cast<uint8_t>(done + static_cast<long>(i));
    }
    request.command = static_cast<uint8_t>(done % 100);
    const auto started = Clock::now();
    const brenquil_interfaces__dds__ret_t ret =
      brenquil_interfaces__dds__client_call(&client, &request, &response, timeout);
    const auto took = Clock::now() - started;
    worst = std::max(worst, took);
    took_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    if (took > std::chrono::seconds(late_seconds)) {
      ++late;
    }
    const std::string expected = brenquil::testing::expected_message(request);
    if (ret != BRENQUIL_INTERFACES_DDS_RET_OK) {
      std::printf("call %ld failed: %d %s\n", done, static_cast<int>(ret),
        brenquil_interfaces__dds__get_error_string());
      status = 1;
    } else if (response.success.size != count ||
      std::string(response.message.data, response.message.size) != expected)
    {
      std::printf("call %ld got another reply\n", done);
      status = 1;
    }
  }
  if (status == 0) {
    std::printf("calls=%ld\n", done);
  }
  std::printf("late=%ld\nworst_ms=%lld\n", late,
    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
  if (!took_us.empty()) {
    std::sort(took_us.begin(), took_us.end());
    // Nearest rank: the smallest with at least that share of all at or below it.
    const auto rank = [&](size_t percent) {
      return took_us[std::max<size_t>(1, (took_us.size() * percent + 99) / 100) - 1];
    };
    std::printf("median_us=%lld\np99_us=%lld\n", static_cast<long long>(rank(50)),
      static_cast<long long>(rank(99)));
  }
  brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
  brenquil_interfaces__srv__SlaveControl_Response__fini(&response);
  (void)brenquil_interfaces__dds__client_fini(&client);
  return status;
}

int serve(const brenquil_interfaces__dds__options_t & options, bool listener)
{
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  if ((listener ?
          brenquil_interfaces__dds__server_init_listener(&server, &options, respond, nullptr) :
          brenquil_interfaces__dds__server_init(&server, &options, respond, nullptr)) !=
    BRENQUIL_INTERFACES_DDS_RET_OK)
  {
    // On standard output, where the tests read it.
    std::printf("dds_peer: %s\n", brenquil_interfaces__dds__get_error_string());
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (listener && !stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the middleware answers
  }
  while (!listener && !stop_requested) {
    if (brenquil_interfaces__dds__server_spin(&server, 50'000'000, nullptr) !=
      BRENQUIL_INTERFACES_DDS_RET_OK)
    {
      std::fprintf(stderr, "dds_peer: %s\n", brenquil_interfaces__dds__get_error_string());
      break;
    }
  }
  brenquil_interfaces__dds__server_statistics_t seen;
  (void)brenquil_interfaces__dds__server_get_statistics(&server, &seen);
  (void)brenquil_interfaces__dds__server_fini(&server);
  std::printf("answered=%llu dropped=%llu refused=%llu\n",
    static_cast<unsigned long long>(seen.answered),
    static_cast<unsigned long long>(seen.dropped_malformed),
    static_cast<unsigned long long>(seen.handler_failures));
  std::printf("backlog=%llu lost=%llu rejected=%llu without_reader=%llu\n",
    static_cast<unsigned long long>(seen.refused_backlog),
    static_cast<unsigned long long>(seen.lost), static_cast<unsigned long long>(seen.rejected),
    static_cast<unsigned long long>(seen.replies_without_reader));
  std::fflush(stdout);
  return stop_requested ? 0 : 1;
}

}  // namespace

int main(int argc, char ** argv)
{
  const bool listen = argc >= 2 && std::strcmp(argv[1], "listen") == 0;
  if ((argc == 4 || argc == 5) && (listen || std::strcmp(argv[1], "serve") == 0)) {
    brenquil_interfaces__dds__options_t options = options_for(argv[2], argv[3]);
    if (argc == 5) {
      options.lease_duration_ns = std::atoll(argv[4]) * 1'000'000LL;
    }
    return serve(options, listen);
  }
  if (argc >= 6 && argc <= 8 && std::strcmp(argv[1], "call") == 0) {
    return call(options_for(argv[2], argv[3]), std::atol(argv[4]), std::atol(argv[5]),
      argc >= 7 ? std::atol(argv[6]) : 0, argc == 8 ? std::atol(argv[7]) : 10);
  }
  std::fprintf(stderr,
    "usage: dds_peer serve|listen MIDDLEWARE DOMAIN [LEASE_MS]\n"
    "       dds_peer call MIDDLEWARE DOMAIN CALLS TIMEOUT_SECONDS [SETTLE_SECONDS "
    "[LATE_SECONDS]]\n");
  return 2;
}
