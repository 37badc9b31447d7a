// The ROS_SECURITY_* variables as a ROS 2 node reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "security/settings.hpp"
#include "security_fixture.hpp"

namespace brenquil::dds::test
{
namespace
{

namespace fs = std::filesystem;

// Checks how resolve_security turns the ROS_SECURITY_* variables and an enclave name into one of
// three results: the paths of the enclave's files, no files (run unsecured), or an error. The
// fixture clears these variables before each test and puts the caller's values back afterwards;
// most tests then go through resolve(), which sets variables, makes the call and captures what it
// prints. The environment and the once-a-process warning are state of the whole process, so the
// order of calls matters, and the warning's variants run in forked children. The last test checks
// the naming helpers directly.
constexpr const char * variables[] = {"ROS_SECURITY_ENABLE", "ROS_SECURITY_KEYSTORE",
  "ROS_SECURITY_ENCLAVE_OVERRIDE", "ROS_SECURITY_STRATEGY"};

class SettingsTest : public TemporaryDirectoryTest
{
protected:
  void SetUp() override
  {
    TemporaryDirectoryTest::SetUp();
    for (const char * name : variables) {
      // Only variables that were set are saved, so TearDown leaves the others unset instead of
      // setting them to nothing.
      if (const char * value = std::getenv(name)) {
        saved_[name] = value;
      }
      ::unsetenv(name);
    }
  }

  void TearDown() override
  {
    // Clears all of them before restoring: a test may have set a variable the caller did not have,
    // and saved_ holds no entry that would overwrite it.
    for (const char * name : variables) {
      ::unsetenv(name);
    }
    for (const auto & [name, value] : saved_) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    TemporaryDirectoryTest::TearDown();
  }

  // resolve_security with the variables given (nullptr: unset), and what it printed.
  Error resolve(std::map<std::string, const char *> environment, const char * enclave,
    std::optional<SecurityFiles> & files, std::string & printed)
  {
    // Variables missing from the map keep their value from an earlier call in the same test; to
    // remove one, the caller has to pass it with nullptr.
    for (const auto & [name, value] : environment) {
      if (value) {
        ::setenv(name.c_str(), value, 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // Capturing starts after the environment is set and ends right after the call, so printed
    // holds only what resolve_security wrote to stderr.
    testing::internal::CaptureStderr();
    Error error = resolve_security(enclave, files);
    printed = testing::internal::GetCapturedStderr();
    return error;
  }

  // Holds copies, since the pointer getenv gives cannot be relied on once the variable is unset.
  std::map<std::string, std::string> saved_;
};

TEST_F(SettingsTest, SecurityIsOnOnlyWhenEnableIsExactlyTrue)
{
  // The keystore and its root enclave are complete and the strategy is Enforce, so only the value
  // of ROS_SECURITY_ENABLE can be why no files come back.
  const std::string keystore = make_keystore();
  ASSERT_EQ(make_enclave(keystore, "/", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  // Off, as ROS 2 Humble has it, but never silently beside the other settings: one line, once a
  // process (a client made per call would otherwise repeat it per call).
  std::string all_printed;
  for (const char * enable :
    {static_cast<const char *>(nullptr), "", "false", "TRUE", "1", "true "}) {
    // Starts out holding a value, so the check below fails unless resolve_security clears it; a
    // caller's old files must not survive a run with security off.
    std::optional<SecurityFiles> files = SecurityFiles{};
    std::string printed;
    const Error error =
      resolve({{"ROS_SECURITY_ENABLE", enable}, {"ROS_SECURITY_KEYSTORE", keystore.c_str()},
                {"ROS_SECURITY_STRATEGY", "Enforce"}},
        nullptr, files, printed);
    EXPECT_TRUE(error.ok()) << (enable ? enable : "(unset)") << ": " << error.message;
    EXPECT_FALSE(files.has_value()) << (enable ? enable : "(unset)");
    all_printed += printed;
  }
  // The text of all six calls together. The first call, with the variable unset, prints the line,
  // hence "is not set"; the other five add nothing. This needs a process that has not given the
  // warning before.
  EXPECT_EQ(all_printed,
    "brenquil_interfaces_dds: warning: security is off (ROS_SECURITY_ENABLE "
    "is not set) although ROS_SECURITY_STRATEGY=Enforce, ROS_SECURITY_KEYSTORE are given; "
    "running unsecured\n");
}

TEST_F(SettingsTest, SecuritySettingsWithSecurityOffAreWarnedOf)
{
  struct Row
  {
    const char * enable;
    const char * strategy;
    const char * keystore;
    const char * enclave;
    const char * says;  // nullptr: no warning
  };
  // An enclave, the Enforce strategy or a keystore is each enough for a warning while security is
  // off. Permissive alone is not, nor is having no setting at all.
  const Row rows[] = {
    {"TRUE", nullptr, nullptr, "/a",
      "ROS_SECURITY_ENABLE is \"TRUE\", not \"true\") although an "
      "enclave is given"},
    {"1", "Enforce", nullptr, nullptr, "although ROS_SECURITY_STRATEGY=Enforce is given"},
    {nullptr, nullptr, "/ks", nullptr,
      "(ROS_SECURITY_ENABLE is not set) although "
      "ROS_SECURITY_KEYSTORE is given"},
    {"false", "Permissive", nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // The warning is once a process: each row runs in a child of its own.
  for (const Row & row : rows) {
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sends its warnings through the pipe as its stderr and its verdict as its exit
    // status. Its changes to the environment end with it, and it leaves by _exit so that it runs
    // neither the rest of the test nor the fixture's cleanup of the directory the parent still
    // uses.
    if (child == 0) {
      ::close(channel[0]);
      ::dup2(channel[1], 2);
      std::optional<SecurityFiles> files;
      for (const char * name : {"ROS_SECURITY_ENABLE", "ROS_SECURITY_STRATEGY",
             "ROS_SECURITY_KEYSTORE", "ROS_SECURITY_ENCLAVE_OVERRIDE"})
      {
        ::unsetenv(name);
      }
      if (row.enable) {
        ::setenv("ROS_SECURITY_ENABLE", row.enable, 1);
      }
      if (row.strategy) {
        ::setenv("ROS_SECURITY_STRATEGY", row.strategy, 1);
      }
      if (row.keystore) {
        ::setenv("ROS_SECURITY_KEYSTORE", row.keystore, 1);
      }
      const bool unsecured = resolve_security(row.enclave, files).ok() && !files.has_value();
      static_cast<void>(resolve_security(row.enclave, files));  // only to see it warns once
      ::_exit(unsecured ? 0 : 1);
    }
    ::close(channel[1]);
    std::string printed;
    char buffer[512];
    // Ends when read returns 0, which happens only once every write end is closed: the parent's
    // was closed above, the child's go when it exits. Reading before waitpid also means a child
    // can never block on a full pipe.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof(buffer))) > 0;) {
      printed.append(buffer, static_cast<size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal counts as a failure too, not only one that exits with 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (row.says == nullptr) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_NE(printed.find(row.says), std::string::npos) << printed;
      // The child called resolve_security twice, so one newline shows that the second call was
      // silent.
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
  }
}

TEST_F(SettingsTest, ACompleteEnclaveGivesItsSixFilesAsAbsolutePaths)
{
  make_keystore();
  ASSERT_EQ(make_enclave(directory + "/keystore", "/slave_control/server",
              BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  // A relative keystore path, with "." and doubled slashes, still gives absolute paths.
  const std::string working = fs::current_path().string();
  // The working directory belongs to the whole process. It is put back right after the call,
  // before any assertion can leave the test early.
  fs::current_path(directory);
  std::optional<SecurityFiles> files;
  std::string printed;
  const Error error =
    resolve({{"ROS_SECURITY_ENABLE", "true"}, {"ROS_SECURITY_KEYSTORE", "./keystore//"},
              {"ROS_SECURITY_STRATEGY", "Enforce"}},
      "/slave_control/server", files, printed);
  fs::current_path(working);
  ASSERT_TRUE(error.ok()) << error.message;
  ASSERT_TRUE(files.has_value());
  const std::string enclave = directory + "/keystore/enclaves/slave_control/server/";
  EXPECT_EQ(files->identity_ca, enclave + "identity_ca.cert.pem");
  EXPECT_EQ(files->certificate, enclave + "cert.pem");
  EXPECT_EQ(files->private_key, enclave + "key.pem");
  EXPECT_EQ(files->permissions_ca, enclave + "permissions_ca.cert.pem");
  EXPECT_EQ(files->governance, enclave + "governance.p7s");
  EXPECT_EQ(files->permissions, enclave + "permissions.p7s");
  EXPECT_EQ(printed, "");
}

TEST_F(SettingsTest, TheEnclaveIsTheOptionOrRootUnlessOverridden)
{
  const std::string keystore = make_keystore();
  // All three enclaves exist, so a wrong choice would still resolve and show up as a wrong path
  // below, not as an error about a missing directory.
  for (const char * enclave : {"/", "/option", "/override"}) {
    ASSERT_EQ(make_enclave(keystore, enclave, BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
      BRENQUIL_INTERFACES_DDS_RET_OK);
  }
  struct Case
  {
    const char * option;
    const char * override_name;
    std::string directory;
  };
  // With neither option nor override the root enclave is used, whose files lie directly in
  // enclaves/. An override wins over the option and also applies when no option is given.
  const Case cases[] = {
    {nullptr, nullptr, keystore + "/enclaves/"},
    {"/option", nullptr, keystore + "/enclaves/option/"},
    {"/option", "", keystore + "/enclaves/option/"},
    {"/option", "/override", keystore + "/enclaves/override/"},
    {nullptr, "/override", keystore + "/enclaves/override/"},
  };
  for (const Case & c : cases) {
    std::optional<SecurityFiles> files;
    std::string printed;
    const Error error = resolve(
      {{"ROS_SECURITY_ENABLE", "true"}, {"ROS_SECURITY_KEYSTORE", keystore.c_str()},
        {"ROS_SECURITY_STRATEGY", "Enforce"}, {"ROS_SECURITY_ENCLAVE_OVERRIDE", c.override_name}},
      c.option, files, printed);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->certificate, c.directory + "cert.pem");
  }
}

TEST_F(SettingsTest, EnforceRefusesWhatIsMissingAndNamesIt)
{
  const std::string keystore = make_keystore();
  ASSERT_EQ(make_enclave(keystore, "/partial", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  // Two files are removed so that the message has to list both, not stop at the first one missing.
  fs::remove(keystore + "/enclaves/partial/key.pem");
  fs::remove(keystore + "/enclaves/partial/permissions.p7s");
  struct Case
  {
    std::optional<std::string> keystore;
    const char * enclave;
    std::string says;
  };
  // A keystore that does not exist is reported like an absent enclave, by the directory that was
  // not found.
  const Case cases[] = {
    {std::nullopt, "/partial", "ROS_SECURITY_KEYSTORE is not set"},
    {keystore, "/absent", "has no directory " + keystore + "/enclaves/absent"},
    {keystore, "/partial", "lacks key.pem, permissions.p7s"},
    {directory + "/no_keystore", "/partial", "has no directory"},
  };
  for (const Case & c : cases) {
    std::optional<SecurityFiles> files;
    std::string printed;
    // The keystore's pointer stays valid through the call because it points into cases; nullopt
    // becomes nullptr, which unsets the variable.
    const Error error =
      resolve({{"ROS_SECURITY_ENABLE", "true"},
                {"ROS_SECURITY_KEYSTORE", c.keystore ? c.keystore->c_str() : nullptr},
                {"ROS_SECURITY_STRATEGY", "Enforce"}},
        c.enclave, files, printed);
    EXPECT_EQ(error.code, Code::security) << c.says;
    EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
    EXPECT_FALSE(files.has_value());
    EXPECT_EQ(printed, "") << "an error is returned, not printed";
  }
}

TEST_F(SettingsTest, PermissiveRunsUnsecuredWithOneWarningLine)
{
  const std::string keystore = make_keystore();
  // Only the exact spelling "Enforce" turns a missing enclave into an error: unset, "Permissive"
  // and lower-case "enforce" all run unsecured with a warning.
  for (const char * strategy : {static_cast<const char *>(nullptr), "Permissive", "enforce"}) {
    std::optional<SecurityFiles> files = SecurityFiles{};
    std::string printed;
    const Error error =
      resolve({{"ROS_SECURITY_ENABLE", "true"}, {"ROS_SECURITY_KEYSTORE", keystore.c_str()},
                {"ROS_SECURITY_STRATEGY", strategy}},
        "/absent", files, printed);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_FALSE(files.has_value());
    EXPECT_EQ(printed.rfind("brenquil_interfaces_dds: warning: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("/absent"), std::string::npos) << printed;
    EXPECT_NE(printed.find("unsecured"), std::string::npos) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_EQ(printed.back(), '\n');
  }
}

TEST_F(SettingsTest, MalformedEnclaveNamesAreRefusedWhateverTheStrategy)
{
  const std::string keystore = make_keystore();
  for (const char * strategy : {"Enforce", "Permissive"}) {
    // None of these enclaves is created. Under Permissive a missing directory would only be warned
    // of, so invalid_argument shows that the name is judged before the directory is looked for.
    for (const char * name : {"", "relative", "/a/", "/a//b", "/a/../b", "/a b", "/\xC3\xA4"}) {
      std::optional<SecurityFiles> files;
      std::string printed;
      // The override has to be unset explicitly: the check at the end of the Enforce round leaves
      // /../../etc in the environment, and in the Permissive round it would be judged in place of
      // name.
      const Error error =
        resolve({{"ROS_SECURITY_ENABLE", "true"}, {"ROS_SECURITY_KEYSTORE", keystore.c_str()},
                  {"ROS_SECURITY_STRATEGY", strategy}, {"ROS_SECURITY_ENCLAVE_OVERRIDE", nullptr}},
          name, files, printed);
      EXPECT_EQ(error.code, Code::invalid_argument) << strategy << " \"" << name << "\"";
      EXPECT_FALSE(files.has_value());
    }
    // The override is a name too.
    std::optional<SecurityFiles> files;
    std::string printed;
    // Passes only the override; enable, keystore and strategy still stand from the loop above. The
    // option /a is well formed, so the refusal can only come from the override.
    EXPECT_EQ(resolve({{"ROS_SECURITY_ENCLAVE_OVERRIDE", "/../../etc"}}, "/a", files, printed).code,
      Code::invalid_argument);
  }
}

TEST(EnclaveNames, AreRos2s)
{
  for (const char * good : {"/", "/a", "/a/b", "/A_1/b2", "/_"}) {
    EXPECT_EQ(enclave_name_problem(good), "") << good;
  }
  // A dot or hyphen is refused anywhere in a name, and so is a trailing newline, which a loose
  // pattern match could let through.
  for (const char * bad :
    {"", "a", "a/b", "/a/", "//", "/a//b", "/a/../b", "/.", "/a b", "/a-b", "/\xC3\xA4", "/a\n"})
  {
    EXPECT_NE(enclave_name_problem(bad), "") << bad;
  }
  // The root enclave is the enclaves directory itself, with no slash at the end, and a slash that
  // ends the keystore path is not doubled.
  EXPECT_EQ(enclave_directory("/k", "/"), "/k/enclaves");
  EXPECT_EQ(enclave_directory("/k/", "/a/b"), "/k/enclaves/a/b");
}

}  // namespace
}  // namespace brenquil::dds::test
