/*
 * Checks the MD5 digest and the HMAC built on it against known digests, and the piecewise
 * interface against the one-call one. Digests come back as raw bytes, so they go through
 * BytesToHex before they are compared with hex text. The piecewise path runs Md5Start, then
 * Md5Feed for each piece, then Md5Finish, with Md5Context carrying the state between the calls.
 * Two tests go below that path: one sets the bit counter in the context by hand, the other calls
 * the block function on words laid out here.
 */
#include "codec/md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/strutil.h"
#include "codec/transfer.h"

namespace qvx {
namespace {

TEST(Md5Test, Rfc1321Suite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : cases) {
    SCOPED_TRACE(text);
    const std::string digest = Md5Digest(text);
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(BytesToHex(digest), hex);
  }
}

// A block is 64 bytes and the tail takes 1 marker byte plus 8 length bytes: 55 + 9 fills one block
// exactly, 56 + 9 spills over. At 64 and 128 the data ends on a block edge, so the padding gets a
// block to itself.
TEST(Md5Test, PaddingBoundaries) {
  // 55 bytes leave room for the 0x80 and the length in one block; 56..63 need a second block.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},  {127, "020406e1d05cdc2aa287641f7ae2cc39"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"}, {129, "b325dc1c6f5e7a2b7cf465b9feab7948"},
  };
  for (const auto& [length, hex] : cases) {
    SCOPED_TRACE(length);
    EXPECT_EQ(BytesToHex(Md5Digest(std::string(length, 'a'))), hex);
  }
}

TEST(Md5Test, FeedingInPiecesMatchesOneFeed) {
  // The fixed seed gives the same bytes and the same piece sizes on every run, so a failure can be
  // repeated.
  std::mt19937 random(1321);
  std::string data(1000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 200u, 1000u}) {
    const std::string whole = Md5Digest(data.substr(0, length));
    for (int split = 0; split < 5; ++split) {
      SCOPED_TRACE(testing::Message() << "length " << length << " split " << split);
      Md5Context context;
      Md5Start(context);
      std::size_t at = 0;
      while (at < length) {
        // Split 0 feeds single bytes; the others draw 0 to 129 bytes, capped at what is left. A
        // draw of 0 is an empty feed that must change nothing, and a draw above 64 runs across a
        // block edge.
        const std::size_t piece =
            split == 0 ? 1 : std::min<std::size_t>(length - at, random() % 130);
        Md5Feed(context, std::string_view(data).substr(at, piece));
        at += piece;
      }
      EXPECT_EQ(Md5Finish(context), whole);
    }
  }
}

TEST(Md5Test, BitCountCarriesIntoHighWord) {
  Md5Context context;
  Md5Start(context);
  context.BitsLow = 0xFFFFFFF8u;  // as if 2^29 - 1 bytes were fed
  // Two bytes are 16 bits: 0xFFFFFFF8 + 16 is 2^32 + 8, which leaves 8 in the low word and carries
  // 1 into the high one.
  Md5Feed(context, "ab");
  EXPECT_EQ(context.BitsLow, 8u);
  EXPECT_EQ(context.BitsHigh, 1u);
}

TEST(Md5Test, CompressTakesWordsDirectly) {
  // The padded block of the empty message: 0x80, zeros, zero length.
  std::uint32_t block[16] = {0x80};
  // The chaining value MD5 starts from. Md5Compress updates it in place, and after this single
  // block it is the digest.
  std::array<std::uint32_t, 4> chain = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  Md5Compress(chain, block);
  std::string digest;
  for (std::uint32_t word : chain) {
    // MD5 writes each word low byte first: 0xd98c1dd4 becomes the bytes d4 1d 8c d9.
    for (int i = 0; i < 4; ++i) digest += static_cast<char>((word >> (8 * i)) & 0xFF);
  }
  EXPECT_EQ(BytesToHex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HmacMd5Test, Rfc2202Cases) {
  struct Case {
    std::string key, text, hex;
  };
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  const std::vector<Case> cases = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text comes first and the key second, the reverse of the order in Case. Both are strings,
    // so a swap would still compile.
    EXPECT_EQ(BytesToHex(HmacMd5(c.text, c.key)), c.hex);
  }
}

TEST(HmacMd5Test, KeyLengthEdges) {
  std::string key64, key65;
  for (int i = 0; i < 64; ++i) key64 += static_cast<char>(i);
  key65 = key64 + static_cast<char>(64);
  EXPECT_EQ(BytesToHex(HmacMd5("data", key64)), "0f382bb2af9eb4cdc43fdc415f4e945b");  // unhashed
  EXPECT_EQ(BytesToHex(HmacMd5("data", key65)), "8bddf89eac1b5509519fe684d9b1deaa");
  // A key longer than the 64-byte block is replaced by its digest, so passing that digest as the
  // key gives the same result.
  EXPECT_EQ(HmacMd5("data", key65), HmacMd5("data", Md5Digest(key65)));
  EXPECT_EQ(BytesToHex(HmacMd5("data", "")), "344346cf52ef5785bf80070a43035426");
}

TEST(HmacMd5Test, Rfc2195CramMd5Example) {
  const std::string challenge =
      Base64Decode("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
  ASSERT_EQ(challenge, "<1896.697170952@postoffice.reston.mci.net>");
  // The CRAM-MD5 answer is the user name, a space and the hex HMAC of the decoded challenge;
  // base64 is applied to the whole.
  const std::string response = "tim " + BytesToHex(HmacMd5(challenge, "tanstaaftanstaaf"));
  EXPECT_EQ(response, "tim b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(Base64Encode(response), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

}  // namespace
}  // namespace qvx
