/*
 * Reads XML strictly into a tree of Element values and writes XML through a tinyxml2 printer.
 * parse() screens the raw bytes, lets tinyxml2 build its own tree, checks what stands at the top
 * level and then has convert() copy the root element recursively, with decode() resolving
 * references on the way. Much of the checking refuses input that tinyxml2 would accept or pass
 * over silently. Failures come back as false with a reason in `error`, mostly with a line number.
 * Writer is independent of the reading half: elements are pushed in document order and document()
 * closes what is still open.
 */
#include "security/xml.hpp"

#include <cstdint>

namespace brenquil::dds::xml
{

namespace
{

// The nesting today's documents stay far within; tinyxml2 itself stops at 100.
constexpr int kDeepestElement = 64;

// Appended to every document read, see parse().
constexpr const char * kSentinelName = "brenquil_end_of_document";
// Has to spell the same name as kSentinelName, which parse() compares with the last element read.
constexpr const char * kSentinel = "<brenquil_end_of_document/>";

bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Each following byte carries six bits under the mark 10, and the first byte's mark tells the
// length. 0x20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string & out, uint32_t code)
{
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Text and attribute values are taken from tinyxml2 with their references as written: it passes
// an unknown entity through as text, where a document naming one is refused here. Appends
// `raw` decoded to `out`; false with the reason otherwise.
bool decode(std::string_view raw, std::string & out, std::string & error)
{
  for (size_t at = 0; at < raw.size();) {
    if (raw[at] != '&') {
      out += raw[at++];
      continue;
    }
    const size_t end = raw.find(';', at);
    // The bound keeps a bare '&' from pairing with a ';' far along in the text. The longest
    // reference without leading zeros, "&#x10FFFF;", has a distance of 9.
    if (end == std::string_view::npos || end - at > 12) {
      error = "unterminated character reference";
      return false;
    }
    const std::string_view entity = raw.substr(at + 1, end - at - 1);
    // Moves past the ';' before decoding, so what a reference yields is not read again: "&amp;lt;"
    // gives the text "&lt;", not "<".
    at = end + 1;
    if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "amp") {
      out += '&';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.size() > 1 && entity[0] == '#') {
      // Only a lower-case 'x' marks hexadecimal, as XML has it. "#x41" leaves the digits "41" and
      // gives 65, the letter A; "#X41" fails at the 'X'.
      const bool hex = entity[1] == 'x';
      uint32_t code = 0;
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      if (digits.empty()) {
        error = "empty character reference";
        return false;
      }
      for (char c : digits) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
          digit = static_cast<uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
          digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
          error = "bad character reference &" + std::string(entity) + ";";
          return false;
        }
        code = code * (hex ? 16 : 10) + digit;
        // Checked after every digit, so `code` is at most 0x10FFFF before the next multiplication
        // and cannot overflow 32 bits.
        if (code > 0x10FFFF) {
          error = "character reference &" + std::string(entity) + "; out of range";
          return false;
        }
      }
      append_utf8(out, code);
    } else {
      error = "unknown entity &" + std::string(entity) + ";";
      return false;
    }
  }
  return true;
}

// Drops a namespace prefix without resolving it: "ds:subject" and "subject" both give "subject".
std::string local_name(std::string_view qualified)
{
  const size_t colon = qualified.find(':');
  return std::string(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
}

// What a parse error of tinyxml2's means, in a line a reader of the refusal understands.
std::string parse_failure(const tinyxml2::XMLDocument & parsed)
{
  const char * what = "";
  switch (parsed.ErrorID()) {
    case tinyxml2::XML_ERROR_PARSING_ELEMENT: what = "an element not well formed"; break;
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE:
      what = "an attribute not well formed, or one given twice";
      break;
    case tinyxml2::XML_ERROR_PARSING_TEXT: what = "text not well formed"; break;
    case tinyxml2::XML_ERROR_PARSING_CDATA: what = "an unterminated CDATA section"; break;
    case tinyxml2::XML_ERROR_PARSING_COMMENT: what = "an unterminated comment"; break;
    case tinyxml2::XML_ERROR_PARSING_DECLARATION: what = "a declaration not well formed"; break;
    case tinyxml2::XML_ERROR_PARSING_UNKNOWN: what = "markup <!...> not well formed"; break;
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT: what = "no document"; break;
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT:
      what = "a closing tag that does not match its element, or an element not closed";
      break;
    case tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED: what = "elements nested too deeply"; break;
    case tinyxml2::XML_ERROR_PARSING:
      what = "markup not closed before the document ends, or not well formed";
      break;
    default: what = "not well-formed XML"; break;
  }
  return std::string(what) + " at line " + std::to_string(parsed.ErrorLineNum());
}

std::string at_line(std::string why, const tinyxml2::XMLNode & node)
{
  return why + " at line " + std::to_string(node.GetLineNum());
}

// `text` must end in a NUL. Empty text counts as blank.
bool is_blank(const char * text)
{
  for (; *text != '\0'; ++text) {
    if (!is_space(*text)) {
      return false;
    }
  }
  return true;
}

// Copies `from` and everything below it into `to`, which should start empty since attributes,
// children and text are appended. On failure `to` keeps what was copied so far, so callers must
// not use it after false.
bool convert(const tinyxml2::XMLElement & from, int depth, Element & to, std::string & error)
{
  // The root has depth 0, so an element at depth 64 still passes and one at 65 is refused. This
  // also bounds the recursion.
  if (depth > kDeepestElement) {
    error = at_line("elements nested too deeply", from);
    return false;
  }
  to.name = local_name(from.Name());
  for (const tinyxml2::XMLAttribute * attribute = from.FirstAttribute(); attribute != nullptr;
       attribute = attribute->Next())
  {
    const std::string_view raw = attribute->Value();
    // Tested on the raw value, before decoding: XML forbids a literal '<' here, while "&lt;"
    // remains allowed.
    if (raw.find('<') != std::string_view::npos) {
      error = at_line("'<' in an attribute value", from);
      return false;
    }
    // Unlike element names, attribute names keep their prefix, so lookups must use the name as
    // written.
    std::pair<std::string, std::string> read{attribute->Name(), {}};
    if (!decode(raw, read.second, error)) {
      error = at_line(error, from);
      return false;
    }
    to.attributes.push_back(std::move(read));
  }
  for (const tinyxml2::XMLNode * node = from.FirstChild(); node != nullptr;
       node = node->NextSibling())
  {
    if (const tinyxml2::XMLElement * element = node->ToElement()) {
      to.children.emplace_back();
      // The inner call has already put the line of the failing node into `error`, so it is passed
      // up unchanged.
      if (!convert(*element, depth + 1, to.children.back(), error)) {
        return false;
      }
    } else if (const tinyxml2::XMLText * text = node->ToText()) {
      // CDATA is taken literally, so "&amp;" in it stays five characters. All the text directly
      // inside an element is joined: "a<b/>c" gives "ac", and where the child stood is lost.
      if (text->CData()) {
        to.text += text->Value();
      } else if (!decode(text->Value(), to.text, error)) {
        error = at_line(error, *node);
        return false;
      }
    } else if (node->ToUnknown() != nullptr) {
      error = at_line("markup <!" + std::string(node->Value()) + "> is not read", *node);
      return false;
    }
    // Comments and declarations carry nothing of the document.
  }
  return true;
}

}  // namespace

// Looks at direct children only and returns the first of that name; later ones have to be found by
// walking `children`. The pointer refers into this element and lasts no longer than its child list
// stays unchanged.
const Element * Element::child(std::string_view child_name) const
{
  for (const auto & element : children) {
    if (element.name == child_name) {
      return &element;
    }
  }
  return nullptr;
}

// Both loops stop where the ends meet, so text of nothing but white space gives an empty string.
// White space inside the text is kept.
std::string Element::trimmed_text() const
{
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) {
    ++begin;
  }
  while (end > begin && is_space(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

bool parse(std::string_view document, Element & root, std::string & error)
{
  // Emptied before any check, so a refused document cannot leave an earlier one's content in the
  // caller's tree.
  root = Element{};
  // tinyxml2 reads up to the first NUL, and would take what stands before it for the document.
  if (const size_t nul = document.find('\0'); nul != std::string_view::npos) {
    error = "a NUL byte at byte " + std::to_string(nul);
    return false;
  }
  // tinyxml2 takes a byte order mark after white space too; it may only begin the document.
  if (const size_t first = document.find_first_not_of(" \t\r\n");
      first != 0 && first != std::string_view::npos && document.substr(first, 3) == "\xEF\xBB\xBF")
  {
    error = "a byte order mark at byte " + std::to_string(first);
    return false;
  }
  // tinyxml2 stops at a closing tag outside every element and reports success, the rest unread.
  // An element appended to the document is read last only when the whole document was read.
  std::string text(document);
  // For "<a/></b>" the parser stops at "</b>", the last node is then "a" instead of the sentinel,
  // and the document is refused below.
  text += kSentinel;
  // References are decoded by decode(), which refuses unknown entities.
  tinyxml2::XMLDocument parsed(false, tinyxml2::PRESERVE_WHITESPACE);
  if (parsed.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    error = parse_failure(parsed);
    return false;
  }
  const tinyxml2::XMLNode * last = parsed.LastChild();
  // The sentinel must come back bare, as it was appended, so an element of that name with
  // attributes or content does not pass for it.
  if (last == nullptr || last->ToElement() == nullptr || last->FirstChild() != nullptr ||
    std::string_view(last->Value()) != kSentinelName ||
    last->ToElement()->FirstAttribute() != nullptr)
  {
    error = "the document is not read to its end: a closing tag outside every element, or "
            "unterminated markup";
    return false;
  }
  const tinyxml2::XMLElement * element = nullptr;
  // Stops before the sentinel, which would otherwise count as a second root. For an empty document
  // the sentinel is the first node too, so the loop does not run and the missing root is reported.
  for (const tinyxml2::XMLNode * node = parsed.FirstChild(); node != last;
       node = node->NextSibling()) {
    if (node->ToElement() != nullptr) {
      if (element != nullptr) {
        error = at_line("a second root element", *node);
        return false;
      }
      element = node->ToElement();
    } else if (const tinyxml2::XMLText * text = node->ToText()) {
      // White space around the root is allowed, and arrives as text nodes when the parser keeps
      // it. CDATA is refused here even when blank.
      if (text->CData() || !is_blank(text->Value())) {
        error = at_line("text outside the root element", *node);
        return false;
      }
    } else if (const tinyxml2::XMLUnknown * unknown = node->ToUnknown()) {
      const std::string_view markup = unknown->Value();
      if (markup.substr(0, 7) != "DOCTYPE") {
        error = at_line("markup <!" + std::string(markup) + "> is not read", *node);
        return false;
      }
      // A plain DOCTYPE is passed over, but a '[' opens a subset that could declare entities,
      // which decode() does not know.
      if (markup.find('[') != std::string_view::npos) {
        error = at_line("internal DTD subsets are not read", *node);
        return false;
      }
    }
  }
  if (element == nullptr) {
    error = "no root element";
    return false;
  }
  return convert(*element, 0, root, error);
}

// Without a file the printer collects its output in memory, where document() picks it up. The
// declaration is pushed here because it must precede every element.
Writer::Writer()
: XMLPrinter(nullptr, false, 0)
{
  PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
}

// The printer escapes markup characters in `text`, so callers pass it unescaped. The c_str() call
// means that text ends at its first NUL.
void Writer::element(const char * name, const std::string & text)
{
  OpenElement(name);
  PushText(text.c_str());
  CloseElement();
}

std::string Writer::document()
{
  // Closes whatever elements are still open, innermost first, so a caller may leave the outer ones
  // to this call. Anything pushed afterwards would land outside them.
  while (_stack.Size() > 0) {
    CloseElement();
  }
  // CStrSize counts the terminating NUL.
  return std::string(CStr(), static_cast<size_t>(CStrSize() - 1));
}

// Replaces the printer's own indentation with two spaces a level, so depth 3 is indented by six.
void Writer::PrintSpace(int depth)
{
  for (int i = 0; i < depth; ++i) {
    Write("  ", 2);
  }
}

}  // namespace brenquil::dds::xml
