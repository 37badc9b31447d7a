/*
 * Writes and reads the `key=value;` text carried in discovery data. The writers insert values
 * unescaped, so an enclave has to pass check_enclave before participant_user_data gets it, or a
 * ';' inside would cut the entry short. parse_user_data takes such text apart again, and
 * user_data_value picks one key from the result.
 */
#include "graph/user_data.hpp"

#include <algorithm>

namespace brenquil::dds::graph
{

Error check_enclave(std::string_view enclave)
{
  // ROS 2's own limit; far longer ones make a participant's discovery data outgrow a datagram,
  // which Cyclone DDS does not survive.
  if (enclave.size() > kMaxEnclaveLength) {
    return Error::make(Code::invalid_argument,
      "the enclave name is longer than " + std::to_string(kMaxEnclaveLength) + " characters");
  }
  // The explicit length 2 keeps the NUL in the set; without it the literal would end at the NUL
  // and only ';' would be searched for.
  if (enclave.find_first_of(std::string_view(";\0", 2)) != std::string_view::npos) {
    return Error::make(Code::invalid_argument,
      "the enclave name may not hold ';' or NUL, which end entries of the discovery data");
  }
  return Error::none();
}

std::string participant_user_data(std::string_view enclave, bool trailing_nul)
{
  std::string text = "enclave=";
  text += enclave.empty() ? kDefaultEnclave : enclave;
  text += ';';
  if (trailing_nul) {
    text += '\0';
  }
  return text;
}

std::string endpoint_user_data(std::string_view id_key, std::string_view id, std::string_view hash)
{
  std::string text;
  if (!id.empty()) {
    text.append(id_key).append("=").append(id).append(";");
  }
  if (!hash.empty()) {
    text.append("typehash=").append(hash).append(";");
  }
  return text;
}

std::string cyclone_endpoint_id(const std::array<uint8_t, 12> & prefix, uint32_t counter)
{
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<uint8_t, 16> bytes{};
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: a counter of 258 (0x0102) fills the last four bytes with 0, 0,
    // 1, 2.
    bytes[12 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
  }
  std::string id;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t byte = bytes[i];
    if (i != 0) {
      id += '.';
    }
    // Leading zeros are dropped, and only the first byte is padded, with a space: a byte of 5
    // reads " 5" in front and "5" elsewhere.
    if (byte >= 16) {
      id += kHex[byte >> 4];
    } else if (i == 0) {
      id += ' ';
    }
    id += kHex[byte & 15];
  }
  return id;
}

std::map<std::string, std::string> parse_user_data(std::span<const uint8_t> bytes)
{
  const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  const std::string_view text(reinterpret_cast<const char *>(bytes.data()),
    static_cast<size_t>(end - bytes.begin()));
  std::map<std::string, std::string> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t stop = text.find(';', at);
    if (stop == std::string_view::npos) {
      stop = text.size();
    }
    const std::string_view entry = text.substr(at, stop - at);
    const size_t equals = entry.find('=');
    // The split is at the first '=', so a value may hold more of them: "a=b=c" gives key "a" and
    // value "b=c".
    if (equals != std::string_view::npos && equals != 0) {
      entries.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    }
    // After a last entry without ';' this lands one past the end, which still ends the loop.
    at = stop + 1;
  }
  return entries;
}

std::optional<std::string> user_data_value(std::span<const uint8_t> bytes, std::string_view key)
{
  auto entries = parse_user_data(bytes);
  const auto found = entries.find(std::string(key));
  if (found == entries.end()) {
    return std::nullopt;
  }
  // The map is local, so its string can be moved out; a plain return of the member would copy it.
  return std::move(found->second);
}

}  // namespace brenquil::dds::graph
