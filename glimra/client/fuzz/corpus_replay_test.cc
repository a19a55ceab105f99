// Replays the fuzzing corpus through the stream check, so every build runs
// the streams that once found faults, and those taken from real encoders.
#include <dirent.h>

#include <string>

#include "glimra/client/fuzz/server_stream_check.h"
#include "glimra/logger/logger.h"
#include "gtest/gtest.h"
#include "lib/testing/test_util.h"

namespace glimra {
namespace {

TEST(ServerStreamCorpusTest, EverySeedReadsCleanly) {
  logger::SetLogLevel("fatal");
  std::string dir = testing_util::SourcePath("fuzz/corpus/glimra_server_stream_fuzzer");
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int files = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string data = testing_util::ReadFile(dir + "/" + e->d_name);
    // Every prefix too: a stream may end anywhere.
    for (size_t cut = 0; cut <= data.size(); cut += 1 + data.size() / 64) {
      CheckServerStream(reinterpret_cast<const uint8_t*>(data.data()), cut);
    }
    CheckServerStream(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++files;
  }
  closedir(d);
  EXPECT_GT(files, 0);
  logger::SetLogLevel("info");
}

}  // namespace
}  // namespace glimra
