// SlaveControl over DDS between two processes, for scripts/bench (through bench/service_runs.py):
//
//   brenquil_bench_service serve      --middleware M --domain D
//   brenquil_bench_service listen     --middleware M --domain D
//   brenquil_bench_service roundtrip  --middleware M --domain D --size N (--seconds S | --calls K)
//   brenquil_bench_service throughput --middleware M --domain D --size N --seconds S --clients C
//
// serve answers until SIGTERM or SIGINT, each request with one success flag per slave id, so
// that a reply is as large as its request as a ddsperf pong is; it prints "ready" once its
// endpoints exist; listen is serve with a listener server, answering on the middleware's thread.
// roundtrip times each call of one client and prints a JSON line with the median,
// the 99th percentile and the count; with --calls under callgrind it also dumps the client
// process's instructions over exactly those calls (the label "service_roundtrip/M/N
// operations=K"). throughput has C clients, each on a thread of its own, call at once and prints
// the calls per second of all of them together, and how many calls got no reply within a second.
//
// Every participant stays on loopback: the repository's configurations are put in place before
// anything joins DDS, unless the caller named them already (scripts/bench does).
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brenquil_interfaces/dds/service.h"
#include "brenquil_interfaces/srv/slave_control.h"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"

namespace
{

using Clock = std::chrono::steady_clock;
constexpr int64_t kCallTimeout = 10'000'000'000;  // 10 s: a 256 KiB call under callgrind
constexpr int64_t kDiscoveryTimeout = 30'000'000'000;
constexpr int64_t kThroughputCallTimeout = 1'000'000'000;
constexpr auto kWarmUp = std::chrono::milliseconds(500);

struct Arguments
{
  std::string mode;
  std::string middleware = BRENQUIL_INTERFACES_DDS_CYCLONEDDS;
  int32_t domain = -1;
  size_t size = 16;
  double seconds = 2.0;
  size_t calls = 0;
  size_t clients = 8;
};

[[noreturn]] void usage(const char * why)
{
  std::fprintf(stderr,
    "brenquil_bench_service: %s\n"
    "usage: brenquil_bench_service serve|listen|roundtrip|throughput|flood --middleware M"
    " --domain D"
    " [--size N] [--seconds S] [--calls K] [--clients C]\n",
    why);
  std::exit(2);
}

Arguments parse(int argc, char ** argv)
{
  if (argc < 2) {
    usage("no mode");
  }
  Arguments arguments;
  arguments.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) {
      usage("an option without its value");
    }
    const std::string option = argv[i];
    const char * value = argv[i + 1];
    if (option == "--middleware") {
      arguments.middleware = value;
    } else if (option == "--domain") {
      arguments.domain = std::atoi(value);
    } else if (option == "--size") {
      arguments.size = std::strtoull(value, nullptr, 10);
    } else if (option == "--seconds") {
      arguments.seconds = std::atof(value);
    } else if (option == "--calls") {
      arguments.calls = std::strtoull(value, nullptr, 10);
    } else if (option == "--clients") {
      arguments.clients = std::strtoull(value, nullptr, 10);
    } else {
      usage(("unknown option " + option).c_str());
    }
  }
  if (!(arguments.seconds >= 0 && arguments.seconds <= 86400)) {
    usage("--seconds takes 0 to 86400");
  }
  if (arguments.mode != "serve" && arguments.mode != "listen" && arguments.mode != "roundtrip" &&
    arguments.mode != "throughput" && arguments.mode != "flood")
  {
    usage("unknown mode");
  }
  return arguments;
}

[[noreturn]] void fail(const char * what, brenquil_interfaces__dds__ret_t ret)
{
  std::fprintf(stderr, "brenquil_bench_service: %s failed (%d): %s\n", what, static_cast<int>(ret),
    brenquil_interfaces__dds__get_error_string());
  std::exit(1);
}

brenquil_interfaces__dds__options_t options_of(const Arguments & arguments)
{
  brenquil_interfaces__dds__options_t options = brenquil_interfaces__dds__get_default_options();
  options.domain_id = arguments.domain;
  options.middleware = arguments.middleware.c_str();
  return options;
}

// ---------------------------------------------------------------------------------------------
// serve

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int)
{
  stop_requested = 1;
}

bool answer(const brenquil_interfaces__srv__SlaveControl_Request * request,
  brenquil_interfaces__srv__SlaveControl_Response * response, void *)
{
  const size_t count = request->slave_ids.size;
  if (!rosidl_runtime_c__boolean__Sequence__init(&response->success, count)) {
    return false;
  }
  std::fill_n(response->success.data, count, true);
  return rosidl_runtime_c__String__assign(&response->message, "ok");
}

int serve(const Arguments & arguments)
{
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  const brenquil_interfaces__dds__options_t options = options_of(arguments);
  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  const bool listener = arguments.mode == "listen";
  if (auto ret = listener ?
      brenquil_interfaces__dds__server_init_listener(&server, &options, answer, nullptr) :
      brenquil_interfaces__dds__server_init(&server, &options, answer, nullptr))
  {
    fail("server init", ret);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (listener && !stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (!listener && !stop_requested) {
    if (auto ret = brenquil_interfaces__dds__server_spin(&server, 100'000'000, nullptr)) {
      fail("server spin", ret);
    }
  }
  if (auto ret = brenquil_interfaces__dds__server_fini(&server)) {
    fail("server fini", ret);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Clients

// A client joined and matched with the server, and a request of `size` slave ids.
struct Caller
{
  brenquil_interfaces__dds__client_t client =
    brenquil_interfaces__dds__get_zero_initialized_client();
  brenquil_interfaces__srv__SlaveControl_Request request{};
  brenquil_interfaces__srv__SlaveControl_Response response{};

  Caller(const Arguments & arguments)
  {
    const brenquil_interfaces__dds__options_t options = options_of(arguments);
    if (auto ret = brenquil_interfaces__dds__client_init(&client, &options)) {
      fail("client init", ret);
    }
    if (auto ret = brenquil_interfaces__dds__client_wait_for_server(&client, kDiscoveryTimeout)) {
      fail("waiting for the server", ret);
    }
    brenquil_interfaces__srv__SlaveControl_Request__init(&request);
    brenquil_interfaces__srv__SlaveControl_Response__init(&response);
    if (!rosidl_runtime_c__uint8__Sequence__init(&request.slave_ids, arguments.size)) {
      fail("request init", BRENQUIL_INTERFACES_DDS_RET_BAD_ALLOC);
    }
    for (size_t i = 0; i < arguments.size; ++i) {
      request.slave_ids.data[i] = static_cast<uint8_t>(i);
    }
    request.command = 1;
  }
  Caller(const Caller &) = delete;
  Caller & operator=(const Caller &) = delete;
  ~Caller()
  {
    brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
    brenquil_interfaces__srv__SlaveControl_Response__fini(&response);
    // A run whose figures were taken already ends the same: nothing is left to report.
    if (brenquil_interfaces__dds__client_fini(&client) != BRENQUIL_INTERFACES_DDS_RET_OK) {
      std::fprintf(stderr, "brenquil_bench_service: client fini failed: %s\n",
        brenquil_interfaces__dds__get_error_string());
    }
  }

  void call()
  {
    if (auto ret = try_call(kCallTimeout)) {
      fail("call", ret);
    }
  }

  // A call that may fail; a reply that is not the answer to this request still ends the run.
  brenquil_interfaces__dds__ret_t try_call(int64_t timeout_ns)
  {
    if (auto ret = brenquil_interfaces__dds__client_call(&client, &request, &response, timeout_ns))
    {
      return ret;
    }
    // A reply that is not the answer to this request would make every figure meaningless.
    if (response.success.size != request.slave_ids.size) {
      std::fprintf(stderr, "brenquil_bench_service: a reply of %zu flags to %zu slave ids\n",
        response.success.size, request.slave_ids.size);
      std::exit(1);
    }
    return BRENQUIL_INTERFACES_DDS_RET_OK;
  }

  // Calls for a while, to have the middleware's buffers and the allocator's bins in their steady
  // state; with `tolerant`, calls that fail are let go as they are in the throughput window.
  void warm_up(bool tolerant)
  {
    const auto until = Clock::now() + kWarmUp;
    do {
      if (tolerant) {
        try_call(kThroughputCallTimeout);
      } else {
        call();
      }
    } while (Clock::now() < until);
  }
};

int64_t percentile(const std::vector<int64_t> & sorted, double fraction)
{
  // Nearest rank: the smallest sample with at least `fraction` of all at or below it.
  const size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int roundtrip(const Arguments & arguments)
{
  Caller caller(arguments);
  caller.warm_up(false);
  std::vector<int64_t> samples;
  samples.reserve(arguments.calls ? arguments.calls : 1 << 16);
  const bool fixed_count = arguments.calls > 0;
  if (fixed_count) {
    // Under callgrind: everything the process does during exactly these calls, on every thread.
    CALLGRIND_ZERO_STATS;
  }
  const auto until = Clock::now() + std::chrono::duration<double>(arguments.seconds);
  for (;;) {
    const auto start = Clock::now();
    caller.call();
    const auto end = Clock::now();
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    if (fixed_count ? samples.size() == arguments.calls : end >= until) {
      break;
    }
  }
  if (fixed_count) {
    const std::string label = "service_roundtrip/" + arguments.middleware + "/" +
      std::to_string(arguments.size) + " operations=" + std::to_string(samples.size());
    CALLGRIND_DUMP_STATS_AT(label.c_str());
  }
  std::sort(samples.begin(), samples.end());
  std::printf("{\"median_ns\": %lld, \"p99_ns\": %lld, \"count\": %zu}\n",
    static_cast<long long>(percentile(samples, 0.5)),
    static_cast<long long>(percentile(samples, 0.99)), samples.size());
  return 0;
}

int throughput(const Arguments & arguments)
{
  std::vector<std::unique_ptr<Caller>> callers;
  for (size_t i = 0; i < arguments.clients; ++i) {
    callers.push_back(std::make_unique<Caller>(arguments));
  }
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::vector<uint64_t> calls(arguments.clients, 0);
  std::vector<uint64_t> failures(arguments.clients, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < arguments.clients; ++i) {
    threads.emplace_back([&, i] {
      callers[i]->warm_up(true);
      while (!go.load()) {
        std::this_thread::yield();
      }
      uint64_t made = 0;
      uint64_t failed = 0;
      while (!done.load(std::memory_order_relaxed)) {
        // Counted, not fatal: a lost call under load is a finding of the run, and its caller
        // goes on calling as a real one would. A call that ends after the window closed is
        // not counted, as the window's length is all the time divided by.
        const bool ok =
          callers[i]->try_call(kThroughputCallTimeout) == BRENQUIL_INTERFACES_DDS_RET_OK;
        if (done.load(std::memory_order_relaxed)) {
          break;
        }
        ++(ok ? made : failed);
      }
      calls[i] = made;
      failures[i] = failed;
    });
  }
  // Every client has warmed up (and so is calling) by the time the window opens.
  std::this_thread::sleep_for(kWarmUp + std::chrono::milliseconds(200));
  go = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(arguments.seconds));
  done = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto & thread : threads) {
    thread.join();
  }
  uint64_t total = 0;
  uint64_t failed = 0;
  for (size_t i = 0; i < arguments.clients; ++i) {
    total += calls[i];
    failed += failures[i];
  }
  std::printf("{\"calls_per_second\": %.1f, \"count\": %llu, \"failed\": %llu, \"clients\": %zu}\n",
    static_cast<double>(total) / elapsed, static_cast<unsigned long long>(total),
    static_cast<unsigned long long>(failed), arguments.clients);
  return 0;
}

// Callers flooding the server, each one client shared by kFloodThreads threads that call without
// pause, until SIGTERM or SIGINT; then the calls answered and the seconds they took. The caller
// whose share is measured is another process (throughput with one client), so that it does not
// compete with these threads for this process's time.
int flood(const Arguments & arguments)
{
  constexpr size_t kFloodThreads = 8;
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  std::vector<std::unique_ptr<Caller>> flooders;
  for (size_t i = 0; i < arguments.clients; ++i) {
    flooders.push_back(std::make_unique<Caller>(arguments));
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> failed{0};
  std::vector<std::thread> threads;
  for (auto & flooder : flooders) {
    for (size_t t = 0; t < kFloodThreads; ++t) {
      threads.emplace_back([&, client = &flooder->client] {
        brenquil_interfaces__srv__SlaveControl_Request request;
        brenquil_interfaces__srv__SlaveControl_Response response;
        brenquil_interfaces__srv__SlaveControl_Request__init(&request);
        brenquil_interfaces__srv__SlaveControl_Response__init(&response);
        while (!done.load(std::memory_order_relaxed)) {
          ++(brenquil_interfaces__dds__client_call(client, &request, &response,
               kThroughputCallTimeout) == BRENQUIL_INTERFACES_DDS_RET_OK ?
              answered :
              failed);
        }
        brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
        brenquil_interfaces__srv__SlaveControl_Response__fini(&response);
      });
    }
  }
  std::printf("flooding\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t made = answered.load();
  done = true;
  for (auto & thread : threads) {
    thread.join();
  }
  std::printf("{\"calls\": %llu, \"failed\": %llu, \"seconds\": %.3f}\n",
    static_cast<unsigned long long>(made), static_cast<unsigned long long>(failed.load()), elapsed);
  return 0;
}

}  // namespace

int main(int argc, char ** argv)
{
  setenv("CYCLONEDDS_URI", "file://" BRENQUIL_DDS_CONFIG_DIR "/cyclonedds.xml", 0);
  setenv("FASTRTPS_DEFAULT_PROFILES_FILE", BRENQUIL_DDS_CONFIG_DIR "/fastdds.xml", 0);
  const Arguments arguments = parse(argc, argv);
  if (arguments.mode == "serve" || arguments.mode == "listen") {
    return serve(arguments);
  }
  if (arguments.mode == "roundtrip") {
    return roundtrip(arguments);
  }
  if (arguments.mode == "flood") {
    return flood(arguments);
  }
  return throughput(arguments);
}
