// Running brenquil_interfaces_dds as a user runs it: as a child process, pinned to the loopback
// configurations, in a DDS domain of the test's own, with the middleware of the test's choosing
// and no security settings from the caller's environment.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.hpp"

namespace brenquil::tools_testing
{

using brenquil::testing::ChildOptions;
using brenquil::testing::ChildOutcome;
using brenquil::testing::ChildProcess;

inline const std::string kToolPrefix = "brenquil_interfaces_dds: ";

inline ChildOptions dds_environment(int domain, const std::string & middleware)
{
  ChildOptions options;
  options.set = {
    "CYCLONEDDS_URI=file://" BRENQUIL_DDS_CONFIG_DIR "/cyclonedds.xml",
    "FASTRTPS_DEFAULT_PROFILES_FILE=" BRENQUIL_DDS_CONFIG_DIR "/fastdds.xml",
    "ROS_DOMAIN_ID=" + std::to_string(domain),
    "RMW_IMPLEMENTATION=" + middleware,
  };
  options.unset = {"ROS_SECURITY_ENABLE", "ROS_SECURITY_STRATEGY", "ROS_SECURITY_KEYSTORE",
    "ROS_SECURITY_ENCLAVE_OVERRIDE", "ROS_LOCALHOST_ONLY"};
  return options;
}

// A service name no other run on this machine uses at the same time, in whatever domain.
inline std::string unique_service(const std::string & what)
{
  return "/brenquil_tools_" + what + "_" + std::to_string(getpid());
}

inline ChildOutcome run_tool(const std::vector<std::string> & args, const ChildOptions & options)
{
  return brenquil::testing::run_child(BRENQUIL_TOOL_LAUNCHER, BRENQUIL_DDS_TOOL, args, options);
}

}  // namespace brenquil::tools_testing
