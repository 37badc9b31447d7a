// The reader of governance and permissions documents: what it takes, what it gives back, and
// what it refuses, including what DDS-Security documents never hold (DTDs, unknown entities).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "security/xml.hpp"
#include "security_fixture.hpp"

namespace brenquil::dds::test
{
namespace
{

using xml::Element;

// A row of the table that XmlAccepts runs through xml::parse. Everything after the document is
// what the returned root must hold, and only the root is compared: children by name, in document
// order, and nothing about what lies inside them.
struct Accepted
{
  // Becomes the last part of the gtest test name, so it may hold only letters, digits and
  // underscores, and must be unique within its table.
  const char * name;
  std::string document;
  std::string root;                   // the root's name
  std::string text;                   // its own text, trimmed
  std::vector<std::string> children;  // their names
  // Compared as a vector, so the order counts as well as each name and value, and an attribute too
  // many fails the row.
  std::vector<std::pair<std::string, std::string>> attributes;
};

// Named, not dumped byte by byte (gtest's default reads the padding between members).
void PrintTo(const Accepted & row, std::ostream * out)
{
  *out << row.name;
}

// Goes one level down only: for <dds><a><b/></a><c/></dds> it gives a and c, not b.
std::vector<std::string> names_of(const Element & element)
{
  std::vector<std::string> names;
  for (const auto & child : element.children) {
    names.push_back(child.name);
  }
  return names;
}

class XmlAccepts : public ::testing::TestWithParam<Accepted>
{
};

TEST_P(XmlAccepts, GivesTheRootItsTextAttributesAndChildren)
{
  const Accepted & row = GetParam();
  Element root;
  std::string error;
  // An ASSERT, since a root left by a failed parse would only add misleading mismatches below; the
  // parser's reason is printed instead.
  ASSERT_TRUE(xml::parse(row.document, root, error)) << error;
  EXPECT_EQ(root.name, row.root);
  EXPECT_EQ(root.trimmed_text(), row.text);
  EXPECT_EQ(names_of(root), row.children);
  EXPECT_EQ(root.attributes, row.attributes);
}

// A document of `levels` elements, each the only child of the one before: nested(2) is
// <e><e></e></e>. The root counts as a level.
std::string nested(size_t levels)
{
  std::string document;
  for (size_t i = 0; i < levels; ++i) {
    document += "<e>";
  }
  for (size_t i = 0; i < levels; ++i) {
    document += "</e>";
  }
  return document;
}

// Some rows fix less obvious rules. The prefix q is never declared and is still dropped, while the
// attribute xmlns:p keeps its whole name. Inside CDATA, &amp; stays five characters. In the row of
// text between children, the root's pieces " a ", "b" and " " join to " a b ", trimmed to "a b",
// without "inner". nested(65) is the deepest document taken; the table of refusals has 66.
INSTANTIATE_TEST_SUITE_P(Documents, XmlAccepts,
  ::testing::Values(
    Accepted{"declaration_comment_and_doctype",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n<!DOCTYPE dds>\n"
      "<dds>ok</dds>\n<!-- after -->\n",
      "dds", "ok", {}, {}},
    Accepted{"byte_order_mark", "\xEF\xBB\xBF<dds/>", "dds", "", {}, {}},
    Accepted{"references_and_cdata",
      "<dds>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x20AC;<![CDATA[<b>&amp;]]></dds>", "dds",
      "<>&\"'AB\xE2\x82\xAC<b>&amp;", {}, {}},
    Accepted{"attributes_either_quote_with_references", "<dds a=\"1 &amp; 2\" b='&#x27;x&quot;'/>",
      "dds", "", {}, {{"a", "1 & 2"}, {"b", "'x\""}}},
    Accepted{"prefixes_dropped", "<p:dds xmlns:p=\"urn:x\"><p:grant/><q:default/></p:dds>", "dds",
      "", {"grant", "default"}, {{"xmlns:p", "urn:x"}}},
    Accepted{"text_between_children_is_the_elements_own",
      "<dds> a <x>inner</x>b<!-- c --><y/> </dds>", "dds", "a b", {"x", "y"}, {}},
    Accepted{"deepest_nesting_read", nested(65), "e", "", {"e"}, {}}),
  [](const auto & info) { return std::string(info.param.name); });

// A row of a document that must not parse. The document is a std::string, not a C string, so that
// it can carry a NUL byte.
struct Refused
{
  const char * name;
  std::string document;
};

void PrintTo(const Refused & row, std::ostream * out)
{
  *out << row.name;
}

class XmlRefuses : public ::testing::TestWithParam<Refused>
{
};

// Each refusal must both return false and fill in the error: a caller has nothing else to show for
// why a document was turned down.
TEST_P(XmlRefuses, WithAReason)
{
  Element root;
  root.name = "stale";
  std::string error;
  EXPECT_FALSE(xml::parse(GetParam().document, root, error));
  EXPECT_FALSE(error.empty());
  // In words, not as the parser's own error code.
  EXPECT_EQ(error.find("XML_"), std::string::npos) << error;
}

// Several rows sit just past an accepted one: a byte order mark after a newline, a DOCTYPE with an
// internal subset, nested(66). 0x110000 is one past the last Unicode code point, 0x10FFFF. The
// long reference would come to 65, an "A", yet is refused. The NUL row gives its length, 6 + 1 + 6
// = 13, because a string built from the bare literal would end at the NUL and leave a valid
// <dds/>.
INSTANTIATE_TEST_SUITE_P(Documents, XmlRefuses,
  ::testing::Values(Refused{"empty", ""}, Refused{"blank", " \n\t"},
    Refused{"comment_only", "<!-- nothing -->"}, Refused{"text_before_the_root", "x<dds/>"},
    Refused{"text_after_the_root", "<dds/>x"}, Refused{"two_roots", "<dds/><dds/>"},
    Refused{"attribute_given_twice", "<dds a=\"1\" a=\"2\"/>"},
    Refused{"closing_tag_after_the_root", "<dds/></dds><permissions/>"},
    Refused{"closing_tag_before_the_root", "</grant><dds/>"},
    Refused{"a_root_then_the_readers_own_end_marker", "<dds/><brenquil_end_of_document/>"},
    Refused{"unterminated_comment_after_the_root", "<dds/><!--"},
    Refused{"unterminated_tag_after_the_root", "<dds/><grant"},
    Refused{"unterminated_attribute", "<dds a=\"x"},
    Refused{"byte_order_mark_after_white_space", "\n\xEF\xBB\xBF<dds/>"},
    Refused{"internal_dtd_subset", "<!DOCTYPE dds [<!ENTITY x \"allow\">]><dds>&x;</dds>"},
    Refused{"unknown_entity", "<dds>&x;</dds>"},
    Refused{"unknown_entity_in_an_attribute", "<dds a=\"&x;\"/>"},
    Refused{"unterminated_reference", "<dds>&amp</dds>"},
    Refused{"long_reference", "<dds>&#x00000000000041;</dds>"},
    Refused{"empty_character_reference", "<dds>&#;</dds>"},
    Refused{"bad_character_reference", "<dds>&#xZ1;</dds>"},
    Refused{"character_reference_out_of_range", "<dds>&#x110000;</dds>"},
    Refused{"lt_in_an_attribute", "<dds a=\"<\"/>"}, Refused{"unquoted_attribute", "<dds a=1/>"},
    Refused{"mismatched_close", "<dds><grant></dds></grant>"},
    Refused{"unclosed_root", "<dds><grant/>"}, Refused{"unterminated_comment", "<dds><!-- </dds>"},
    Refused{"unterminated_cdata", "<dds><![CDATA[x</dds>"},
    Refused{"nul_after_the_root", std::string("<dds/>\0<dds/>", 13)},
    Refused{"nested_too_deeply", nested(66)}, Refused{"nested_far_too_deeply", nested(100000)}),
  [](const auto & info) { return std::string(info.param.name); });

TEST(XmlWriter, IndentsByTwoAndReadsBackWhatItWasGiven)
{
  // Holds the five characters XML has predefined entities for, and a three-byte UTF-8 character,
  // the euro sign.
  const std::string awkward = "a<b&c>\"'\xE2\x82\xAC";
  xml::Writer writer;
  writer.open("dds");
  writer.attribute("name", awkward);
  writer.open("grant");
  writer.element("topic", awkward);
  writer.element("empty", "");
  // Taken with dds and grant both still open: the closing tags checked below come from document()
  // itself.
  const std::string document = writer.document();
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dds name=\"", 0), 0u)
    << document;
  // Stops before the quotes, so how the writer puts those in text is left open; the reading back
  // below covers them.
  EXPECT_NE(document.find("\n  <grant>\n    <topic>a&lt;b&amp;c&gt;"), std::string::npos)
    << document;
  const std::string end = "  </grant>\n</dds>\n";
  // Without this a document shorter than `end` would wrap the unsigned subtraction below, and
  // substr would throw.
  ASSERT_GE(document.size(), end.size());
  EXPECT_EQ(document.substr(document.size() - end.size()), end) << document;

  Element root;
  std::string error;
  ASSERT_TRUE(xml::parse(document, root, error)) << error;
  EXPECT_EQ(root.attributes, (std::vector<std::pair<std::string, std::string>>{{"name", awkward}}));
  ASSERT_NE(root.child("grant"), nullptr);
  ASSERT_NE(root.child("grant")->child("topic"), nullptr);
  // The raw text, not the trimmed one: the writer may add no indentation inside an element that
  // holds text.
  EXPECT_EQ(root.child("grant")->child("topic")->text, awkward);
  ASSERT_NE(root.child("grant")->child("empty"), nullptr);
  EXPECT_EQ(root.child("grant")->child("empty")->text, "");
}

using XmlDocumentsTest = TemporaryDirectoryTest;

// What the keystore writes reads back as the middlewares read it.
TEST_F(XmlDocumentsTest, WrittenDocumentsReadBack)
{
  const std::string keystore = make_keystore();
  ASSERT_EQ(make_enclave(keystore, "/a/server", BRENQUIL_INTERFACES_DDS_SECURITY_ROLE_SERVER),
    BRENQUIL_INTERFACES_DDS_RET_OK)
    << brenquil_interfaces__dds__get_error_string();
  Element governance;
  std::string error;
  // The governance document lies directly under enclaves, whereas the permissions read below lie
  // in the enclave's own directory, whose path follows its name.
  ASSERT_TRUE(xml::parse(read_text(keystore + "/enclaves/governance.xml"), governance, error))
    << error;
  const Element * rules = governance.child("domain_access_rules");
  ASSERT_NE(rules, nullptr);
  const Element * rule = rules->child("domain_rule");
  ASSERT_NE(rule, nullptr);
  ASSERT_NE(rule->child("domains"), nullptr);
  ASSERT_NE(rule->child("domains")->child("id"), nullptr);
  EXPECT_EQ(rule->child("domains")->child("id")->trimmed_text(), "0");

  Element permissions;
  ASSERT_TRUE(
    xml::parse(read_text(keystore + "/enclaves/a/server/permissions.xml"), permissions, error))
    << error;
  ASSERT_NE(permissions.child("permissions"), nullptr);
  const Element * grant = permissions.child("permissions")->child("grant");
  ASSERT_NE(grant, nullptr);
  // The whole list is compared, so the grant must carry the enclave's name and no other attribute.
  EXPECT_EQ(grant->attributes,
    (std::vector<std::pair<std::string, std::string>>{{"name", "/a/server"}}));
  ASSERT_NE(grant->child("subject_name"), nullptr);
  // The subject is the enclave's full name, leading slash included, after "CN=".
  EXPECT_EQ(grant->child("subject_name")->trimmed_text(), "CN=/a/server");
  ASSERT_NE(grant->child("default"), nullptr);
  // What no rule of the grant allows is denied; a default of ALLOW would make its rules pointless.
  EXPECT_EQ(grant->child("default")->trimmed_text(), "DENY");
}

}  // namespace
}  // namespace brenquil::dds::test
