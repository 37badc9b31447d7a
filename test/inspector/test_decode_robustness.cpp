// Decoding hostile bytes: every truncation, byte-level mutations and random buffers either decode
// or fail with a reason, never crash or leak (the asan build runs these sanitized). Whatever
// decodes encodes again and decodes to an equal message.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "inspector/cdr.hpp"
#include "inspector/hex.hpp"
#include "inspector_fixture.hpp"

namespace brenquil::inspector::testing
{
namespace
{

struct Seed
{
  Kind kind;
  const char * hex;
};

// One literal per member, which clang-format would put on lines of their own.
// clang-format off
const Seed kSeeds[] = {
  {Kind::request, "00010000" "03000000" "010203" "07"},
  {Kind::request, "00010000" "00000000" "00"},
  {Kind::response, "00010000" "02000000" "0100" "0000" "03000000" "6f6b00"},
  {Kind::response, "00010000" "05000000" "0100010100" "000000" "05000000" "613a0a2200"},
};
// clang-format on

std::vector<uint8_t> bytes_of(const Seed & seed)
{
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(parse_hex(seed.hex, bytes).ok());
  return bytes;
}

// Decodes `bytes`; when that succeeds, checks that the message survives its own round trip.
// Returns whether the bytes decoded.
bool decode_and_check(Kind kind, const std::vector<uint8_t> & bytes)
{
  DynamicMessage decoded(type_of(kind));
  EXPECT_TRUE(decoded.ok());
  const Status status = decode_cdr(bytes, decoded);
  if (!status.ok()) {
    EXPECT_FALSE(status.reason().empty());
    return false;
  }
  std::vector<uint8_t> again;
  EXPECT_TRUE(encode_cdr(decoded, again).ok());
  DynamicMessage redecoded(type_of(kind));
  EXPECT_TRUE(decode_cdr(again, redecoded).ok()) << to_hex(again);
  EXPECT_EQ(first_difference(decoded, redecoded), "") << to_hex(bytes);
  return true;
}

TEST_F(InspectorTest, EveryTruncationOfAMessageIsRejected)
{
  for (const Seed & seed : kSeeds) {
    const std::vector<uint8_t> bytes = bytes_of(seed);
    ASSERT_TRUE(decode_and_check(seed.kind, bytes)) << seed.hex;
    for (size_t size = 0; size < bytes.size(); ++size) {
      const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + size);
      EXPECT_FALSE(decode_and_check(seed.kind, prefix)) << to_hex(prefix);
    }
  }
}

TEST_F(InspectorTest, MutatedMessagesDecodeOrFailCleanly)
{
  std::mt19937 random(20261222);
  size_t decoded = 0;
  size_t rejected = 0;
  for (int round = 0; round < 400; ++round) {
    const Seed & seed = kSeeds[round % std::size(kSeeds)];
    std::vector<uint8_t> bytes = bytes_of(seed);
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int edit = 0; edit < edits && !bytes.empty(); ++edit) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<uint8_t>(random()); break;
        case 1: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
            static_cast<uint8_t>(random() % 4));
          break;
      }
    }
    (decode_and_check(seed.kind, bytes) ? decoded : rejected)++;
  }
  // Both outcomes must occur, or the mutations were not exercising the decoder.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(rejected, 0u);
}

TEST_F(InspectorTest, RandomBuffersDecodeOrFailCleanly)
{
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    // A valid header and small byte values, so that lengths are often plausible.
    std::vector<uint8_t> bytes = {0, static_cast<uint8_t>(round % 2), 0, 0};
    const size_t size = random() % 40;
    for (size_t i = 0; i < size; ++i) {
      bytes.push_back(static_cast<uint8_t>(random() % (round % 3 == 0 ? 256 : 4)));
    }
    decode_and_check(round % 4 < 2 ? Kind::request : Kind::response, bytes);
  }
}

}  // namespace
}  // namespace brenquil::inspector::testing
