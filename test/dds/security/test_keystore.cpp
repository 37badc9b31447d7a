// Keystores and enclaves as the library writes them, checked with the openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "security_fixture.hpp"

namespace brenquil::dds::test
{
namespace
{

namespace fs = std::filesystem;

// Every entry below `root`, relative to it, for before/after comparisons.
std::vector<std::string> tree(const std::string & root)
{
  // The recursive iterator lists symbolic links as entries but does not descend into linked
  // directories by default, so a link counts once and its target's contents do not appear.
  std::vector<std::string> entries;
  for (const auto & entry : fs::recursive_directory_iterator(root)) {
    entries.push_back(entry.path().lexically_relative(root).string());
  }
  // Directory iteration has no defined order; sorting makes two listings comparable.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Returns the message as a std::string, so that tests can search it with find. Read it straight
// after the call under test, before another library call can change it.
std::string error_string()
{
  return brenquil_interfaces__dds__get_error_string();
}

using KeystoreTest = TemporaryDirectoryTest;

TEST_F(KeystoreTest, LayoutIsRos2sWithRelativeLinksToOneCa)
{
  const std::string keystore = make_keystore();
  // The whole tree is compared, so an unexpected extra file fails the test just as a missing one
  // does.
  EXPECT_EQ(tree(keystore),
    (std::vector<std::string>{"enclaves", "enclaves/governance.p7s", "enclaves/governance.xml",
      "private", "private/ca.key.pem", "private/identity_ca.key.pem",
      "private/permissions_ca.key.pem", "public", "public/ca.cert.pem",
      "public/identity_ca.cert.pem", "public/permissions_ca.cert.pem"}));
  for (const char * link : {"public/identity_ca.cert.pem", "public/permissions_ca.cert.pem"}) {
    // The target is a bare file name, resolved next to the link itself. Both the identity and the
    // permissions name thus lead to the same CA, and the links still hold when the keystore is
    // moved.
    EXPECT_EQ(link_target(keystore + "/" + link), "ca.cert.pem") << link;
  }
  for (const char * link : {"private/identity_ca.key.pem", "private/permissions_ca.key.pem"}) {
    EXPECT_EQ(link_target(keystore + "/" + link), "ca.key.pem") << link;
  }
  // The private directory and key are closed to group and others. The certificate's 0644 also
  // depends on the umask: with 027, for example, it would come out as 0640.
  EXPECT_EQ(mode_of(keystore + "/private"), 0700u);
  EXPECT_EQ(mode_of(keystore + "/private/ca.key.pem"), 0600u);
  EXPECT_EQ(mode_of(keystore + "/public/ca.cert.pem"), 0644u);
}

TEST_F(KeystoreTest, KeysStayPrivateWhateverTheUmask)
{
  // A umask of 0 removes no permission bits, so the modes seen below are those the library asks
  // for itself. The mask belongs to the whole process and is put back before the assertions that
  // follow.
  const mode_t saved = ::umask(0);
  const std::string keystore = make_keystore();
  const auto enclave_made =
    make_enclave(keystore, "/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER);
  ::umask(saved);
  // The result is only asserted once the umask is restored, because a failing ASSERT leaves the
  // test immediately.
  ASSERT_EQ(enclave_made, BRENQUIL_INTERFACES_DDS_RET_OK) << error_string();
  EXPECT_EQ(mode_of(keystore + "/private"), 0700u);
  EXPECT_EQ(mode_of(keystore + "/private/ca.key.pem"), 0600u);
  EXPECT_EQ(mode_of(keystore + "/enclaves/server/key.pem"), 0600u);
}

TEST_F(KeystoreTest, CaIsSelfSignedPrime256v1WithCriticalPathLengthOneForTenYears)
{
  const std::string keystore = make_keystore();
  const std::string ca = shell_quoted(keystore + "/public/ca.cert.pem");
  const CommandResult text = run("openssl x509 -noout -text -in " + ca);
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("ASN1 OID: prime256v1"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  // The pattern spans the line break and the indentation openssl prints, which ties the critical
  // flag to the CA and path length values of the same extension.
  EXPECT_NE(
    text.output.find("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:1"),
    std::string::npos)
    << text.output;
  // Verifying the certificate with itself as the only CA file shows that it is self-signed.
  EXPECT_EQ(run("openssl verify -CAfile " + ca + " " + ca).status, 0);
  // Ten years: valid in nine, no longer in eleven.
  EXPECT_EQ(run("openssl x509 -noout -checkend 283824000 -in " + ca).status, 0);
  // The checkend option exits non-zero when the certificate expires within the given number of
  // seconds. The first value is 9 * 365 days, or 283824000 seconds; this one is 4018 days, or 11 *
  // 365 plus three leap days, so a ten-year certificate lies between the two.
  EXPECT_NE(run("openssl x509 -noout -checkend 347155200 -in " + ca).status, 0);
}

TEST_F(KeystoreTest, GovernanceIsRos2sDefaultSignedByThePermissionsCa)
{
  const std::string keystore = make_keystore();
  const std::string governance = read_text(keystore + "/enclaves/governance.xml");
  // Each fragment is searched for on its own, so their order in the document is free. The domain
  // fragment does include line breaks and indentation and has to match those exactly.
  for (const char * expected :
    {"<domains>\n        <id>0</id>\n      </domains>",
      "<allow_unauthenticated_participants>false</allow_unauthenticated_participants>",
      "<enable_join_access_control>true</enable_join_access_control>",
      "<discovery_protection_kind>ENCRYPT</discovery_protection_kind>",
      "<liveliness_protection_kind>ENCRYPT</liveliness_protection_kind>",
      "<rtps_protection_kind>SIGN</rtps_protection_kind>", "<topic_expression>*</topic_expression>",
      "<enable_discovery_protection>true</enable_discovery_protection>",
      "<enable_liveliness_protection>true</enable_liveliness_protection>",
      "<enable_read_access_control>true</enable_read_access_control>",
      "<enable_write_access_control>true</enable_write_access_control>",
      "<metadata_protection_kind>ENCRYPT</metadata_protection_kind>",
      "<data_protection_kind>ENCRYPT</data_protection_kind>"})
  {
    EXPECT_NE(governance.find(expected), std::string::npos) << expected;
  }
  // With -text, openssl strips the text header from the signed message and prints the content,
  // which can then be compared with the XML file.
  const CommandResult verified =
    run("openssl smime -verify -text -in " + shell_quoted(keystore + "/enclaves/governance.p7s") +
        " -CAfile " + shell_quoted(keystore + "/public/permissions_ca.cert.pem"),
      false);
  ASSERT_EQ(verified.status, 0) << verified.output;
  // S/MIME text uses CRLF line ends, so the carriage returns are removed before comparing.
  // Equality shows that the signed document and the readable one beside it say the same.
  EXPECT_EQ(without_cr(verified.output), governance);
  const std::string smime = read_text(keystore + "/enclaves/governance.p7s");
  // The digest is read from the MIME header of the signed file, where micalg names it.
  EXPECT_NE(smime.find("micalg=\"sha-256\""), std::string::npos) << smime;
}

TEST_F(KeystoreTest, GovernanceDomainComesFromTheArgumentOrRosDomainId)
{
  struct Case
  {
    // Null means that ROS_DOMAIN_ID is unset for this case, which is different from setting it to
    // an empty string.
    const char * environment;
    int32_t argument;
    const char * expected;
  };
  // The rows cover the order of precedence: with neither source the domain is 0, the variable
  // alone gives 17, and an explicit 42 wins over the variable's 17.
  const Case cases[] = {
    {nullptr, BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT, "<id>0</id>"},
    {"17", BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT, "<id>17</id>"},
    {"17", 42, "<id>42</id>"},
    {nullptr, 230, "<id>230</id>"},  // the highest DDS-Security's documents can name
  };
  int index = 0;
  for (const Case & c : cases) {
    // The variable is set or cleared in every round, since a value from the previous row would
    // otherwise remain in the environment.
    if (c.environment) {
      ::setenv("ROS_DOMAIN_ID", c.environment, 1);
    } else {
      ::unsetenv("ROS_DOMAIN_ID");
    }
    // Every row needs a directory of its own, because creating a keystore over an existing one is
    // refused.
    const std::string keystore = directory + "/keystore" + std::to_string(index++);
    ASSERT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), c.argument),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << error_string();
    EXPECT_NE(read_text(keystore + "/enclaves/governance.xml").find(c.expected), std::string::npos)
      << c.expected;
  }
  // 231 and 232 are domains a participant may join, but no secured one: Cyclone DDS does not
  // parse a governance naming them.
  ::setenv("ROS_DOMAIN_ID", "231", 1);
  EXPECT_EQ(brenquil_interfaces__dds__security_create_keystore((directory + "/bad").c_str(),
              BRENQUIL_INTERFACES_DDS_DOMAIN_FROM_ENVIRONMENT),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  // The bad value came from the environment, so the message has to name the variable for the user
  // to find it.
  EXPECT_NE(error_string().find("ROS_DOMAIN_ID"), std::string::npos) << error_string();
  ::unsetenv("ROS_DOMAIN_ID");
  EXPECT_EQ(brenquil_interfaces__dds__security_create_keystore((directory + "/bad").c_str(), 232),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  // The same path is used for both refused calls. If the first had left a keystore there, this
  // message would speak of an existing one instead of the range, and the check would fail.
  EXPECT_NE(error_string().find("0 to 230"), std::string::npos) << error_string();
}

TEST_F(KeystoreTest, RefusesAnExistingKeystoreAndLeavesItAlone)
{
  const std::string keystore = make_keystore();
  // The certificate is kept as text for comparison: a keystore made anew would have another key
  // and thus another certificate.
  const std::string ca = read_text(keystore + "/public/ca.cert.pem");
  EXPECT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), 0),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_NE(error_string().find("exists"), std::string::npos) << error_string();
  EXPECT_EQ(read_text(keystore + "/public/ca.cert.pem"), ca);
  // Nothing staged beside it either.
  std::vector<std::string> beside;
  for (const auto & entry : fs::directory_iterator(directory)) {
    beside.push_back(entry.path().filename().string());
  }
  // The listing has exactly one name, so a temporary directory left beside the keystore by the
  // refused call would be noticed.
  EXPECT_EQ(beside, (std::vector<std::string>{"keystore"}));
}

TEST_F(KeystoreTest, AnEmptyDirectoryBecomesAKeystore)
{
  const std::string keystore = directory + "/empty";
  // An existing directory is accepted as long as it is empty; the refusal in the previous test
  // concerns one that already holds a keystore.
  ASSERT_TRUE(fs::create_directory(keystore));
  ASSERT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), 0),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
  EXPECT_TRUE(fs::exists(keystore + "/enclaves/governance.p7s"));
}

TEST_F(KeystoreTest, NullAndEmptyArgumentsAreRefused)
{
  EXPECT_EQ(brenquil_interfaces__dds__security_create_keystore(nullptr, 0),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(brenquil_interfaces__dds__security_create_keystore("", 0),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  const std::string keystore = make_keystore();
  // The keystore is a real one here, so a missing keystore cannot be the reason for the refusal.
  // The call below swaps the two: a usable name with a null keystore path.
  EXPECT_EQ(brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), nullptr, nullptr),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_EQ(brenquil_interfaces__dds__security_create_enclave(nullptr, "/a", nullptr),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
}

using EnclaveTest = TemporaryDirectoryTest;

TEST_F(EnclaveTest, EnclaveHasItsOwnKeyACertificateFromTheCaAndLinksIntoTheKeystore)
{
  const std::string keystore = make_keystore();
  ASSERT_EQ(
    make_enclave(keystore, "/slave_control/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
  const std::string enclave = keystore + "/enclaves/slave_control/server";
  // Seven entries are expected: the key, the certificate, the permissions in plain and signed
  // form, and three links to files shared by the whole keystore.
  EXPECT_EQ(tree(enclave),
    (std::vector<std::string>{"cert.pem", "governance.p7s", "identity_ca.cert.pem", "key.pem",
      "permissions.p7s", "permissions.xml", "permissions_ca.cert.pem"}));
  // The number of steps up depends on the depth of the enclave. From enclaves/slave_control/server
  // three steps reach the keystore, where public lies, while governance.p7s sits in enclaves and
  // needs only two. A nested name is used so that a fixed depth would be caught.
  EXPECT_EQ(link_target(enclave + "/identity_ca.cert.pem"), "../../../public/identity_ca.cert.pem");
  EXPECT_EQ(link_target(enclave + "/permissions_ca.cert.pem"),
    "../../../public/permissions_ca.cert.pem");
  EXPECT_EQ(link_target(enclave + "/governance.p7s"), "../../governance.p7s");
  // Reading through the link proves that it resolves, which the comparison of its target text
  // alone does not.
  EXPECT_EQ(read_text(enclave + "/governance.p7s"),
    read_text(keystore + "/enclaves/governance.p7s"));
  EXPECT_EQ(mode_of(enclave + "/key.pem"), 0600u);
  // An unencrypted PKCS#8 key: openssl pkcs8 -nocrypt reads nothing else (not SEC1's EC form).
  const CommandResult pkcs8 =
    run("openssl pkcs8 -nocrypt -out /dev/null -in " + shell_quoted(enclave + "/key.pem"));
  EXPECT_EQ(pkcs8.status, 0) << pkcs8.output;

  const std::string cert = shell_quoted(enclave + "/cert.pem");
  const CommandResult verified =
    run("openssl verify -CAfile " + shell_quoted(enclave + "/identity_ca.cert.pem") + " " + cert);
  EXPECT_EQ(verified.status, 0) << verified.output;
  const CommandResult subject = run("openssl x509 -noout -subject -nameopt RFC2253 -in " + cert);
  // The full output is compared, so the subject has the enclave's name as its common name, slashes
  // included, and no further attribute.
  EXPECT_EQ(subject.output, "subject=CN=/slave_control/server\n");
  const CommandResult text = run("openssl x509 -noout -text -in " + cert);
  EXPECT_NE(text.output.find("ASN1 OID: prime256v1"), std::string::npos) << text.output;
  // The key is the certificate's.
  EXPECT_EQ(run("openssl pkey -pubout -in " + shell_quoted(enclave + "/key.pem")).output,
    run("openssl x509 -noout -pubkey -in " + cert).output);
}

// The publish or subscribe topics a permissions document names, in order.
std::vector<std::string> topics_of(const std::string & xml, const std::string & action)
{
  std::vector<std::string> topics;
  const std::string open = "<" + action + ">";
  const std::string close = "</" + action + ">";
  // Blocks are found one after another, each search starting one character past the last opening
  // tag. If a closing tag were absent, the block would run to the end of the document.
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    const size_t end = xml.find(close, at);
    const std::string block = xml.substr(at, end - at);
    for (size_t t = block.find("<topic>"); t != std::string::npos; t = block.find("<topic>", t + 1))
    {
      // The topic tag is 7 characters long, so the text starts at t + 7. For "<topic>ab</topic>"
      // with t at 0 the closing tag is at 9, and the length is 9 - 0 - 7 = 2.
      topics.push_back(block.substr(t + 7, block.find("</topic>", t) - t - 7));
    }
  }
  return topics;
}

TEST_F(EnclaveTest, PermissionsGrantTheRolesTopicsOnlyAndAreSigned)
{
  struct Case
  {
    brenquil_interfaces__dds__security_role_t role;
    // An empty list stands for the default service, whose topics are those of slave_control in the
    // first two rows.
    std::vector<const char *> services;
    std::vector<std::string> publish;
    std::vector<std::string> subscribe;
  };
  // Server and client rows mirror each other: what one publishes, the other subscribes to. A
  // service named without a leading slash gets the same form of topic, so "c" becomes rq/cRequest
  // and rr/cReply. The role for everything yields two wildcard topics in each direction.
  const Case cases[] = {
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, {}, {"rr/slave_controlReply"},
      {"rq/slave_controlRequest"}},
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT, {}, {"rq/slave_controlRequest"},
      {"rr/slave_controlReply"}},
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER, {"/a/b", "c"}, {"rr/a/bReply", "rr/cReply"},
      {"rq/a/bRequest", "rq/cRequest"}},
    {BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL, {}, {"*", "*"}, {"*", "*"}},
  };
  const std::string keystore = directory + "/keystore";
  // The keystore is made for domain 5 because the enclaves below are, and an enclave outside the
  // domain of the governance is refused.
  ASSERT_EQ(brenquil_interfaces__dds__security_create_keystore(keystore.c_str(), 5),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
  int index = 0;
  for (const Case & c : cases) {
    const std::string name = "/enclave" + std::to_string(index++);
    const brenquil_interfaces__dds__enclave_options_t options =
      enclave_options(c.role, 5, c.services);
    ASSERT_EQ(
      brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), name.c_str(), &options),
      BRENQUIL_INTERFACES_DDS_RET_OK)
      << error_string();
    const std::string enclave = keystore + "/enclaves" + name;
    const std::string xml = read_text(enclave + "/permissions.xml");
    // Comparing whole vectors checks order and number too, so one topic too many in a grant fails
    // the test.
    EXPECT_EQ(topics_of(xml, "publish"), c.publish) << name;
    EXPECT_EQ(topics_of(xml, "subscribe"), c.subscribe) << name;
    EXPECT_NE(xml.find("<subject_name>CN=" + name + "</subject_name>"), std::string::npos) << xml;
    // A default of DENY means that whatever the grant does not list is refused, which gives the
    // exact topic lists above their force.
    EXPECT_NE(xml.find("<default>DENY</default>"), std::string::npos);
    EXPECT_NE(xml.find("<id>5</id>"), std::string::npos);
    const bool every_partition = xml.find("<partition>*</partition>") != std::string::npos;
    // The two booleans are compared rather than tested one way: the partition wildcard must be
    // present for the role that allows everything and absent for the others.
    EXPECT_EQ(every_partition, c.role == BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_ALL) << name;

    const CommandResult verified =
      run("openssl smime -verify -text -in " + shell_quoted(enclave + "/permissions.p7s") +
          " -CAfile " + shell_quoted(enclave + "/permissions_ca.cert.pem"),
        false);
    ASSERT_EQ(verified.status, 0) << verified.output;
    // The middleware reads the signed file and people read the XML, so both must carry the same
    // grant.
    EXPECT_EQ(without_cr(verified.output), xml) << name;
  }
}

TEST_F(EnclaveTest, GrantValidityIsTenYearsFromNowUnlessGiven)
{
  const std::string keystore = make_keystore();
  ASSERT_EQ(make_enclave(keystore, "/now", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
  // A grant made now starts 14 hours back, so that Fast DDS, which reads its times as local time,
  // takes it at once in every zone.
  const std::time_t now = std::time(nullptr);
  // Take a zone 12 hours behind UTC: a reader that treats the UTC stamp as local time places it 12
  // hours later, which is still 2 hours in the past.
  const std::time_t started = now - 14 * 3600;
  char year_now[8];
  char year_later[16];
  std::tm parts{};
  ::gmtime_r(&started, &parts);
  // The start year is taken from the shifted time, because shortly after New Year in UTC it is
  // still the previous year.
  std::strftime(year_now, sizeof(year_now), "%Y", &parts);
  ::gmtime_r(&now, &parts);
  // The field tm_year counts from 1900, so in 2025 it is 125, and 125 + 1900 + 10 gives 2035. The
  // end is counted from now, not from the start moved back.
  std::snprintf(year_later, sizeof(year_later), "%d", parts.tm_year + 1900 + 10);
  const std::string xml = read_text(keystore + "/enclaves/now/permissions.xml");
  // Only the year is compared, since the exact second at which the library read the clock is not
  // known here.
  EXPECT_NE(xml.find(std::string("<not_before>") + year_now), std::string::npos) << xml;
  EXPECT_NE(xml.find(std::string("<not_after>") + year_later), std::string::npos) << xml;

  // The two times are seconds since 1970 in UTC: 946684800 is the first second of 2000 and
  // 978307199 its last, one less than 366 days later. They must appear unshifted, as the 14 hours
  // are for default starts only.
  ASSERT_EQ(make_enclave(keystore, "/given", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER,
              946684800, 978307199),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
  const std::string given = read_text(keystore + "/enclaves/given/permissions.xml");
  EXPECT_NE(given.find("<not_before>2000-01-01T00:00:00Z</not_before>"), std::string::npos)
    << given;
  EXPECT_NE(given.find("<not_after>2000-12-31T23:59:59Z</not_after>"), std::string::npos) << given;
  // The same two times swapped give an end before the start, which is refused.
  EXPECT_EQ(make_enclave(keystore, "/backwards", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER,
              978307199, 946684800),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
}

TEST_F(EnclaveTest, BadNamesAreRefusedBeforeAnythingIsWritten)
{
  const std::string keystore = make_keystore();
  // The listing covers the directory above the keystore as well, so something left beside it would
  // also be seen.
  const std::vector<std::string> before = tree(directory);
  // Each name breaks one rule: empty, no leading slash, trailing slash, empty part, a parent step,
  // a space, a letter outside ASCII, a single dot as a part, and a hyphen.
  for (const char * name :
    {"", "relative", "/a/", "/a//b", "/a/../b", "/a b", "/\xC3\xA4", "/a/.", "/a-b"})
  {
    EXPECT_EQ(make_enclave(keystore, name, BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
      BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT)
      << "\"" << name << "\"";
    // The message is checked as well, so that a refusal for some other reason does not count.
    EXPECT_NE(error_string().find("enclave name"), std::string::npos) << error_string();
  }
  EXPECT_EQ(tree(directory), before);
}

TEST_F(EnclaveTest, BadRolesAndServicesAreRefused)
{
  const std::string keystore = make_keystore();
  brenquil_interfaces__dds__enclave_options_t options =
    brenquil_interfaces__dds__security_get_default_enclave_options();
  options.role = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_UNSPECIFIED;
  EXPECT_EQ(brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), "/a", &options),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  options.role = BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT;
  for (const char * service : {"", "/", "a//b", "a b", "a/"}) {
    // The options hold a pointer to the loop variable, which is valid only within this round; it
    // is set again for the next.
    options.services = &service;
    options.service_count = 1;
    EXPECT_EQ(brenquil_interfaces__dds__security_create_enclave(keystore.c_str(), "/a", &options),
      BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT)
      << "\"" << service << "\"";
  }
  // All calls above use the same enclave name, so this single look covers every one of them.
  EXPECT_FALSE(fs::exists(keystore + "/enclaves/a"));
}

TEST_F(EnclaveTest, RefusesAnExistingEnclave)
{
  const std::string keystore = make_keystore();
  ASSERT_EQ(make_enclave(keystore, "/a", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  const std::string cert = read_text(keystore + "/enclaves/a/cert.pem");
  // The second request asks for another role, so overwriting would change the enclave's grant; the
  // certificate is compared to show that the old enclave stays.
  EXPECT_EQ(make_enclave(keystore, "/a", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
  EXPECT_NE(error_string().find("exists"), std::string::npos) << error_string();
  EXPECT_EQ(read_text(keystore + "/enclaves/a/cert.pem"), cert);
  // A nested enclave below an existing one is a new enclave.
  EXPECT_EQ(make_enclave(keystore, "/a/b", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
}

TEST_F(EnclaveTest, MissingCaKeyIsAnErrorAndLeavesNoEnclave)
{
  const std::string keystore = make_keystore();
  ASSERT_TRUE(fs::remove(keystore + "/private/ca.key.pem"));
  // Removing the link takes away only the link itself, since its target is already gone. The
  // signing key is then missing under the name the library looks up and reports.
  ASSERT_TRUE(fs::remove(keystore + "/private/identity_ca.key.pem"));
  // This is taken after the keys are removed, so only changes made by the failing call would show.
  // The nested name also checks that the parent directory deep is not left behind.
  const std::vector<std::string> before = tree(keystore);
  EXPECT_EQ(make_enclave(keystore, "/deep/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_SECURITY);
  EXPECT_NE(error_string().find("missing CA key"), std::string::npos) << error_string();
  EXPECT_NE(error_string().find("identity_ca.key.pem"), std::string::npos) << error_string();
  EXPECT_EQ(tree(keystore), before);
}

TEST_F(EnclaveTest, ACaKeyOfAnotherCaIsRefused)
{
  const std::string keystore = make_keystore();
  const std::string other = directory + "/other";
  ASSERT_EQ(brenquil_interfaces__dds__security_create_keystore(other.c_str(), 0),
    BRENQUIL_INTERFACES_DDS_RET_OK);
  // Only the private key is replaced, so the CA certificate still carries the old public key and
  // the two no longer form a pair. Signing with them would give certificates that do not verify.
  fs::copy_file(other + "/private/ca.key.pem", keystore + "/private/ca.key.pem",
    fs::copy_options::overwrite_existing);
  EXPECT_EQ(make_enclave(keystore, "/a", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_SECURITY);
  EXPECT_NE(error_string().find("do not belong"), std::string::npos) << error_string();
  EXPECT_FALSE(fs::exists(keystore + "/enclaves/a"));
}

TEST_F(EnclaveTest, WithoutAKeystoreNothingIsWritten)
{
  const std::string nowhere = directory + "/nowhere";
  EXPECT_EQ(make_enclave(nowhere, "/a", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_SECURITY);
  // A missing keystore is not created on the way, neither with the enclave nor as an empty
  // directory.
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(EnclaveTest, TheRootEnclaveLivesInEnclavesItself)
{
  const std::string keystore = make_keystore();
  const std::string governance = read_text(keystore + "/enclaves/governance.p7s");
  ASSERT_EQ(make_enclave(keystore, "/", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << error_string();
  const std::string enclaves = keystore + "/enclaves";
  // For the root name the enclave's files join those already in enclaves. The governance is there
  // as the keystore's own file, so it must not be replaced by a link to itself.
  EXPECT_EQ(tree(enclaves),
    (std::vector<std::string>{"cert.pem", "governance.p7s", "governance.xml",
      "identity_ca.cert.pem", "key.pem", "permissions.p7s", "permissions.xml",
      "permissions_ca.cert.pem"}));
  // The directory enclaves is one level below the keystore, so a single step up is enough.
  EXPECT_EQ(link_target(enclaves + "/identity_ca.cert.pem"), "../public/identity_ca.cert.pem");
  EXPECT_EQ(read_text(enclaves + "/governance.p7s"), governance);
  // The directory exists even before the first root enclave is made, so its presence alone cannot
  // be the sign that the enclave exists; the first call succeeded and only this one is refused.
  EXPECT_EQ(make_enclave(keystore, "/", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_CLIENT),
    BRENQUIL_INTERFACES_DDS_RET_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace brenquil::dds::test
