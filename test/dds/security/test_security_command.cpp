// brenquil_interfaces_dds security, run in-process: what it prints and the codes it exits with.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "security_command.hpp"
#include "security_fixture.hpp"

namespace brenquil::dds::test
{
namespace
{

namespace fs = std::filesystem;

// Runs the security commands in-process and checks their exit codes and text. Most tests go
// through security(), which hands the arguments to dds_tool::run_security_command with string
// streams in place of the terminal and returns code, output and error text as one Outcome; the
// test of unwritable output calls the command directly, since it needs a stream that fails.
// Keystores are made on disk under the fixture's directory by the commands themselves, so
// create-keystore has to succeed before create-enclave can, and both before an enclave can be
// checked.
struct Outcome
{
  // Stays -1, which no test expects, until the command has returned.
  int code = -1;
  std::string out;
  std::string err;
};

Outcome security(std::vector<std::string> args)
{
  // The views point into the strings of args, which is taken by value and so outlives the call.
  std::vector<std::string_view> views(args.begin(), args.end());
  std::ostringstream out;
  std::ostringstream err;
  Outcome run;
  run.code = dds_tool::run_security_command(views, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

using SecurityCommandTest = TemporaryDirectoryTest;

TEST_F(SecurityCommandTest, CreatesAKeystoreAndEnclavesThatCheckAndList)
{
  const std::string keystore = directory + "/keystore";
  Outcome run = security({"create-keystore", keystore, "--domain", "12"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The 12 given on the command line has to reach the governance document as its domain id.
  EXPECT_NE(read_text(keystore + "/enclaves/governance.xml").find("<id>12</id>"),
    std::string::npos);

  run = security({"create-enclave", keystore, "/motors/server", "--role", "server", "--service",
    "/motors", "--domain", "12"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Role all succeeds with 0 like the server role, but with a warning on the error stream.
  run = security({"create-enclave", keystore, "/bench", "--role", "all", "--domain", "12"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("warning: "), std::string::npos) << "all is unrestricted and says so";
  EXPECT_NE(run.err.find("every topic"), std::string::npos) << run.err;

  run = security({"check", keystore, "/motors/server", "--role", "server", "--service", "/motors",
    "--domain", "12"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  // Counts newlines: the report of a passing check is eleven lines long, so a check added to or
  // dropped from it changes this number.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 11) << run.out;
  // The subject as the grant writes it, and the domain the grant is for.
  EXPECT_NE(run.out.find("a grant is for \"CN=/motors/server\", in domain 12"), std::string::npos)
    << run.out;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;

  run = security({"list", keystore});
  EXPECT_EQ(run.code, 0) << run.err;
  // The whole output is compared: one name a line and nothing else, with /bench first although it
  // was made second.
  EXPECT_EQ(run.out, "/bench\n/motors/server\n");
}

TEST_F(SecurityCommandTest, ACheckThatFailsSaysWhichAndExitsWithTheSecurityCode)
{
  const std::string keystore = directory + "/keystore";
  ASSERT_EQ(security({"create-keystore", keystore}).code, 0);
  ASSERT_EQ(security({"create-enclave", keystore, "/client", "--role", "client"}).code, 0);
  // The enclave was granted the client role, so checking it as a server fails on the topics of its
  // grant. Both the report and the error line have to name that check.
  const Outcome run = security({"check", keystore, "/client", "--role", "server"});
  EXPECT_EQ(run.code, 6);
  EXPECT_NE(run.out.find("FAILED  grant topics: "), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("grant topics"), std::string::npos) << run.err;
}

TEST_F(SecurityCommandTest, RefusalsExitWithTheirCodesAndOneLine)
{
  const std::string keystore = directory + "/keystore";
  ASSERT_EQ(security({"create-keystore", keystore}).code, 0);
  // The keystore still exists but can sign no new enclave. The well-formed create-enclave for /a
  // runs into this and exits with 6; the malformed ones exit with 2, so their arguments are
  // refused before the key is missed.
  fs::remove(keystore + "/private/ca.key.pem");
  struct Case
  {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  // Refused arguments give 2, missing security material 6. An absent keystore gives either: list
  // answers 2, check and create-enclave 6. For --domain, 231 is refused although it is a number,
  // 7x for what follows the digit.
  const Case cases[] = {
    {{}, 2, "missing command"},
    {{"frobnicate"}, 2, "unknown security command"},
    {{"create-keystore"}, 2, "takes DIR"},
    {{"create-keystore", keystore}, 2, "exists"},
    {{"create-keystore", directory + "/k2", "--domain", "231"}, 2, "--domain"},
    {{"create-keystore", directory + "/k2", "--domain", "7x"}, 2, "--domain"},
    {{"create-enclave", keystore, "/a"}, 2, "needs --role"},
    {{"create-enclave", keystore, "/a", "--role", "admin"}, 2, "unknown role"},
    {{"create-enclave", keystore, "/a", "--role"}, 2, "needs a value"},
    {{"create-enclave", keystore, "/a", "--role", "server", "--verbose"}, 2, "unknown option"},
    {{"create-enclave", keystore, "a/../b", "--role", "server"}, 2, "enclave name"},
    {{"create-enclave", keystore, "/a", "--role", "server"}, 6, "missing CA key"},
    {{"check", keystore}, 2, "takes DIR NAME"},
    {{"list", directory + "/none"}, 2, "no keystore"},
    // One sentence for a keystore that is not there, not a line of OpenSSL's per file.
    {{"check", directory + "/none", "/a"}, 6, "no keystore at " + directory + "/none"},
    {{"create-enclave", directory + "/none", "/a", "--role", "server"}, 6,
      "no keystore at " + directory + "/none (there is no such directory)"},
    {{"create-permission", keystore, "/a"}, 2, "needs --role"},
    {{"list", keystore, "--ros-node"}, 2, "takes no --ros-node"},
  };
  for (const Case & c : cases) {
    const Outcome run = security(c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // rfind from position 0 can match only at the start, so this asks for a prefix; with the
    // newline count below, a refusal is one prefixed line.
    EXPECT_EQ(run.err.rfind("brenquil_interfaces_dds: security: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // No refused create-enclave may leave a directory behind, including the one that failed on the
  // missing key.
  EXPECT_FALSE(fs::exists(keystore + "/enclaves/a"));
}

// A stream that takes nothing, as standard output on a full disk or a closed pipe.
class FullBuffer : public std::streambuf
{
protected:
  // No put area is set, so single characters arrive here and longer runs in xsputn. End-of-file
  // from one and a count of 0 from the other make the ostream set badbit, by which the command can
  // notice the loss.
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char *, std::streamsize) override { return 0; }
};

TEST_F(SecurityCommandTest, OutputThatCannotBeWrittenIsAFailure)
{
  const std::string keystore = directory + "/keystore";
  ASSERT_EQ(security({"create-keystore", keystore}).code, 0);
  ASSERT_EQ(security({"create-enclave", keystore, "/a", "--role", "server"}).code, 0);
  // The new keystore goes to /second because creating one over the existing keystore would exit
  // with 2 and hide the code for lost output.
  for (const std::vector<std::string> & args :
    std::vector<std::vector<std::string>>{{"create-keystore", directory + "/second"},
      {"list", keystore}, {"check", keystore, "/a"}, {"--help"}})
  {
    SCOPED_TRACE(args.front());
    std::vector<std::string_view> views(args.begin(), args.end());
    FullBuffer full;
    std::ostream out(&full);
    std::ostringstream err;
    EXPECT_EQ(dds_tool::run_security_command(views, out, err), 1);
    EXPECT_EQ(err.str(), "brenquil_interfaces_dds: security: the output could not be written\n");
  }
}

TEST_F(SecurityCommandTest, WhatCameFromOutsideIsEscapedInItsLine)
{
  // The name carries an escape byte that a terminal would act on if it were echoed raw. The error
  // line has to show it as the four characters \x1b.
  const Outcome run = security({"create-enclave", directory, "/a\x1b[2J", "--role", "server"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\\x1b"), std::string::npos) << run.err;
}

TEST_F(SecurityCommandTest, HelpListsEveryCommand)
{
  const Outcome run = security({"--help"});
  EXPECT_EQ(run.code, 0);
  // --ros-node is an option, not a command, but the help has to mention it too.
  for (const char * command :
    {"create-keystore", "create-enclave", "create-permission", "check", "list", "--ros-node"})
  {
    EXPECT_NE(run.out.find(command), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace brenquil::dds::test
