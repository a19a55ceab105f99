#include "server/model/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/log.h"
#include "lib/testing/pg_cluster.h"
#include "lib/testing/test_util.h"
#include "server/model/config/config.h"

namespace {

using testing_util::PgCluster;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

TEST(DatabaseSettingsTest, SectionAndKeysMatchExactly) {
  TempDir tmp;
  std::string path = tmp.File("config.ini");
  WriteFile(path,
            "host=top\n"
            "[Database]\nhost=wrong-case-section\n"
            "[database]\nhost=db:5433\nname=cloud\nHOST=ignored\npassword=p;w\nusername=u\n"
            "[other]\nname=other\n");
  auto s = server::LoadDatabaseSettings(path);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->Database.Host, "db:5433");
  EXPECT_EQ(s->Database.Name, "cloud");
  EXPECT_EQ(s->Database.Username, "u");
  // A ';' after a non-blank is part of the value, not a comment.
  EXPECT_EQ(s->Database.Password, "p;w");

  WriteFile(path, "[other]\nhost=x\n");
  s = server::LoadDatabaseSettings(path);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Database.Host, "");
  EXPECT_EQ(s->Database.Username, "");

  EXPECT_FALSE(server::LoadDatabaseSettings(tmp.File("missing.ini")).ok());
  WriteFile(path, "[database]\nnot ini at all\n");
  EXPECT_FALSE(server::LoadDatabaseSettings(path).ok());
}

TEST(DatabaseTest, UriEscapesUserAndPassword) {
  server::DatabaseConfig c{"10.0.0.1:5432", "cloud", "p@ss:w/rd?#%", "us er@evil"};
  EXPECT_EQ(server::ConnectionUri(c),
            "postgres://us%20er%40evil:p%40ss%3Aw%2Frd%3F%23%25@10.0.0.1:5432/cloud");
}

// Logs of Connect go to a file so the test can look for the password.
class DatabaseClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!PgCluster::Available()) GTEST_SKIP() << "needs root and PostgreSQL";
    ASSERT_TRUE(pg_.Start()) << pg_.error();
    ASSERT_TRUE(pg_.CreateUser(kUser, kPassword)) << pg_.error();
    ASSERT_EQ(pg_.Psql("INSERT INTO host(is_online) VALUES (true), (true), (NULL)"), "");
    log_path_ = tmp_.File("log");
    lib::LogInit(lib::kLogTimeFormat, log_path_, false);
  }
  void TearDown() override { lib::LogInit(lib::kLogTimeFormat, "", false); }
  server::DatabaseConfig Settings(const std::string& password) const {
    return {"127.0.0.1:" + std::to_string(pg_.port()), "postgres", password, kUser};
  }

  static constexpr const char* kUser = "velto@web:app";
  static constexpr const char* kPassword = "s3cr@t:/?#&=%pw";
  PgCluster pg_;
  TempDir tmp_;
  std::string log_path_;
};

TEST_F(DatabaseClusterTest, ConnectsWithEscapedCredentialsAndRunsStatements) {
  server::Database db;
  ASSERT_TRUE(db.Connect(Settings(kPassword), 1, std::chrono::milliseconds(0)).ok())
      << ReadFile(log_path_);
  ASSERT_TRUE(db.Exec("UPDATE host SET is_online = false").ok());
  EXPECT_EQ(pg_.Psql("SELECT count(*) FROM host WHERE is_online IS DISTINCT FROM false"), "0\n");
  base::Status bad = db.Exec("UPDATE no_such_table SET x = 1");
  EXPECT_NE(bad.message().find("no_such_table"), std::string::npos) << bad.message();
  // The pool survives a failed statement.
  EXPECT_TRUE(db.Exec("SELECT 1").ok());
  EXPECT_EQ(ReadFile(log_path_), "");
}

TEST_F(DatabaseClusterTest, IdleConnectionSurvivesDatabaseRestart) {
  server::Database db;
  ASSERT_TRUE(db.Connect(Settings(kPassword), 1, std::chrono::milliseconds(0)).ok());
  ASSERT_TRUE(pg_.Stop());
  ASSERT_TRUE(pg_.Start()) << pg_.error();
  base::Status st = db.Exec("UPDATE host SET is_online = false");
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(pg_.Psql("SELECT count(*) FROM host WHERE is_online IS DISTINCT FROM false"), "0\n");

  ASSERT_TRUE(pg_.Stop());
  EXPECT_FALSE(db.Exec("SELECT 1").ok());
  ASSERT_TRUE(pg_.Start()) << pg_.error();
  EXPECT_TRUE(db.Exec("SELECT 1").ok());
}

TEST_F(DatabaseClusterTest, RefusedLoginIsRetriedAndNeverLogsThePassword) {
  server::Database db;
  const std::string wrong = "wr0ng-pässwörd";
  auto start = std::chrono::steady_clock::now();
  base::Status st = db.Connect(Settings(wrong), 3, std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(st.message(), "Не удалось подключиться к базе данных");
  EXPECT_FALSE(db.connected());
  EXPECT_EQ(db.Exec("SELECT 1").message(), "Не удалось подключиться к базе данных");
  std::string log = ReadFile(log_path_);
  size_t lines = 0;
  for (size_t at = log.find("] Ошибка connect DB: "); at != std::string::npos;
       at = log.find("] Ошибка connect DB: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << log;
  EXPECT_EQ(log.find(wrong), std::string::npos) << log;
  EXPECT_EQ(log.find("wr0ng"), std::string::npos) << log;
}

}  // namespace
