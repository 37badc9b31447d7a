// Concurrent first calls of the three getters, each trial in a fresh process.
//
// The handles are completed once per process, so a race can only be provoked in a process whose
// getters were never called: this program never calls them itself, and every trial forks a child
// that starts many threads at once on the three getters and checks what each thread saw.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

#include "brenquil_interfaces/srv/detail/slave_control__rosidl_typesupport_introspection_c.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"

namespace
{

using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

// One thread per order of the three getters. A fill that publishes a record before it is complete
// shows up in only a few trials in a thousand, so the trial count is what makes this test sharp.
constexpr int kTrials = 1000;
constexpr size_t kThreads = 6;

// Everything one thread read, each field only after a getter that completes it had returned.
struct Seen
{
  const rosidl_message_type_support_t * request;
  const char * request_identifier;
  const rosidl_message_type_support_t * response;
  const char * response_identifier;
  const rosidl_service_type_support_t * service;
  const char * service_identifier;
  const void * request_members;
  const void * response_members;
  const char * request_identifier_after_service;
  const char * response_identifier_after_service;

  bool operator==(const Seen &) const = default;
};

enum Getter { kRequest, kResponse, kService };

void call(Getter getter, Seen & seen)
{
  switch (getter) {
    case kRequest:
      seen.request =
        rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Request();
      seen.request_identifier = seen.request->typesupport_identifier;
      break;
    case kResponse:
      seen.response =
        rosidl_typesupport_introspection_c__get_message_type_support_handle__brenquil_interfaces__srv__SlaveControl_Response();
      seen.response_identifier = seen.response->typesupport_identifier;
      break;
    case kService: {
      seen.service =
        rosidl_typesupport_introspection_c__get_service_type_support_handle__brenquil_interfaces__srv__SlaveControl();
      seen.service_identifier = seen.service->typesupport_identifier;
      const auto * members = static_cast<const ServiceMembers *>(seen.service->data);
      seen.request_members = members->request_members_;
      seen.response_members = members->response_members_;
      break;
    }
  }
}

// Exit codes of a child: 0 when every thread saw the complete records, all alike.
enum Outcome { kAgreed = 0, kIncomplete = 1, kDisagreed = 2 };

int race_once()
{
  // Each thread calls the three getters in its own order, so that first calls of every getter
  // meet first calls of the others.
  constexpr std::array<std::array<Getter, 3>, 6> orders = {
    {{kRequest, kResponse, kService}, {kRequest, kService, kResponse},
      {kResponse, kRequest, kService}, {kResponse, kService, kRequest},
      {kService, kRequest, kResponse}, {kService, kResponse, kRequest}}};

  std::vector<Seen> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (Getter getter : orders[t % orders.size()]) {
        call(getter, seen[t]);
      }
      // All three getters have returned in this thread: every record is complete for it.
      seen[t].request_identifier_after_service = seen[t].request->typesupport_identifier;
      seen[t].response_identifier_after_service = seen[t].response->typesupport_identifier;
    });
  }
  for (std::thread & thread : threads) {
    thread.join();
  }

  const char * identifier = rosidl_typesupport_introspection_c__identifier;
  for (const Seen & s : seen) {
    if (s.request == nullptr || s.response == nullptr || s.service == nullptr ||
      s.request_identifier != identifier || s.response_identifier != identifier ||
      s.service_identifier != identifier || s.request_members != s.request->data ||
      s.response_members != s.response->data || s.request_identifier_after_service != identifier ||
      s.response_identifier_after_service != identifier)
    {
      return kIncomplete;
    }
    if (!(s == seen.front())) {
      return kDisagreed;
    }
  }
  return kAgreed;
}

TEST(HandleRace, ConcurrentFirstCallsInFreshProcessesSeeCompleteIdenticalHandles)
{
  int incomplete = 0;
  int disagreed = 0;
  int abnormal = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      _exit(race_once());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFEXITED(status)) {
      ++abnormal;
    } else if (WEXITSTATUS(status) == kIncomplete) {
      ++incomplete;
    } else if (WEXITSTATUS(status) == kDisagreed) {
      ++disagreed;
    } else if (WEXITSTATUS(status) != kAgreed) {
      ++abnormal;  // e.g. a sanitizer's report
    }
  }
  EXPECT_EQ(incomplete, 0) << "trials in which a thread saw a record not yet filled";
  EXPECT_EQ(disagreed, 0) << "trials in which threads saw different records";
  EXPECT_EQ(abnormal, 0) << "trials whose child died or reported an error";
}

}  // namespace
