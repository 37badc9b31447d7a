// Messages from YAML: every form through the parser and through the inspector's request and
// response commands, and the parser under failing allocations.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "inspector/cli.hpp"
#include "inspector/message.hpp"
#include "inspector/yaml_input.hpp"
#include "inspector_fixture.hpp"
#include "yaml_forms.hpp"

namespace brenquil::inspector::testing
{
namespace
{

using brenquil::testing::Message;
using brenquil::testing::YamlForm;

// Anything but request is taken as a response, so a third enumerator in Message would need its own
// branch here.
const MessageMembers & members_of(Message message)
{
  return inspector::testing::type_of(message == Message::request ? Kind::request : Kind::response);
}

class YamlForms : public InspectorTest, public ::testing::WithParamInterface<YamlForm>
{
};

TEST_P(YamlForms, ParserYieldsTheMessageOrTheReason)
{
  const YamlForm & form = GetParam();
  DynamicMessage message(members_of(form.message));
  ASSERT_TRUE(message.ok());
  const Status status = assign_from_yaml(message.type(), message.data(), form.yaml);
  if (form.accepted) {
    ASSERT_TRUE(status.ok()) << status.reason();
    EXPECT_EQ(to_yaml(message), form.expected);
  } else {
    ASSERT_FALSE(status.ok()) << "accepted, giving:\n" << to_yaml(message);
    // rfind with position 0 can match only at the start, so this is a prefix check: the reason may
    // say more after form.expected, while accepted output above is compared whole.
    EXPECT_EQ(status.reason().rfind(form.expected, 0), 0u) << status.reason();
  }
}

TEST_P(YamlForms, InspectorTakesThemBesideItsFieldOptions)
{
  const YamlForm & form = GetParam();
  // The arguments are views into the form and into literals, and both outlive the call to
  // run_inspector.
  const std::vector<std::string_view> args = {"--library", BRENQUIL_INTROSPECTION_LIBRARY,
    form.message == Message::request ? "request" : "response", form.yaml};
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int code = run_inspector(args, in, out, err);
  if (form.accepted) {
    EXPECT_EQ(code, kExitOk) << err.str();
    const std::string name = form.message == Message::request ? "Request" : "Response";
    // The expected YAML ends in a newline and "CDR (" must follow at once, so any stray line
    // between the two sections fails the test.
    EXPECT_EQ(out.str().rfind("SlaveControl_" + name + " as YAML:\n" + form.expected + "CDR (", 0),
      0u)
      << out.str();
    EXPECT_NE(out.str().find("round trip: held"), std::string::npos) << out.str();
  } else {
    EXPECT_EQ(code, kExitUsage);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str().rfind("brenquil_interfaces_inspect: YAML: " + form.expected, 0), 0u)
      << err.str();
  }
}

// The form's name becomes part of the GoogleTest test name.
INSTANTIATE_TEST_SUITE_P(Cases, YamlForms, ::testing::ValuesIn(brenquil::testing::yaml_forms()),
  [](const auto & info) { return std::string(info.param.name); });

// Sequences and strings are storage of the message: a failed allocation is a reason, and the
// record stays safe to finalise (the fixture checks that nothing is left).
TEST_F(InspectorTest, YamlSurvivesEveryAllocationFailure)
{
  const struct
  {
    Kind kind;
    const char * yaml;
  } cases[] = {
    {Kind::request, "{slave_ids: [1, 2, 3], command: 7}"},
    {Kind::response, "{success: [true, false], message: a message longer than the small buffer}"},
  };
  for (const auto & each : cases) {
    size_t failed = 0;
    // Fails the first allocation, then the second, and so on, with a new message each time. If
    // parsing allocates three times, k = 1 to 3 must be refused and k = 4 gets through and ends
    // the loop with failed == 3.
    for (size_t k = 1;; ++k) {
      SCOPED_TRACE(std::string(each.yaml) + ", failing allocation " + std::to_string(k));
      DynamicMessage message(type_of(each.kind));
      ASSERT_TRUE(message.ok());
      // Armed only after the message is built, so that k counts allocations from assign_from_yaml
      // on and not those of the constructor.
      test_allocator::fail_nth(k);
      const Status status = assign_from_yaml(message.type(), message.data(), each.yaml);
      // Asked before reset(), so that the answer belongs to this attempt.
      const bool delivered = test_allocator::failure_delivered();
      test_allocator::reset();
      if (!delivered) {
        EXPECT_TRUE(status.ok()) << status.reason();
        break;
      }
      ++failed;
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.reason().find("cannot allocate"), std::string::npos) << status.reason();
    }
    // Without this the test would also pass if parsing never reached the test allocator.
    EXPECT_GT(failed, 0u) << each.yaml;
  }
}

}  // namespace
}  // namespace brenquil::inspector::testing
