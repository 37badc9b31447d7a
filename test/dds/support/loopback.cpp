// Linked into every test program that starts DDS participants: before main, the process (and so
// every child it starts) is pinned to the repository's loopback configurations, whatever the
// caller's environment held. Nothing a test runs may reach another address.
#include <cstdlib>

namespace
{

const bool pinned = [] {
    setenv("CYCLONEDDS_URI", "file://" BRENQUIL_DDS_CONFIG_DIR "/cyclonedds.xml", 1);
    setenv("FASTRTPS_DEFAULT_PROFILES_FILE", BRENQUIL_DDS_CONFIG_DIR "/fastdds.xml", 1);
    return true;
  }();

}  // namespace
