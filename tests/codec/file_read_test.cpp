/*
 * Checks reading a file in pieces through a callback, where an empty result means success and
 * other text is the error. One test compares the sizes and the joined bytes with what was written,
 * the other makes sure that a refusal comes before any piece is delivered.
 */
#include "codec/file_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvx {
namespace {

TEST(FileReadInPieces, WholePiecesThenTheRestAndTheSameBytes) {
  constexpr std::size_t kPiece = 8;
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {"empty file: no piece", 0, {}},      {"shorter than a piece", 5, {5}},
      {"exactly one piece", 8, {8}},        {"one byte more", 9, {8, 1}},
      {"several pieces", 30, {8, 8, 8, 6}},
  };
  test::TTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    // Changing letters make a lost, repeated or swapped piece visible in the joined text.
    for (std::size_t i = 0; i < c.size; ++i) bytes += static_cast<char>('a' + i % 26);
    const std::string path = dir.Write("f.bin", bytes);
    std::vector<std::size_t> pieces;
    std::string joined;
    // The limit of 1000 is above all the sizes, so only the splitting is tested.
    EXPECT_EQ(ReadRegularFileInPieces(path, 1000, kPiece,
                                      [&](std::string_view piece) {
                                        pieces.push_back(piece.size());
                                        joined += piece;
                                      }),
              "");
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(joined, bytes);
  }
}

TEST(FileReadInPieces, RefusesWhatTheWholeReadRefuses) {
  test::TTempDir dir;
  const std::string big = dir.Write("big.bin", std::string(20, 'x'));
  int calls = 0;
  const auto count = [&calls](std::string_view) { ++calls; };
  // One byte over the limit: 20 against 19.
  EXPECT_EQ(ReadRegularFileInPieces(big, 19, 8, count),
            "The file is too large (20 bytes; at most 19)");
  EXPECT_EQ(ReadRegularFileInPieces(dir.Path().string(), 100, 8, count), "Is a directory");
  EXPECT_EQ(ReadRegularFileInPieces(dir.Path().string() + "/missing", 100, 8, count),
            "No such file or directory");
  // One counter serves all three refusals.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qvx
