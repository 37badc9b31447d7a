#include "security/xml.hpp"

#include <cstdint>

namespace brenquil::dds::xml
{

namespace
{

bool is_space(char c) {return c == ' ' || c == '\t' || c == '\r' || c == '\n';}

bool is_name_character(char c)
{
  return !is_space(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\'' &&
         c != '\0';
}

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

class Parser
{
public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool document(Element & root)
  {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
      at_ = 3;
    }
    if (!misc()) {
      return false;
    }
    if (!starts_with("<")) {
      return fail("no root element");
    }
    if (!element(root, 0) || !misc()) {
      return false;
    }
    return at_ == text_.size() || fail("content after the root element");
  }

  const std::string & error() const {return error_;}

private:
  bool fail(std::string_view why)
  {
    if (error_.empty()) {
      error_ = std::string(why) + " at byte " + std::to_string(at_);
    }
    return false;
  }

  bool starts_with(std::string_view prefix) const
  {
    return text_.substr(at_, prefix.size()) == prefix;
  }

  void skip_space()
  {
    while (at_ < text_.size() && is_space(text_[at_])) {
      ++at_;
    }
  }

  // Moves past the next `end`.
  bool skip_past(std::string_view end)
  {
    const size_t found = text_.find(end, at_);
    if (found == std::string_view::npos) {
      return fail("unterminated markup");
    }
    at_ = found + end.size();
    return true;
  }

  // White space, comments, processing instructions and a DOCTYPE outside the root element.
  bool misc()
  {
    for (;;) {
      skip_space();
      if (starts_with("<?")) {
        if (!skip_past("?>")) {return false;}
      } else if (starts_with("<!--")) {
        if (!skip_past("-->")) {return false;}
      } else if (starts_with("<!DOCTYPE")) {
        if (text_.find('[', at_) < text_.find('>', at_)) {
          return fail("internal DTD subsets are not read");
        }
        if (!skip_past(">")) {return false;}
      } else {
        return true;
      }
    }
  }

  bool name(std::string & out)
  {
    const size_t start = at_;
    while (at_ < text_.size() && is_name_character(text_[at_])) {
      ++at_;
    }
    if (at_ == start) {
      return fail("a name was expected");
    }
    out.assign(text_.substr(start, at_ - start));
    return true;
  }

  bool reference(std::string & out)
  {
    const size_t end = text_.find(';', at_);
    if (end == std::string_view::npos || end - at_ > 12) {
      return fail("unterminated character reference");
    }
    const std::string_view entity = text_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    if (entity == "lt") {out += '<';}
    else if (entity == "gt") {out += '>';}
    else if (entity == "amp") {out += '&';}
    else if (entity == "quot") {out += '"';}
    else if (entity == "apos") {out += '\'';}
    else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x';
      uint32_t code = 0;
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      if (digits.empty()) {
        return fail("empty character reference");
      }
      for (char c : digits) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {digit = static_cast<uint32_t>(c - '0');}
        else if (hex && c >= 'a' && c <= 'f') {digit = static_cast<uint32_t>(c - 'a' + 10);}
        else if (hex && c >= 'A' && c <= 'F') {digit = static_cast<uint32_t>(c - 'A' + 10);}
        else {return fail("bad character reference");}
        code = code * (hex ? 16 : 10) + digit;
        if (code > 0x10FFFF) {
          return fail("character reference out of range");
        }
      }
      append_utf8(out, code);
    } else {
      return fail("unknown entity");
    }
    return true;
  }

  bool attribute_value(std::string & out)
  {
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
      return fail("a quoted attribute value was expected");
    }
    const char quote = text_[at_++];
    while (at_ < text_.size() && text_[at_] != quote) {
      if (text_[at_] == '&') {
        if (!reference(out)) {return false;}
      } else if (text_[at_] == '<') {
        return fail("'<' in an attribute value");
      } else {
        out += text_[at_++];
      }
    }
    if (at_ >= text_.size()) {
      return fail("unterminated attribute value");
    }
    ++at_;
    return true;
  }

  static std::string local_name(const std::string & qualified)
  {
    const size_t colon = qualified.find(':');
    return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
  }

  bool element(Element & out, int depth)
  {
    if (depth > 64) {
      return fail("elements nested too deeply");
    }
    ++at_;  // '<'
    std::string qualified;
    if (!name(qualified)) {return false;}
    out.name = local_name(qualified);
    for (;;) {
      skip_space();
      if (starts_with("/>")) {
        at_ += 2;
        return true;
      }
      if (starts_with(">")) {
        ++at_;
        break;
      }
      std::pair<std::string, std::string> attribute;
      if (!name(attribute.first)) {return false;}
      skip_space();
      if (!starts_with("=")) {
        return fail("'=' was expected after an attribute name");
      }
      ++at_;
      skip_space();
      if (!attribute_value(attribute.second)) {return false;}
      out.attributes.push_back(std::move(attribute));
    }
    for (;;) {
      if (at_ >= text_.size()) {
        return fail("element <" + qualified + "> is not closed");
      }
      if (starts_with("</")) {
        at_ += 2;
        std::string closing;
        if (!name(closing)) {return false;}
        if (closing != qualified) {
          return fail("</" + closing + "> closes <" + qualified + ">");
        }
        skip_space();
        if (!starts_with(">")) {
          return fail("'>' was expected");
        }
        ++at_;
        return true;
      }
      if (starts_with("<!--")) {
        if (!skip_past("-->")) {return false;}
      } else if (starts_with("<![CDATA[")) {
        at_ += 9;
        const size_t end = text_.find("]]>", at_);
        if (end == std::string_view::npos) {
          return fail("unterminated CDATA section");
        }
        out.text.append(text_.substr(at_, end - at_));
        at_ = end + 3;
      } else if (starts_with("<?")) {
        if (!skip_past("?>")) {return false;}
      } else if (starts_with("<")) {
        out.children.emplace_back();
        if (!element(out.children.back(), depth + 1)) {return false;}
      } else if (text_[at_] == '&') {
        if (!reference(out.text)) {return false;}
      } else {
        out.text += text_[at_++];
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

const Element * Element::child(std::string_view child_name) const
{
  for (const auto & element : children) {
    if (element.name == child_name) {
      return &element;
    }
  }
  return nullptr;
}

std::string Element::trimmed_text() const
{
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) {++begin;}
  while (end > begin && is_space(text[end - 1])) {--end;}
  return text.substr(begin, end - begin);
}

bool parse(std::string_view document, Element & root, std::string & error)
{
  Parser parser(document);
  root = Element{};
  if (!parser.document(root)) {
    error = parser.error();
    return false;
  }
  return true;
}

}  // namespace brenquil::dds::xml
