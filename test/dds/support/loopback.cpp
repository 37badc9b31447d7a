// Linked into every test program that starts DDS participants: before main, the process (and so
// every child it starts) is pinned to the repository's loopback configurations, whatever the
// caller's environment held. Nothing a test runs may reach another address.
//
// The one exception is a test that runs its programs inside network namespaces of its own with
// configurations naming only those namespaces' addresses: it says so with
// BRENQUIL_TEST_OWN_DDS_CONFIGURATION=1.
#include <cstdlib>
#include <cstring>

namespace
{

const bool pinned = [] {
  const char * own = std::getenv("BRENQUIL_TEST_OWN_DDS_CONFIGURATION");
  if (own != nullptr && std::strcmp(own, "1") == 0) {
    return false;
  }
  setenv("CYCLONEDDS_URI", "file://" BRENQUIL_DDS_CONFIG_DIR "/cyclonedds.xml", 1);
  setenv("FASTRTPS_DEFAULT_PROFILES_FILE", BRENQUIL_DDS_CONFIG_DIR "/fastdds.xml", 1);
  return true;
}();

}  // namespace
