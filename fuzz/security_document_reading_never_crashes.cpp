// Reading a governance or permissions document never crashes or leaks, whatever the signed text
// holds: the input is the document. A refusal carries a reason; a document read is a tree no
// deeper than the reader allows, and reading it again gives the same tree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "security/xml.hpp"

namespace
{

using brenquil::dds::xml::Element;

size_t depth_of(const Element & element)
{
  size_t deepest = 0;
  for (const auto & child : element.children) {
    const size_t below = depth_of(child);
    deepest = below > deepest ? below : deepest;
  }
  return deepest + 1;
}

bool same(const Element & lhs, const Element & rhs)
{
  if (lhs.name != rhs.name || lhs.attributes != rhs.attributes || lhs.text != rhs.text ||
    lhs.children.size() != rhs.children.size())
  {
    return false;
  }
  for (size_t i = 0; i < lhs.children.size(); ++i) {
    if (!same(lhs.children[i], rhs.children[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  const std::string_view document(reinterpret_cast<const char *>(data), size);
  Element root;
  std::string error;
  if (!brenquil::dds::xml::parse(document, root, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(depth_of(root) <= 65);
  Element again;
  FUZZ_CHECK(brenquil::dds::xml::parse(document, again, error));
  FUZZ_CHECK(same(root, again));
  return 0;
}
