// A SlaveControl server in the test's own process, spun on a thread of its own, that remembers
// the command of every request its handler saw: what a call did to the server is then counted,
// not guessed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "brenquil_interfaces/dds/service.h"
#include "rosidl_runtime_c/string_functions.h"

namespace brenquil::testing
{

// A request and a response initialised for a test's calls, finalised at its end.
struct Records
{
  Records()
  {
    EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Request__init(&request));
    EXPECT_TRUE(brenquil_interfaces__srv__SlaveControl_Response__init(&response));
  }
  ~Records()
  {
    brenquil_interfaces__srv__SlaveControl_Request__fini(&request);
    brenquil_interfaces__srv__SlaveControl_Response__fini(&response);
  }
  brenquil_interfaces__srv__SlaveControl_Request request;
  brenquil_interfaces__srv__SlaveControl_Response response;
};

class InProcessServer
{
public:
  // Spins with `spin_timeout_ns` each round until stopped.
  InProcessServer(const brenquil_interfaces__dds__options_t & options,
    int64_t spin_timeout_ns = 20'000'000)
  {
    init_result = brenquil_interfaces__dds__server_init(&handle_, &options, &handle_request, this);
    if (init_result == BRENQUIL_INTERFACES_DDS_RET_OK) {
      spinner_ = std::thread([this, spin_timeout_ns] {
        while (!stop_) {
          EXPECT_EQ(brenquil_interfaces__dds__server_spin(&handle_, spin_timeout_ns, nullptr),
            BRENQUIL_INTERFACES_DDS_RET_OK)
            << brenquil_interfaces__dds__get_error_string();
        }
      });
    }
  }
  ~InProcessServer()
  {
    stop_ = true;
    if (spinner_.joinable()) {
      spinner_.join();
    }
    EXPECT_EQ(brenquil_interfaces__dds__server_fini(&handle_), BRENQUIL_INTERFACES_DDS_RET_OK);
  }
  InProcessServer(const InProcessServer &) = delete;
  InProcessServer & operator=(const InProcessServer &) = delete;

  bool received(uint8_t command)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_.count(command) != 0;
  }

  brenquil_interfaces__dds__ret_t init_result;

private:
  static bool handle_request(const brenquil_interfaces__srv__SlaveControl_Request * request,
    brenquil_interfaces__srv__SlaveControl_Response * response, void * context)
  {
    auto * self = static_cast<InProcessServer *>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->commands_.insert(request->command);
    }
    return rosidl_runtime_c__String__assign(&response->message, "done");
  }

  brenquil_interfaces__dds__server_t handle_ =
    brenquil_interfaces__dds__get_zero_initialized_server();
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<uint8_t> commands_;
  std::thread spinner_;
};

}  // namespace brenquil::testing
