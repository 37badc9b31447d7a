// Just enough XML to read governance and permissions documents back: elements, attributes, text,
// character references, comments, CDATA and processing instructions. No DTDs, no namespaces
// (a prefix is dropped from element names).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenquil::dds::xml
{

struct Element
{
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // the element's own character data, children's excluded
  std::vector<Element> children;

  // The first child called `child_name`, or null.
  const Element * child(std::string_view child_name) const;
  // The text with surrounding white space removed.
  std::string trimmed_text() const;
};

// The document's root element; false and `error` set when `document` is not well formed.
bool parse(std::string_view document, Element & root, std::string & error);

}  // namespace brenquil::dds::xml
