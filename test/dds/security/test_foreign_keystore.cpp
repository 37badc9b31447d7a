// A keystore made by other tools: this library must check it, resolve it and add enclaves to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "security/settings.hpp"
#include "foreign_keystore.hpp"

namespace brenquil::dds::test
{
namespace
{

// Runs the library's own check, resolve and create calls against a keystore built outside it,
// under the base fixture's directory. SetUp builds that keystore, failed_checks turns one call of
// the checker into the set of check names that did not pass, and the tests compare this set with
// the one they expect. The same members are reused by every call, so details_ describes the latest
// check only.
class ForeignKeystoreTest : public TemporaryDirectoryTest
{
protected:
  void SetUp() override
  {
    // The base class has to be set up first, because the paths below are built from its directory.
    TemporaryDirectoryTest::SetUp();
    keystore = directory + "/foreign";
    enclave = keystore + "/enclaves/foreign/server";
    const CommandResult made = make_foreign_keystore(directory);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // half-built keystore.
    ASSERT_EQ(made.status, 0) << made.output;
  }

  // An empty result means that no check was reported as failed. The verdict comes from the
  // callback alone; the return code of the call is dropped on purpose.
  std::set<std::string> failed_checks(const std::string & name,
    brenquil_interfaces__dds__security_role_t role, int32_t domain,
    std::vector<const char *> services = {})
  {
    const brenquil_interfaces__dds__enclave_options_t options =
      enclave_options(role, domain, services);
    // One test may call this several times, and results of an earlier call would otherwise leak
    // into the next.
    failed_.clear();
    details_.clear();
    (void)brenquil_interfaces__dds__security_check_enclave(
      keystore.c_str(), name.c_str(), &options,
      [](const char * check, bool passed, const char * detail, void * context) {
        // A lambda without captures is needed to convert to a plain function pointer, so the
        // fixture travels through the context argument.
        auto * self = static_cast<ForeignKeystoreTest *>(context);
        if (!passed) {
          self->failed_.insert(check);
        }
        // Passed checks are recorded too, so a failing assertion prints the whole run.
        self->details_ += std::string(check) + ": " + detail + "\n";
      },
      this);
    return failed_;
  }

  std::string keystore;
  std::string enclave;
  std::set<std::string> failed_;
  std::string details_;
};

TEST_F(ForeignKeystoreTest, PassesTheCheckWhereItsGrantAllows)
{
  const auto server = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER;
  EXPECT_EQ(failed_checks("/foreign/server", server, 7), std::set<std::string>{}) << details_;
  EXPECT_EQ(failed_checks("/foreign/server", server, 5, {"/a", "/b/c"}), std::set<std::string>{})
    << details_;
  // The deny rule comes first in domain 7 only; domain 4 is outside the allow rule's range.
  EXPECT_EQ(failed_checks("/foreign/server", server, 7, {"/secret_plans"}),
    std::set<std::string>{"grant topics"})
    << details_;
  // A server for /secret_plans publishes the reply topic, and the detail must name both the action
  // and that topic.
  EXPECT_NE(details_.find("publish on rr/secret_plansReply"), std::string::npos) << details_;
  EXPECT_EQ(failed_checks("/foreign/server", server, 8, {"/secret_plans"}), std::set<std::string>{})
    << details_;
  EXPECT_EQ(failed_checks("/foreign/server", server, 4), std::set<std::string>{"grant topics"})
    << details_;
  // A client needs the opposite directions from a server, which publishes replies and subscribes
  // to requests, so the server's grant fails on topics and on nothing else.
  EXPECT_EQ(failed_checks("/foreign/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, 7),
    std::set<std::string>{"grant topics"})
    << details_;
}

TEST_F(ForeignKeystoreTest, SubjectsEitherMiddlewareWouldNotMatchAreNamed)
{
  struct Case
  {
    const char * subject;
    const char * says;
  };
  const Case cases[] = {
    {"O=Foreign Robotics,CN=/foreign/server", "another order than RFC 2253's"},
    {"CN=/foreign/server, O=Foreign Robotics", "white space around"},
    {"CN = /foreign/server,O=Foreign Robotics", "white space around"},
    {"CN=/foreign/server", "names another subject"},
    {"/foreign/server", "is not a distinguished name"},
  };
  for (const Case & c : cases) {
    // Each case starts again from the unchanged template, so its subject is the only difference.
    std::string permissions = kPermissions;
    const std::string good = "CN=/foreign/server,O=Foreign Robotics";
    // The good subject must occur in the template: if find returned npos, replace would throw
    // out_of_range.
    permissions.replace(permissions.find(good), good.size(), c.subject);
    write_text(directory + "/permissions.xml", permissions);
    // The edited document is signed with the keystore's own permissions CA and overwrites the
    // enclave's file. The signature therefore stays valid, and only the subject can make the check
    // fail.
    const CommandResult signed_again = run("openssl smime -sign -text -md sha256 -in " +
      shell_quoted(directory + "/permissions.xml") + " -signer " +
      shell_quoted(keystore + "/public/permissions_ca.cert.pem") + " -inkey " +
      shell_quoted(keystore + "/private/permissions_ca.key.pem") + " -out " +
      shell_quoted(enclave + "/permissions.p7s"));
    ASSERT_EQ(signed_again.status, 0) << signed_again.output;
    // With no grant matching the subject, the validity and topic checks fail along with it.
    EXPECT_EQ(failed_checks("/foreign/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, 7),
      (std::set<std::string>{"grant subject", "grant validity", "grant topics"}))
      << c.subject;
    EXPECT_NE(details_.find(c.says), std::string::npos) << details_;
  }
}

TEST_F(ForeignKeystoreTest, ResolvesToItsFiles)
{
  ::setenv("ROS_SECURITY_ENABLE", "true", 1);
  ::setenv("ROS_SECURITY_KEYSTORE", keystore.c_str(), 1);
  ::setenv("ROS_SECURITY_STRATEGY", "Enforce", 1);
  std::optional<SecurityFiles> files;
  const Error error = resolve_security("/foreign/server", files);
  ::unsetenv("ROS_SECURITY_ENABLE");
  ::unsetenv("ROS_SECURITY_KEYSTORE");
  ::unsetenv("ROS_SECURITY_STRATEGY");
  // The environment is cleared before this first assertion, since a failing ASSERT returns at once
  // and would leave the variables set for later tests in the process.
  ASSERT_TRUE(error.ok()) << error.message;
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->certificate, enclave + "/cert.pem");
  EXPECT_EQ(files->governance, enclave + "/governance.p7s");
}

TEST_F(ForeignKeystoreTest, TakesNewEnclavesFromThisLibrary)
{
  brenquil_interfaces__dds__enclave_options_t options =
    brenquil_interfaces__dds__security_get_default_enclave_options();
  options.role = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT;
  options.domain_id = 7;
  ASSERT_EQ(brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), "/foreign/client",
              &options),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << brenquil_interfaces__dds__get_error_string();
  // The new enclave is checked for the same role and domain it was created with, so every check
  // has to pass.
  EXPECT_EQ(failed_checks("/foreign/client", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, 7),
    std::set<std::string>{})
    << details_;
  // Signed by the two CAs, each its own.
  const std::string client = keystore + "/enclaves/foreign/client";
  EXPECT_EQ(
    run("openssl verify -CAfile " + shell_quoted(keystore + "/public/identity_ca.cert.pem") + " " +
      shell_quoted(client + "/cert.pem"))
      .status,
    0);
  // The certificate must not verify against the permissions CA. This keystore has two separate
  // CAs, so using the wrong one for signing would show here.
  EXPECT_NE(
    run("openssl verify -CAfile " + shell_quoted(keystore + "/public/permissions_ca.cert.pem") +
      " " + shell_quoted(client + "/cert.pem"))
      .status,
    0);
  EXPECT_EQ(run("openssl smime -verify -text -in " + shell_quoted(client + "/permissions.p7s") +
                " -CAfile " + shell_quoted(keystore + "/public/permissions_ca.cert.pem"),
              false)
              .status,
    0);
}

}  // namespace
}  // namespace brenquil::dds::test
