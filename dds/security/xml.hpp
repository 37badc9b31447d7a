// Governance and permissions documents read and written with tinyxml2, the XML library Fast DDS
// reads them with. What is read back is the plain tree below; reading is stricter than tinyxml2
// alone, as DDS-Security documents need nothing more: no DTD subsets, no entities but XML's five
// and character references, one root element, elements nested 65 deep at most, and no NUL byte.
// Namespaces are not read (a prefix is dropped from element names).
#pragma once

#include <tinyxml2.h>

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

// A document as the keystore writes them: the XML declaration, then elements indented by two
// spaces a level, one holding text alone on one line.
class Writer : private tinyxml2::XMLPrinter
{
public:
  Writer();

  void open(const char * name) { OpenElement(name); }
  void attribute(const char * name, const std::string & value)
  {
    PushAttribute(name, value.c_str());
  }
  void close() { CloseElement(); }
  // An element holding `text` alone.
  void element(const char * name, const std::string & text);

  // What was written, every element still open closed.
  std::string document();

private:
  void PrintSpace(int depth) override;
};

}  // namespace brenquil::dds::xml
