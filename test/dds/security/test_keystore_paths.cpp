// The keystore against links planted in it, parallel creations, modes and the umask, names too
// long for a certificate, and grants rewritten in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "security_fixture.hpp"

namespace brenquil::dds::test
{
namespace
{

namespace fs = std::filesystem;

// Returns the library's message as a std::string. The tests store it where further library calls
// follow before the assertion, since those could change it.
std::string error_string()
{
  return brenquil_interfaces__dds__get_error_string();
}

// Every entry below `root`, links not followed, for before/after comparisons.
std::vector<std::string> listing(const std::string & root)
{
  std::vector<std::string> entries;
  for (const auto & entry : fs::recursive_directory_iterator(root)) {
    entries.push_back(entry.path().lexically_relative(root).string());
  }
  // Sorted because the iterator's order is unspecified and listings are compared as a whole.
  std::sort(entries.begin(), entries.end());
  return entries;
}

using KeystorePathTest = TemporaryDirectoryTest;

// A link inside the keystore leads nowhere: nothing is written through it, whichever level of the
// enclave's path it is at, and the refusal names it.
TEST_F(KeystorePathTest, NoEnclaveIsWrittenThroughALinkInTheKeystore)
{
  const std::string keystore = make_keystore();
  const std::string outside = directory + "/outside";
  fs::create_directories(outside + "/inner");
  // Three kinds of link are planted: one at the first level, one below a real directory, and one
  // whose target does not exist. Writing through the last would create the file outside.
  fs::create_directory_symlink(outside, keystore + "/enclaves/evil");
  fs::create_directories(keystore + "/enclaves/robot");
  fs::create_directory_symlink(outside + "/inner", keystore + "/enclaves/robot/arm");
  fs::create_symlink(outside + "/file", keystore + "/enclaves/dangling");
  // Taken after the targets are in place, so any difference at the end comes from the calls under
  // test.
  const auto before = listing(outside);
  struct Row
  {
    const char * enclave;
    // This is the link the message must name. For /evil/x/y that is enclaves/evil, the place where
    // the path leaves the keystore, and not the deeper directory asked for.
    const char * link;
  };
  const Row rows[] = {
    {"/evil", "enclaves/evil"},
    {"/evil/x", "enclaves/evil"},
    {"/evil/x/y", "enclaves/evil"},
    {"/robot/arm", "enclaves/robot/arm"},
    {"/robot/arm/hand", "enclaves/robot/arm"},
    {"/dangling", "enclaves/dangling"},
  };
  for (const Row & row : rows) {
    SCOPED_TRACE(row.enclave);
    EXPECT_EQ(make_enclave(keystore, row.enclave, BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
      BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
    EXPECT_NE(error_string().find(keystore + "/" + row.link + " is a symbolic link"),
      std::string::npos)
      << error_string();
    brenquil_interfaces__dds__enclave_options_t options =
      brenquil_interfaces__dds__security_get_default_enclave_options();
    options.domain_id = 0;
    // Rewriting a grant has to refuse the same paths; here only the failure counts, not which code
    // it gives.
    EXPECT_NE(
      brenquil_interfaces__dds__security_create_permission(keystore.c_str(), row.enclave, &options),
      BRENQUIL_INTERFACES_DDS_RET_OK);
  }
  EXPECT_EQ(listing(outside), before);
  EXPECT_FALSE(fs::exists(outside + "/file"));
}

TEST_F(KeystorePathTest, ListDoesNotFollowLinksOrLoops)
{
  const std::string keystore = make_keystore();
  ASSERT_EQ(make_enclave(keystore, "/a", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
  // Following this link would lead back into enclaves and give /loop/a, /loop/loop/a and so on
  // without end. The next one forms a loop from inside an enclave, and the alias would show /a
  // under a second name.
  fs::create_directory_symlink(".", keystore + "/enclaves/loop");
  fs::create_directory_symlink("..", keystore + "/enclaves/a/up");
  fs::create_directory_symlink(keystore + "/enclaves/a", keystore + "/enclaves/alias");
  std::vector<std::string> names;
  // The callback gets each name as a C string and stores a copy, with the vector passed through
  // the context pointer.
  ASSERT_EQ(brenquil_interfaces__dds__security_list_enclaves(
              keystore.c_str(),
              [](const char * name, void * context) {
                static_cast<std::vector<std::string> *>(context)->push_back(name);
              },
              &names),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  EXPECT_EQ(names, std::vector<std::string>{"/a"});
}

// 8 to 16 creations at once, 10 rounds: under a parent none of them finds made, and of one name,
// which exactly one makes and the others are told exists already.
TEST_F(KeystorePathTest, ParallelCreationsEachSucceedOrSayTheEnclaveExists)
{
  const std::string keystore = make_keystore();
  for (int round = 0; round < 10; ++round) {
    // Rounds 0 to 8 give 8 to 16 threads, and round 9 starts again at 8.
    const int count = 8 + round % 9;
    // The parent is new in every round, so the threads also race to make the directories they
    // share.
    const std::string parent = "/round" + std::to_string(round) + "/deep";
    // The vectors get their full size before any thread starts, and each thread writes only its
    // own index, so no lock is needed.
    std::vector<brenquil_interfaces__dds__ret_t> distinct(static_cast<size_t>(count));
    std::vector<brenquil_interfaces__dds__ret_t> same(static_cast<size_t>(count));
    std::vector<std::string> same_errors(static_cast<size_t>(count));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Each thread waits until all have counted themselves in, so that the creations really
        // overlap and the first threads are not done before the last ones start.
        while (ready.load() < count) {
          std::this_thread::yield();
        }
        distinct[static_cast<size_t>(i)] = make_enclave(keystore, parent + "/n" + std::to_string(i),
          BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT);
        same[static_cast<size_t>(i)] =
          make_enclave(keystore, parent + "/same", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT);
        // The message is read on the thread that made the call, directly after it.
        same_errors[static_cast<size_t>(i)] = error_string();
      });
    }
    for (auto & thread : threads) {
      thread.join();
    }
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(distinct[static_cast<size_t>(i)], BRENQUIL_INTERFACES_DDS_RET_OK) << round;
    }
    // Exactly one success is required: two would mean that one creation overwrote the other, none
    // that they blocked each other.
    EXPECT_EQ(std::count(same.begin(), same.end(), BRENQUIL_INTERFACES_DDS_RET_OK), 1) << round;
    for (int i = 0; i < count; ++i) {
      if (same[static_cast<size_t>(i)] != BRENQUIL_INTERFACES_DDS_RET_OK) {
        EXPECT_EQ(same[static_cast<size_t>(i)], BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
        EXPECT_NE(same_errors[static_cast<size_t>(i)].find("exists already"), std::string::npos)
          << same_errors[static_cast<size_t>(i)];
      }
    }
    // Nothing half made: no staging directory is left.
    for (const auto & entry : listing(keystore + "/enclaves")) {
      // Looks for names starting with a dot below another directory, which is where the enclaves
      // of this test are made.
      EXPECT_EQ(entry.find("/."), std::string::npos) << entry;
    }
  }
}

TEST_F(KeystorePathTest, ModesFollowTheUmaskButKeysAndEnclavesAreTheOwnersOnly)
{
  // With 027 a directory asked for as 0777 becomes 0750 and a file asked for as 0666 becomes 0640,
  // modes that differ from those under the usual 022.
  const mode_t saved = ::umask(027);
  const std::string keystore = make_keystore();
  const auto made =
    make_enclave(keystore, "/robot/arm", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER);
  // An operator's empty directory, and a link to another, are kept as they are.
  const std::string premade = directory + "/premade";
  ASSERT_EQ(::mkdir(premade.c_str(), 0700), 0);
  // The mask takes nothing from 0710, so the directory really has this mode, and an adjustment by
  // the library would be visible.
  ASSERT_EQ(::mkdir((directory + "/target").c_str(), 0710), 0);
  fs::create_directory_symlink(directory + "/target", directory + "/linked");
  // The keyword struct is needed because stat is also the name of a function; the empty braces set
  // all fields to zero.
  struct stat before
  {
  };
  ASSERT_EQ(::stat(premade.c_str(), &before), 0);
  const auto premade_made = brenquil_interfaces__dds__security_create_keystore(premade.c_str(), 0);
  // The message is saved before the next creation, and the assertions wait until the umask is
  // restored, because a failing one would return with the mask still changed.
  const std::string premade_error = error_string();
  const auto linked_made =
    brenquil_interfaces__dds__security_create_keystore((directory + "/linked").c_str(), 0);
  const std::string linked_error = error_string();
  ::umask(saved);
  ASSERT_EQ(made, BRENQUIL_INTERFACES_DDS_RET_OK);
  struct Row
  {
    std::string path;
    mode_t mode;
  };
  // A directory on the way, such as robot, follows the umask, while the enclave itself is 0700 and
  // its key 0600 whatever the mask allows.
  const Row rows[] = {
    {keystore, 0750},
    {keystore + "/public", 0750},
    {keystore + "/enclaves", 0750},
    {keystore + "/private", 0700},
    {keystore + "/private/ca.key.pem", 0600},
    {keystore + "/public/ca.cert.pem", 0640},
    {keystore + "/enclaves/governance.p7s", 0640},
    {keystore + "/enclaves/robot", 0750},
    {keystore + "/enclaves/robot/arm", 0700},
    {keystore + "/enclaves/robot/arm/key.pem", 0600},
    {keystore + "/enclaves/robot/arm/cert.pem", 0640},
    {keystore + "/enclaves/robot/arm/permissions.p7s", 0640},
  };
  for (const Row & row : rows) {
    EXPECT_EQ(mode_of(row.path), row.mode) << row.path << " is " << std::oct << mode_of(row.path);
  }
  ASSERT_EQ(premade_made, BRENQUIL_INTERFACES_DDS_RET_OK) << premade_error;
  struct stat after
  {
  };
  ASSERT_EQ(::stat(premade.c_str(), &after), 0);
  // The same inode shows that the directory was filled in place and not replaced by a new one
  // under its name.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The mask 07777 drops the file type bits. A directory made by the library would have 0750 here,
  // so 0700 shows that the operator's mode was kept.
  EXPECT_EQ(after.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(premade + "/enclaves/governance.p7s"));
  ASSERT_EQ(linked_made, BRENQUIL_INTERFACES_DDS_RET_OK) << linked_error;
  // The link must still be a link, with the keystore's files in the directory it points to.
  EXPECT_TRUE(fs::is_symlink(directory + "/linked"));
  EXPECT_EQ(mode_of(directory + "/target"), 0710u);
  EXPECT_TRUE(fs::exists(directory + "/target/private/ca.key.pem"));
}

TEST_F(KeystorePathTest, BadNamesAndMissingKeystoresAreRefusedUpFrontWithTheReason)
{
  const std::string keystore = make_keystore();
  // A plain file where the row for /plain/x needs a directory.
  write_text(keystore + "/enclaves/plain", "");
  struct Row
  {
    std::string keystore;
    std::string enclave;
    brenquil_interfaces__dds__ret_t ret;
    std::string says;
  };
  // Each part is short enough, but the whole name has 1 + 40 + 1 + 30 = 72 characters, and the
  // limit of 64 applies to the whole.
  const std::string long_name = "/" + std::string(40, 'a') + "/" + std::string(30, 'b');
  // The leading slash counts: 63 letters give 64 characters and pass, 64 letters give 65 and are
  // refused. The row with the bare directory shows that a path which exists but holds no keystore
  // is reported like a missing one.
  const Row rows[] = {
    {keystore, "/" + std::string(63, 'x'), BRENQUIL_INTERFACES_DDS_RET_OK, ""},
    {keystore, "/" + std::string(64, 'x'), BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT,
      "has 65 characters"},
    {keystore, long_name, BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT, "holds at most 64"},
    {directory + "/none", "/a", BRENQUIL_INTERFACES_DDS_RET_SECURITY,
      "no keystore at " + directory + "/none"},
    {directory, "/a", BRENQUIL_INTERFACES_DDS_RET_SECURITY, "no keystore at " + directory},
    {keystore, "/plain/x", BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT,
      keystore + "/enclaves/plain is not a directory"},
  };
  for (const Row & row : rows) {
    SCOPED_TRACE(row.enclave);
    EXPECT_EQ(make_enclave(row.keystore, row.enclave, BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
      row.ret)
      << error_string();
    // An empty text marks the row that succeeds, which has no message to look at.
    if (!row.says.empty()) {
      EXPECT_NE(error_string().find(row.says), std::string::npos) << error_string();
    }
  }
  // Of the long name's parents nothing is left behind.
  EXPECT_FALSE(fs::exists(keystore + "/enclaves/" + std::string(40, 'a')));
  EXPECT_FALSE(fs::exists(directory + "/none"));
  // Enclaves for a domain the keystore's governance does not cover are refused as well.
  EXPECT_EQ(make_enclave(keystore, "/d5", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, 0, 0),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  brenquil_interfaces__dds__enclave_options_t options =
    brenquil_interfaces__dds__security_get_default_enclave_options();
  options.domain_id = 5;
  EXPECT_EQ(brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), "/d5b", &options),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_NE(error_string().find("does not cover domain 5"), std::string::npos) << error_string();
  // The domain is refused before anything is written, so no directory for the enclave appears.
  EXPECT_FALSE(fs::exists(keystore + "/enclaves/d5b"));
}

// A changed policy is signed again in place: the key and certificate stay, the grant is the new
// one and checks, and the ROS 2 node's topics come with --ros-node only.
TEST_F(KeystorePathTest, CreatePermissionRewritesTheGrantKeepingKeyAndCertificate)
{
  const std::string keystore = make_keystore();
  ASSERT_EQ(make_enclave(keystore, "/node", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  const std::string enclave = keystore + "/enclaves/node";
  const std::string key = read_text(enclave + "/key.pem");
  const std::string certificate = read_text(enclave + "/cert.pem");
  // Shows that the topic is absent from an ordinary grant, so finding it later is due to the new
  // options.
  EXPECT_EQ(read_text(enclave + "/permissions.xml").find("rt/rosout"), std::string::npos);

  brenquil_interfaces__dds__enclave_options_t options =
    brenquil_interfaces__dds__security_get_default_enclave_options();
  // The enclave was made for a server; changing the role as well means that the old grant cannot
  // pass for the new one.
  options.role = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT;
  options.domain_id = 0;
  options.ros_node = true;
  ASSERT_EQ(
    brenquil_interfaces__dds__security_create_permission(keystore.c_str(), "/node", &options),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
  EXPECT_EQ(read_text(enclave + "/key.pem"), key);
  EXPECT_EQ(read_text(enclave + "/cert.pem"), certificate);
  const std::string xml = read_text(enclave + "/permissions.xml");
  // The list mixes the client's own request topic with those of a ROS 2 node. The star in the
  // parameter topics is literal text in the grant.
  for (const char * topic : {"rq/slave_controlRequest", "ros_discovery_info", "rt/rosout",
         "rt/parameter_events", "rq/*/get_parametersRequest", "rr/*/set_parametersReply"})
  {
    EXPECT_NE(xml.find(std::string("<topic>") + topic + "</topic>"), std::string::npos) << topic;
  }
  // Without a callback only the overall result is reported, which is enough here: the new grant
  // must pass with the very options it was written from.
  EXPECT_EQ(brenquil_interfaces__dds__security_check_enclave(keystore.c_str(), "/node", &options,
              nullptr, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
  for (const auto & entry : listing(enclave)) {
    // Paths are relative to the enclave, so a temporary file left by the rewriting would show as a
    // name with a leading dot.
    EXPECT_NE(entry.front(), '.') << entry << " left behind";
  }
  // Rewriting needs an existing enclave; for an unknown name it fails and does not create one.
  EXPECT_EQ(
    brenquil_interfaces__dds__security_create_permission(keystore.c_str(), "/nobody", &options),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_FALSE(fs::exists(keystore + "/enclaves/nobody"));
}

}  // namespace
}  // namespace brenquil::dds::test
