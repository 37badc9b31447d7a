// Out of memory anywhere below the C API is a code, never an abort: with operator new failing at
// each of its calls in turn on the calling thread, every run of server_init, client_init,
// client_call, server_spin and of each security function ends in OK or BAD_ALLOC with a line,
// and leaves nothing behind (the sanitizer builds check that no block leaks).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "brenquil_interfaces/dds/security.h"
#include "brenquil_interfaces/dds/service.h"
#include "failing_new.hpp"
#include "in_process_server.hpp"

namespace
{

using brenquil::testing::Records;

namespace failing_new = brenquil::testing::failing_new;
using brenquil::testing::InProcessServer;

constexpr int64_t kSecond = 1'000'000'000;

struct MiddlewareCase
{
  const char * name;
  int domain;
};

const MiddlewareCase kMiddlewares[] = {
  {BRENQUIL_INTERFACES_DDS_CYCLONEDDS, 65},
  {BRENQUIL_INTERFACES_DDS_FASTDDS, 66},
};

void PrintTo(const MiddlewareCase & middleware, std::ostream * out)
{
  *out << middleware.name;
}

std::string line()
{
  return brenquil_interfaces__dds__get_error_string();
}

// Runs `operation` with the n-th allocation of this thread failing, for n = 1, 2, ... until a run
// meets no failure; each run must end in OK or BAD_ALLOC (then with a line). `undo` is given the
// result of each run, to release what an OK made. Returns the number of failures delivered.
long sweep(const std::function<brenquil_interfaces__dds__ret_t()> & operation,
  const std::function<void(brenquil_interfaces__dds__ret_t)> & undo)
{
  long delivered = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    failing_new::fail_nth_on_this_thread(n);
    const brenquil_interfaces__dds__ret_t ret = operation();
    const bool failed = failing_new::disarm();
    if (!failed) {
      EXPECT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
      undo(ret);
      return delivered;
    }
    ++delivered;
    if (ret != BRENQUIL_INTERFACES_DDS_RET_OK) {
      EXPECT_EQ(ret, BRENQUIL_INTERFACES_DDS_RET_BAD_ALLOC) << line();
      EXPECT_NE(line(), "");
    }
    undo(ret);
    if (::testing::Test::HasFailure()) {
      return delivered;
    }
  }
}

bool answer(const brenquil_interfaces__srv__SlaveControl_Request *,
  brenquil_interfaces__srv__SlaveControl_Response *, void *)
{
  return true;
}

// Sweeps `init` (server_init or server_init_listener) of a server with `chosen`: each run leaves a
// server made exactly when it says OK, and fini gives back whatever it made. Returns the number of
// failures delivered.
template<typename Init>
long sweep_server_init(Init init, const brenquil_interfaces__dds__options_t & chosen)
{
  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  return sweep([&] { return init(&server, &chosen, answer, nullptr); },
    [&](brenquil_interfaces__dds__ret_t ret) {
      EXPECT_EQ(server.impl != nullptr, ret == BRENQUIL_INTERFACES_DDS_RET_OK);
      EXPECT_EQ(brenquil_interfaces__dds__server_fini(&server), BRENQUIL_INTERFACES_DDS_RET_OK);
    });
}

class FaultSweep : public ::testing::TestWithParam<MiddlewareCase>
{
protected:
  void SetUp() override
  {
    if (!failing_new::in_effect()) {
      GTEST_SKIP() << "operator new is not this program's own here (valgrind replaces it)";
    }
    // Fast DDS is not safe to unwind through: a std::bad_alloc inside its participant's
    // construction ends in its own assertion (UDPTransportInterface::clean), inside a reader's
    // creation it leaks the sample pool, inside a write it leaves the writer unable to deliver.
    // What runs while it is on the stack is left alone; everything the DDS library does around
    // it, and every allocation on the Cyclone DDS path, is swept.
    static const char * const fastdds[] = {"libfastrtps", nullptr};
    spared_ = std::string(GetParam().name) == BRENQUIL_INTERFACES_DDS_FASTDDS;
    failing_new::spared_libraries = spared_ ? fastdds : nullptr;
  }

  void TearDown() override { failing_new::spared_libraries = nullptr; }

  bool spared_ = false;

  // ctest runs this suite's tests side by side in one domain per middleware: each has a service
  // of its own, or a call sweep would meet the servers another test's init sweep makes and
  // drops by the hundred.
  brenquil_interfaces__dds__options_t options()
  {
    service_ = std::string("/fault_sweep_") +
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
    service_ = service_.substr(0, service_.find('/', 1));  // the name without "/middleware"
    brenquil_interfaces__dds__options_t chosen = brenquil_interfaces__dds__get_default_options();
    chosen.middleware = GetParam().name;
    chosen.domain_id = GetParam().domain;
    chosen.service_name = service_.c_str();
    return chosen;
  }

  std::string service_;
};

TEST_P(FaultSweep, InitOfServerAndClient)
{
  const brenquil_interfaces__dds__options_t chosen = options();
  EXPECT_GT(sweep_server_init(brenquil_interfaces__dds__server_init, chosen), 0);
  // A listener server's too: its thread, and the middleware's listener, set up or given back.
  EXPECT_GT(sweep_server_init(brenquil_interfaces__dds__server_init_listener, chosen), 0);
  brenquil_interfaces__dds__client_t client =
    brenquil_interfaces__dds__get_zero_initialized_client();
  EXPECT_GT(sweep([&] { return brenquil_interfaces__dds__client_init(&client, &chosen); },
              [&](brenquil_interfaces__dds__ret_t ret) {
                EXPECT_EQ(client.impl != nullptr, ret == BRENQUIL_INTERFACES_DDS_RET_OK);
                EXPECT_EQ(brenquil_interfaces__dds__client_fini(&client),
                  BRENQUIL_INTERFACES_DDS_RET_OK);
              }),
    0);
}

TEST_P(FaultSweep, CallAndSpin)
{
  const brenquil_interfaces__dds__options_t chosen = options();
  brenquil_interfaces__dds__client_t client =
    brenquil_interfaces__dds__get_zero_initialized_client();
  ASSERT_EQ(brenquil_interfaces__dds__client_init(&client, &chosen), BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  Records records;
  {
    InProcessServer server(chosen);
    ASSERT_EQ(server.init_result, BRENQUIL_INTERFACES_DDS_RET_OK) << line();
    ASSERT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, 30 * kSecond),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << line();
    // How many allocations a call makes on its own thread depends on timing: a reply that comes
    // while the request is still being written is kept for it by the middleware's thread. Each
    // run is checked; their number is not.
    sweep(
      [&] {
        return brenquil_interfaces__dds__client_call(&client, &records.request, &records.response,
          20 * kSecond);
      },
      [](brenquil_interfaces__dds__ret_t) {});
  }

  // The spinning thread is the one whose allocations fail; a second thread keeps a request
  // waiting for it, with a short timeout of its own, since a failed spin leaves it unanswered:
  // each of a spin's hundred or so allocation points then waits that long for the next request.
  brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  ASSERT_EQ(brenquil_interfaces__dds__server_init(&server, &chosen, answer, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  ASSERT_EQ(brenquil_interfaces__dds__client_wait_for_server(&client, 30 * kSecond),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    Records mine;
    while (!stop) {
      (void)brenquil_interfaces__dds__client_call(&client, &mine.request, &mine.response,
        kSecond / 20);
    }
  });
  size_t answered = 0;
  const long spin_points = sweep(
    [&] {
      // Until a request has been answered, or the failure struck: a spin that found nothing
      // meets fewer allocations than one that answers.
      for (;;) {
        const auto ret = brenquil_interfaces__dds__server_spin(&server, 10 * kSecond, &answered);
        if (ret != BRENQUIL_INTERFACES_DDS_RET_OK || answered != 0 || failing_new::delivered) {
          return ret;
        }
      }
    },
    [](brenquil_interfaces__dds__ret_t) {});
  // On Fast DDS every allocation of a spin is made under the middleware's own calls.
  if (!spared_) {
    EXPECT_GT(spin_points, 0);
  }
  stop = true;
  caller.join();
  EXPECT_EQ(brenquil_interfaces__dds__server_fini(&server), BRENQUIL_INTERFACES_DDS_RET_OK);
  EXPECT_EQ(brenquil_interfaces__dds__client_fini(&client), BRENQUIL_INTERFACES_DDS_RET_OK);
}

// A secured server's init reads the ROS_SECURITY_* settings and the enclave's files first.
TEST_P(FaultSweep, SecuredServerInit)
{
  namespace fs = std::filesystem;
  const fs::path root =
    fs::temp_directory_path() / ("brenquil_secured_sweep_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::string keystore = (root / "keystore").string();
  brenquil_interfaces__dds__options_t chosen = options();
  ASSERT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), chosen.domain_id),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  brenquil_interfaces__dds__enclave_options_t enclave =
    brenquil_interfaces__dds__security_get_default_enclave_options();
  enclave.domain_id = chosen.domain_id;
  const char * const services[] = {chosen.service_name};
  enclave.services = services;
  enclave.service_count = 1;
  ASSERT_EQ(brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), "/swept", &enclave),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();
  setenv("ROS_SECURITY_ENABLE", "true", 1);
  setenv("ROS_SECURITY_STRATEGY", "Enforce", 1);
  setenv("ROS_SECURITY_KEYSTORE", keystore.c_str(), 1);
  chosen.enclave = "/swept";
  EXPECT_GT(sweep_server_init(brenquil_interfaces__dds__server_init, chosen), 0);
  unsetenv("ROS_SECURITY_ENABLE");
  unsetenv("ROS_SECURITY_STRATEGY");
  unsetenv("ROS_SECURITY_KEYSTORE");
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Middlewares, FaultSweep, ::testing::ValuesIn(kMiddlewares),
  [](const auto & info) {
    return std::string(info.param.name) == BRENQUIL_INTERFACES_DDS_CYCLONEDDS ? "cyclonedds" :
                                                                                "fastdds";
  });

// The security functions take no middleware. A failed create leaves no keystore or enclave.
TEST(SecurityFaultSweep, EveryFunction)
{
  if (!failing_new::in_effect()) {
    GTEST_SKIP() << "operator new is not this program's own here (valgrind replaces it)";
  }
  namespace fs = std::filesystem;
  const fs::path root =
    fs::temp_directory_path() / ("brenquil_fault_sweep_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::string keystore = (root / "keystore").string();
  const auto remove_keystore = [&](brenquil_interfaces__dds__ret_t ret) {
    EXPECT_EQ(fs::exists(keystore), ret == BRENQUIL_INTERFACES_DDS_RET_OK);
    fs::remove_all(keystore);
  };
  EXPECT_GT(
    sweep([&] { return brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), 0); },
      remove_keystore),
    0);
  ASSERT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), 0),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();

  brenquil_interfaces__dds__enclave_options_t enclave =
    brenquil_interfaces__dds__security_get_default_enclave_options();
  enclave.domain_id = 0;
  const std::string directory = keystore + "/enclaves/swept/server";
  EXPECT_GT(sweep(
              [&] {
                return brenquil_interfaces__dds__security_create_enclave(keystore.c_str(),
                  "/swept/server", &enclave);
              },
              [&](brenquil_interfaces__dds__ret_t ret) {
                EXPECT_EQ(fs::exists(directory), ret == BRENQUIL_INTERFACES_DDS_RET_OK);
                fs::remove_all(directory);
              }),
    0);
  ASSERT_EQ(
    brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), "/swept/server", &enclave),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << line();

  EXPECT_GT(sweep(
              [&] {
                return brenquil_interfaces__dds__security_create_permission(keystore.c_str(),
                  "/swept/server", &enclave);
              },
              [](brenquil_interfaces__dds__ret_t) {}),
    0);
  EXPECT_GT(sweep(
              [&] {
                return brenquil_interfaces__dds__security_check_enclave(keystore.c_str(),
                  "/swept/server", &enclave, nullptr, nullptr);
              },
              [](brenquil_interfaces__dds__ret_t) {}),
    0);
  EXPECT_GT(sweep(
              [&] {
                return brenquil_interfaces__dds__security_list_enclaves(
                  keystore.c_str(), [](const char *, void *) {}, nullptr);
              },
              [](brenquil_interfaces__dds__ret_t) {}),
    0);
  fs::remove_all(root);
}

}  // namespace
