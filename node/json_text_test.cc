#include "node/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace node {
namespace {

TEST(JsonEscape, RoundTripsThroughAJsonReader) {
  const std::string cases[] = {
      "0e2e00000000000000000000000000a1",  // ordinary identifiers stay as they are
      "a\"b",
      "back\\slash",
      std::string("nul\0x", 5),
      "\x01\x1f\n\r\t\b\f",
      "кириллица \xe2\x82\xac",
      "\x7f",
  };
  for (const std::string& s : cases) {
    std::string text = "\"" + JsonEscape(s) + "\"";
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed.get<std::string>(), s) << text;
  }
  EXPECT_EQ(JsonEscape("0e2e-id"), "0e2e-id");
  EXPECT_EQ(JsonEscape("\x01"), "\\u0001");
}

TEST(TrimLineEnd, DropsEveryTrailingCarriageReturnAndLineFeed) {
  EXPECT_EQ(TrimLineEnd("{}\r\n\n\r"), "{}");
  EXPECT_EQ(TrimLineEnd("a\rb\n"), "a\rb");
  EXPECT_EQ(TrimLineEnd("\n"), "");
}

}  // namespace
}  // namespace node
