// The enclave check: every check named, and each kind of damage caught by the check that names it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "security_fixture.hpp"

namespace brenquil::dds::test
{
namespace
{

namespace fs = std::filesystem;

// Runs the library's enclave check against keystores in a temporary directory and compares what it
// reports with what each test expects. A test makes a keystore and an enclave, may damage or date
// it, then calls the fixture's check, which hands the library a callback and one of these records
// as its context. The callback fills the record, so a test can compare order, failures and wording
// after the call, alongside the return code and error string. Records only grow, so a test that
// wants one run's results gives each run a new one. The last test uses the same callback pattern
// to list enclaves.
struct CheckRecord
{
  std::vector<std::string> order;
  std::set<std::string> failed;
  std::string details;
};

// The library calls this back for a check with the pointer that was given beside it, so `context`
// has to be the address of a CheckRecord; the cast cannot verify that.
void record_check(const char * check, bool passed, const char * detail, void * context)
{
  auto & record = *static_cast<CheckRecord *>(context);
  record.order.push_back(check);
  if (!passed) {
    record.failed.insert(check);
  }
  // A line reads like "key mode: FAILED: " and then the detail. Tests search this text for wording
  // and print it when an expectation fails.
  record.details += std::string(check) + (passed ? ": ok: " : ": FAILED: ") + detail + "\n";
}

// Compared as a whole vector with the recorded order, so a check that is renamed, left out,
// reported twice or moved fails the tests. The order also decides which failure the error string
// is expected to name.
const std::vector<std::string> every_check = {"files", "certificate", "key mode",
  "governance signature", "governance document", "governance domain", "permissions signature",
  "permissions document", "grant subject", "grant validity", "grant topics"};

// other_server_enclave is public because the damage lambdas call it through a CheckTest reference:
// code in a class derived from CheckTest may not reach a protected member through a reference to
// the base.
class CheckTest : public TemporaryDirectoryTest
{
public:
  // A second keystore in the test's directory, of another CA, with the server enclave: files as
  // valid as the test's own, signed by the wrong CA. Its enclave's folder, or "" (and a failure
  // recorded) when it could not be made.
  std::string other_server_enclave()
  {
    const std::string other = directory + "/other";
    const auto made = brenquil_interfaces__dds__security_create_keystore(other.c_str(), 0);
    EXPECT_EQ(made, BRENQUIL_INTERFACES_DDS_RET_OK);
    // When the keystore could not be made, its error is carried on instead of trying an enclave in
    // it, so both expectations report and the function returns the empty path.
    const auto enclave = made != BRENQUIL_INTERFACES_DDS_RET_OK ?
      made :
      make_enclave(other, "/slave_control/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER);
    EXPECT_EQ(enclave, BRENQUIL_INTERFACES_DDS_RET_OK);
    return enclave == BRENQUIL_INTERFACES_DDS_RET_OK ? other + "/enclaves/slave_control/server" :
                                                       "";
  }

protected:
  // The defaults ask about no particular role, domain 0 and no named services.
  brenquil_interfaces__dds__ret_t check(const std::string & keystore, const std::string & enclave,
    CheckRecord & record,
    brenquil_interfaces__dds__security_role_t role =
      BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED,
    int32_t domain = 0, std::vector<const char *> services = {})
  {
    // The options keep a pointer into `services`. It is a by-value parameter, so it lives until
    // this function returns, which is after the library call below.
    const brenquil_interfaces__dds__enclave_options_t options =
      enclave_options(role, domain, services);
    return brenquil_interfaces__dds__security_check_enclave(keystore.c_str(), enclave.c_str(),
      &options, record_check, &record);
  }
};

// All five enclaves share one keystore, so this also shows that adding an enclave leaves the
// keystore usable for the next.
TEST_F(CheckTest, FreshEnclavesPassEveryCheckInOrder)
{
  const std::string keystore = make_keystore();
  struct Case
  {
    const char * enclave;
    // The role the enclave is created with and the role the check asks about, which may differ.
    brenquil_interfaces__dds__security_role_t made, checked;
  };
  // The root enclave is checked with no role named, and /tools_too, made for all roles, is asked
  // only about the client's topics: a grant wider than the question still passes.
  const Case cases[] = {
    {"/slave_control/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER,
      BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER},
    {"/slave_control/client", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT,
      BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT},
    {"/", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER,
      BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED},
    {"/tools", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL,
      BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL},
    {"/tools_too", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL,
      BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT},
  };
  for (const Case & c : cases) {
    ASSERT_EQ(make_enclave(keystore, c.enclave, c.made), BRENQUIL_INTERFACES_DDS_RET_OK)
      << brenquil_interfaces__dds__get_error_string();
    CheckRecord record;
    EXPECT_EQ(check(keystore, c.enclave, record, c.checked), BRENQUIL_INTERFACES_DDS_RET_OK)
      << c.enclave << "\n"
      << record.details;
    EXPECT_EQ(record.order, every_check) << c.enclave;
    EXPECT_TRUE(record.failed.empty()) << record.details;
  }
  // No options and no callback: a server or client of /slave_control in ROS_DOMAIN_ID's domain.
  ::unsetenv("ROS_DOMAIN_ID");
  // The keystore is for domain 0. A ROS_DOMAIN_ID of 3 left in the environment would ask about a
  // domain the governance does not cover, hence the unsetenv first.
  EXPECT_EQ(brenquil_interfaces__dds__security_check_enclave(keystore.c_str(),
              "/slave_control/server", nullptr, nullptr, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << brenquil_interfaces__dds__get_error_string();
}

// Mode 0600 matters for key.pem: the FIFO then still passes "key mode", and only "files" and
// "certificate" are expected to fail.
void fifo_in_place_of(const std::string & path)
{
  // mkfifo fails when the path exists, so the old file goes first.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Changes the first occurrence only. The text must be present, or the damage would silently change
// nothing and the case would test an intact enclave.
void replace_in(const std::string & path, const std::string & from, const std::string & to)
{
  std::string text = read_text(path);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << path;
  text.replace(at, from.size(), to);
  // Through a link the keystore's own file is written, as an editor would.
  write_text(fs::canonical(path).string(), text);
}

// Each case makes a fresh server enclave, damages it in one way and expects an exact set of failed
// checks, including those that cannot be judged once an earlier one fails.
TEST_F(CheckTest, DamageFailsTheCheckThatNamesIt)
{
  using Damage = std::function<void(const std::string & keystore, const std::string & enclave,
    CheckTest & test)>;
  struct Case
  {
    const char * what;
    Damage damage;
    std::set<std::string> failed;
    const char * said = "";  // in the failed check's line
  };
  const auto server = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER;
  const Case cases[] = {
    {"permissions.p7s edited after signing",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        // The replacement is as long as the original, so only the signed content differs. With the
        // signature broken, the four permissions and grant checks after it are expected to fail
        // too.
        replace_in(enclave + "/permissions.p7s", "rr/slave_controlReply", "rr/slave_controlReplz");
      },
      {"permissions signature", "permissions document", "grant subject", "grant validity",
        "grant topics"}},
    {"governance.p7s edited after signing",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        // The governance failures stay among the governance checks; the permissions have their own
        // signature and still pass.
        replace_in(enclave + "/governance.p7s", "<rtps_protection_kind>SIGN",
          "<rtps_protection_kind>NONE");
      },
      {"governance signature", "governance document", "governance domain"}},
    {"permissions signed by another CA",
      [](const std::string &, const std::string & enclave, CheckTest & test) {
        // The other keystore's enclave has the same name and role, so what sets its file apart is
        // the CA that signed it.
        const std::string other = test.other_server_enclave();
        ASSERT_FALSE(other.empty());
        fs::copy_file(other + "/permissions.p7s", enclave + "/permissions.p7s",
          fs::copy_options::overwrite_existing);
      },
      {"permissions signature", "permissions document", "grant subject", "grant validity",
        "grant topics"}},
    {"certificate and key from another keystore's CA",
      [](const std::string &, const std::string & enclave, CheckTest & test) {
        // Both files are copied so that key and certificate still match each other, and the
        // subject is the same name; the issuing CA is what fails.
        const std::string other = test.other_server_enclave();
        ASSERT_FALSE(other.empty());
        for (const char * file : {"cert.pem", "key.pem"}) {
          fs::copy_file(other + "/" + file, enclave + "/" + file,
            fs::copy_options::overwrite_existing);
        }
      },
      {"certificate"}},
    {"key of another enclave",
      [server](const std::string & keystore, const std::string & enclave, CheckTest & test) {
        // Only the key is swapped, so it no longer belongs to the certificate beside it.
        ASSERT_EQ(test.make_enclave(keystore, "/elsewhere", server),
          BRENQUIL_INTERFACES_DDS_RET_OK);
        fs::copy_file(keystore + "/enclaves/elsewhere/key.pem", enclave + "/key.pem",
          fs::copy_options::overwrite_existing);
      },
      {"certificate"}},
    {"certificate and key of another enclave of the keystore",
      [server](const std::string & keystore, const std::string & enclave, CheckTest & test) {
        // The pair is valid under this keystore's CA, so "certificate" passes. Its subject is
        // /elsewhere, though, for which these permissions hold no grant, so the three grant checks
        // fail.
        ASSERT_EQ(test.make_enclave(keystore, "/elsewhere", server),
          BRENQUIL_INTERFACES_DDS_RET_OK);
        for (const char * file : {"cert.pem", "key.pem"}) {
          fs::copy_file(keystore + "/enclaves/elsewhere/" + file, enclave + "/" + file,
            fs::copy_options::overwrite_existing);
        }
      },
      {"grant subject", "grant validity", "grant topics"}},
    {"key.pem missing",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        fs::remove(enclave + "/key.pem");
      },
      {"files", "certificate", "key mode"}},
    {"governance link dangling",
      [](const std::string & keystore, const std::string &, CheckTest &) {
        // Removes the shared file that the enclave's own governance.p7s links to; the link itself
        // stays.
        fs::remove(keystore + "/enclaves/governance.p7s");
      },
      {"files", "governance signature", "governance document", "governance domain"}},
    // The middlewares read the signed copies only: an edit of the text beside them does nothing
    // until it is signed again, and the operator is told so.
    {"permissions.xml edited, not signed again",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        // The grant checks still pass because they go by the signed copy, which is unchanged.
        replace_in(enclave + "/permissions.xml", "rr/slave_controlReply", "rr/*");
      },
      {"permissions document"}},
    {"governance.xml edited, not signed again",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        // Two levels up from enclaves/slave_control/server is the enclaves directory. The signed
        // governance still says domain 0, so "governance domain" passes.
        replace_in(enclave + "/../../governance.xml", "<id>0</id>", "<id>5</id>");
      },
      {"governance document"}},
    {"key.pem readable by the group",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        // Adding keeps the owner's bits: a mode of 0600 becomes 0640.
        fs::permissions(enclave + "/key.pem", fs::perms::group_read, fs::perm_options::add);
      },
      {"key mode"}},
    {"key.pem readable by others",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        fs::permissions(enclave + "/key.pem", fs::perms::others_read, fs::perm_options::add);
      },
      {"key mode"}},
    // A FIFO where a file belongs would block the check (and a server's start) forever.
    {"cert.pem a FIFO",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        // Without a readable certificate there is no subject to find a grant for, so the grant
        // checks fail along with it.
        fifo_in_place_of(enclave + "/cert.pem");
      },
      {"files", "certificate", "grant subject", "grant validity", "grant topics"},
      "cert.pem is not a regular file"},
    {"key.pem a FIFO",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        fifo_in_place_of(enclave + "/key.pem");
      },
      {"files", "certificate"}, "key.pem is not a regular file"},
    {"permissions.p7s a FIFO",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        fifo_in_place_of(enclave + "/permissions.p7s");
      },
      {"files", "permissions signature", "permissions document", "grant subject", "grant validity",
        "grant topics"},
      "permissions.p7s is not a regular file"},
    // OpenSSL would ask for the passphrase on the terminal, from inside the library.
    {"key.pem encrypted with a passphrase",
      [](const std::string &, const std::string & enclave, CheckTest &) {
        const std::string key = enclave + "/key.pem";
        // The key is written to a new file and then moved, so openssl does not overwrite its own
        // input. The chmod keeps "key mode" passing, and the parentheses make the stderr
        // redirection that run() appends cover the whole chain.
        ASSERT_EQ(run("(openssl ec -aes256 -passout pass:secret -in " + shell_quoted(key) +
                    " -out " + shell_quoted(key + ".new") + " && mv " + shell_quoted(key + ".new") +
                    " " + shell_quoted(key) + " && chmod 600 " + shell_quoted(key) + ")")
                    .status,
          0);
      },
      {"certificate"}, "key.pem is encrypted"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.what);
    const std::string keystore = make_keystore();
    ASSERT_EQ(make_enclave(keystore, "/slave_control/server", server),
      BRENQUIL_INTERFACES_DDS_RET_OK);
    const std::string enclave = keystore + "/enclaves/slave_control/server";
    c.damage(keystore, enclave, *this);
    CheckRecord record;
    EXPECT_EQ(check(keystore, "/slave_control/server", record, server),
      BRENQUIL_INTERFACES_DDS_RET_SECURITY);
    // Equality of sets: a check that fails beyond the expected ones is as much an error as one
    // that wrongly passes.
    EXPECT_EQ(record.failed, c.failed) << record.details;
    // A failure does not end the run; all eleven checks are still reported, in order.
    EXPECT_EQ(record.order, every_check);
    EXPECT_NE(record.details.find(c.said), std::string::npos) << record.details;
    // The set is sorted by name, so the first failure has to be looked up in report order. For a
    // missing key.pem the set begins with "certificate", but the first failed check is "files",
    // and the error string must contain "files: ".
    const std::string first = *std::find_if(every_check.begin(), every_check.end(),
      [&](const std::string & name) { return c.failed.count(name) > 0; });
    EXPECT_NE(std::string(brenquil_interfaces__dds__get_error_string()).find(first + ": "),
      std::string::npos)
      << brenquil_interfaces__dds__get_error_string();
    // make_keystore uses a fixed name in the directory, so the next case needs a new directory.
    // The one made after the last case is removed by the fixture's own TearDown.
    TearDown();
    SetUp();
  }
}

// Only the grant's dates are wrong, so "grant validity" must fail alone.
TEST_F(CheckTest, AGrantOutsideItsValidityFails)
{
  const std::string keystore = make_keystore();
  const int64_t now = std::time(nullptr);
  struct Case
  {
    const char * enclave;
    int64_t not_before, not_after;
    const char * says;
  };
  // The windows lie a full day (86400 seconds) from now, so the time the test takes cannot move a
  // case across its limit.
  const Case cases[] = {
    {"/expired", now - 2 * 86400, now - 86400, "expired"},
    {"/not_yet", now + 86400, now + 2 * 86400, "not valid before"},
  };
  for (const Case & c : cases) {
    ASSERT_EQ(make_enclave(keystore, c.enclave, BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER,
                c.not_before, c.not_after),
      BRENQUIL_INTERFACES_DDS_RET_OK);
    CheckRecord record;
    EXPECT_EQ(check(keystore, c.enclave, record), BRENQUIL_INTERFACES_DDS_RET_SECURITY);
    EXPECT_EQ(record.failed, std::set<std::string>{"grant validity"}) << record.details;
    EXPECT_NE(record.details.find(c.says), std::string::npos) << record.details;
  }
}

// One client enclave is asked about different roles, domains and services; nothing on disk changes
// between the cases.
TEST_F(CheckTest, TheGrantMustCoverTheRolesTopicsInTheDomain)
{
  const std::string keystore = make_keystore();
  ASSERT_EQ(make_enclave(keystore, "/client", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  struct Case
  {
    brenquil_interfaces__dds__security_role_t role;
    int32_t domain;
    // Left empty, the question is about /slave_control, as the topic in the server case's message
    // shows; "/other" turns into rq/otherRequest.
    std::vector<const char *> services;
    bool passes;
    const char * says;
  };
  // With no role named, covering the client's topics is enough, while asking for all roles fails
  // because the server's are not granted.
  const Case cases[] = {
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, 0, {}, true, "covers"},
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED, 0, {}, true, "client's topics"},
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, 0, {}, false,
      "does not allow subscribe to rq/slave_controlRequest in domain 0"},
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL, 0, {}, false, "does not allow"},
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, 3, {}, false,
      "the governance is for domain 0, not domain 3"},
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, 0, {"/other"}, false, "rq/otherRequest"},
  };
  for (const Case & c : cases) {
    CheckRecord record;
    EXPECT_EQ(check(keystore, "/client", record, c.role, c.domain, c.services),
      c.passes ? BRENQUIL_INTERFACES_DDS_RET_OK : BRENQUIL_INTERFACES_DDS_RET_SECURITY)
      << record.details;
    // The wrong domain fails twice, as neither the governance nor the grant covers domain 3. The
    // other refusals are in domain 0 and concern topics alone.
    const std::set<std::string> failed = c.passes ? std::set<std::string>{} :
      c.domain != 0 ? std::set<std::string>{"governance domain", "grant topics"} :
                      std::set<std::string>{"grant topics"};
    EXPECT_EQ(record.failed, failed) << record.details;
    EXPECT_NE(record.details.find(c.says), std::string::npos) << record.details;
  }
}

TEST_F(CheckTest, AMissingEnclaveOrBadArgumentsAreRefused)
{
  const std::string keystore = make_keystore();
  // One record serves both lookups that find nothing: it must still be empty after each, which
  // shows that no check was reported.
  CheckRecord record;
  // One sentence for what is not there at all, not a failed check per file.
  EXPECT_EQ(check(keystore, "/nobody", record), BRENQUIL_INTERFACES_DDS_RET_SECURITY);
  EXPECT_TRUE(record.order.empty()) << record.details;
  EXPECT_NE(std::string(brenquil_interfaces__dds__get_error_string())
              .find("enclave /nobody is not in the keystore"),
    std::string::npos)
    << brenquil_interfaces__dds__get_error_string();
  EXPECT_EQ(check(directory + "/none", "/a", record), BRENQUIL_INTERFACES_DDS_RET_SECURITY);
  EXPECT_TRUE(record.order.empty()) << record.details;
  EXPECT_EQ(std::string(brenquil_interfaces__dds__get_error_string()),
    "no keystore at " + directory + "/none (it has no enclaves directory)");
  // A path with ".." is refused as a bad argument, unlike a well-formed name that does not exist,
  // which is a security error.
  EXPECT_EQ(check(keystore, "/a/../b", record), BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(
    brenquil_interfaces__dds__security_check_enclave(nullptr, "/a", nullptr, nullptr, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
}

// Stores each name as its own string, so the list does not depend on the library's pointer after
// the callback returns.
void collect(const char * enclave, void * context)
{
  static_cast<std::vector<std::string> *>(context)->push_back(enclave);
}

TEST_F(CheckTest, ListNamesEveryEnclaveInByteOrder)
{
  const std::string keystore = make_keystore();
  std::vector<std::string> names;
  // A new keystore lists nothing and still succeeds. As names stays empty, it can be reused for
  // the second listing.
  ASSERT_EQ(brenquil_interfaces__dds__security_list_enclaves(keystore.c_str(), collect, &names),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  EXPECT_TRUE(names.empty());
  // Created out of order, with /a after its child /a/x, so the sorted result cannot come from the
  // order of creation.
  for (const char * enclave : {"/b", "/a/x", "/a", "/", "/a/B"}) {
    ASSERT_EQ(make_enclave(keystore, enclave, BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << enclave;
  }
  // Neither a directory that is no enclave nor a hidden one is listed.
  fs::create_directories(keystore + "/enclaves/empty/c");
  fs::create_directories(keystore + "/enclaves/.staging");
  // The hidden directory gets a cert.pem, so its leading dot, not a lack of files, is what must
  // keep it out.
  write_text(keystore + "/enclaves/.staging/cert.pem", "");
  ASSERT_EQ(brenquil_interfaces__dds__security_list_enclaves(keystore.c_str(), collect, &names),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  // Byte order puts "/a" before the longer names it begins, and "/a/B" before "/a/x" because
  // capitals sort before small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"/", "/a", "/a/B", "/a/x", "/b"}));
  // Listing a keystore that does not exist is an invalid argument, whereas checking an enclave in
  // one gives the security error.
  EXPECT_EQ(brenquil_interfaces__dds__security_list_enclaves((directory + "/none").c_str(), collect,
              &names),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace brenquil::dds::test
