/*
 * Feeds DecodePemBlock small texts built by Block, and one large one, to check which block it
 * finds and when it finds none.
 */
#include "src/pki/pem.h"

#include <gtest/gtest.h>

#include <string>

namespace nimb::pki {
namespace {

// The begin and end labels are separate so that a test can make them disagree.
std::string Block(const std::string& begin, const std::string& body, const std::string& end) {
  return "-----BEGIN " + begin + "-----\n" + body + "\n-----END " + end + "-----\n";
}

TEST(DecodePemBlock, SkipsMalformedBlocksBeforeAWellFormedOne) {
  // AQID is the base64 of the bytes 1, 2 and 3.
  const std::string good = Block("CERTIFICATE", "AQID", "CERTIFICATE");
  for (const std::string& malformed :
       {Block("CERTIFICATE", "!!!!", "CERTIFICATE"), Block("CERTIFICATE", "AQID", "KEY"),
        std::string("-----BEGIN CERTIFICATE-----\nAQID\n"), std::string("-----BEGIN junk\n")}) {
    // `rest` points into the text, which must outlive the checks.
    const std::string text = "preamble\n" + malformed + good + "after";
    std::optional<PemBlock> block = DecodePemBlock(text);
    ASSERT_TRUE(block) << malformed;
    EXPECT_EQ(block->type, "CERTIFICATE");
    EXPECT_EQ(block->bytes, "\x01\x02\x03");
    EXPECT_EQ(block->rest, "after");
  }
}

TEST(DecodePemBlock, NothingWithoutAWellFormedBlock) {
  EXPECT_FALSE(DecodePemBlock(""));
  EXPECT_FALSE(DecodePemBlock("no block here"));
  EXPECT_FALSE(DecodePemBlock(Block("CERTIFICATE", "!!!!", "CERTIFICATE")));
  // Over 58,000 begin lines of 18 characters without an end line, the kind of text for which
  // DecodePemBlock limits its scanning.
  std::string begin_lines;
  while (begin_lines.size() < (1 << 20)) begin_lines += "-----BEGIN A-----\n";
  EXPECT_FALSE(DecodePemBlock(begin_lines));
}

}  // namespace
}  // namespace nimb::pki
