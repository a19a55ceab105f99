#include "glimra/proxy/cmd/secret_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimra {
namespace {

TEST(ScrubSecretArgsTest, BlanksOnlyTheNamedOptionsValues) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{"Glimra", "-vncPass", "s3cret", "-tcpPort", "5900"},
       {"Glimra", "-vncPass", "xxxxxx", "-tcpPort", "5900"}},
      {{"Glimra", "-tcpPort", "0", "-targPass=pw", "-vncPass"},
       {"Glimra", "-tcpPort", "0", "-targPass=xx", "-vncPass"}},
      {{"Glimra", "-vncPassword", "keep", "-target", "h:1"},
       {"Glimra", "-vncPassword", "keep", "-target", "h:1"}},
      // Parsing stops at the first non-option, and so does scrubbing.
      {{"Glimra", "extra", "-vncPass", "left"}, {"Glimra", "extra", "-vncPass", "left"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> store = c.in;
    std::vector<char*> argv;
    for (std::string& s : store) argv.push_back(s.data());
    ScrubSecretArgs(static_cast<int>(argv.size()), argv.data(), {"vncPass", "targPass"});
    EXPECT_EQ(store, c.out);
  }
}

}  // namespace
}  // namespace glimra
