/*
 * Tests the cry2cat reader as a separate process and compares its exit code, standard output and
 * standard error. Encrypted log files are written either through the TLog singleton or by joining
 * a header and records directly. The binary at CRY2CAT_PATH runs with its output captured in
 * files. The fixture points XDG_DATA_HOME and the app log path into a temporary folder, and it
 * destroys the logger before and after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/log.h"
#include "foundation/log_crypt.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ReaderRun {
  int exit_code = -1;
  std::string out, err;
};

// Runs the reader with its output sent to files in `dir`.
ReaderRun RunReader(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {CRY2CAT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = dir / "out.txt", err = dir / "err.txt";
  platform::StartOptions options;
  options.stdout_file = out;
  options.stderr_file = err;
  // exit_code stays -1 unless the process exited normally, so a crash or a signal fails the exit
  // code checks.
  const platform::SpawnResult run = platform::SpawnAndWait(argv, options, -1);
  ReaderRun r;
  if (run.kind == platform::SpawnResult::Kind::Exited) r.exit_code = run.exit_code;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

class Cry2CatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    // Destroys the singleton first, so the instance built next is a fresh one created after
    // XDG_DATA_HOME is set.
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath((root_ / "app").string());
  }
  void TearDown() override {
    TLog::DestroyInstance();
  }
  test::TempDir tmp_;
  fs::path root_;
};

TEST_F(Cry2CatTest, PrintsLinesWrittenByTheLogger) {
  TLog& log = TLog::GetInstance();
  const std::string pass = "Пароль точки 42";
  // Covers a JSON request, a Cyrillic response, an empty lmClear entry and a 5000-byte line.
  const struct {
    std::string text;
    TLogMsgType type;
  } lines[] = {{"{\"cmd\":\"status\"}", lmRequest}, {"ответ сервера", lmResponse}, {"", lmClear},
               {std::string(5000, 'x'), lmInfo}};
  for (const auto& l : lines) {
    log.SetCrypt(true);
    log.SetPassphrase(pass);
    log.Add(l.text, l.type, "Exchange");
  }
  // Takes the first entry under app as the day folder the logger made.
  fs::path day = fs::directory_iterator(root_ / "app")->path();
  const fs::path file = day / "Exchange.cry2";
  std::string expected;
  // The expected text comes from the library's own reader, so the test checks that the tool prints
  // exactly what ReadCryptLogFile returns, with no byte added or dropped.
  for (const auto& line : ReadCryptLogFile(file.string(), pass)) expected += line;
  ASSERT_NE(expected.find("[Request]\r\n{\"cmd\":\"status\"}\r\n"), std::string::npos);
  ASSERT_NE(expected.find("[Response]\r\nответ сервера\r\n"), std::string::npos);

  const ReaderRun r = RunReader(root_, {file.string(), pass});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

TEST_F(Cry2CatTest, BadFilesReportTheErrorText) {
  std::string good = CryptFileHeader() + MakeCryptRecord("line one\r\n", "pw");
  const fs::path truncated = root_ / "truncated.cry2";
  // The second record is cut to 20 bytes: the tool still prints the whole first record, then fails
  // with exit code 1.
  std::ofstream(truncated, std::ios::binary) << good + MakeCryptRecord("line two\r\n", "pw").substr(0, 20);
  ReaderRun r = RunReader(root_, {truncated.string(), "pw"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "line one\r\n");
  EXPECT_EQ(r.err, "Invalid file format\n");

  // A wrong passphrase gives the same format error text.
  r = RunReader(root_, {truncated.string(), "wrong"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Invalid file format\n");

  r = RunReader(root_, {(root_ / "missing.cry2").string(), "pw"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos);

  // With only the file name and no passphrase, the tool gives the usage exit code 2.
  r = RunReader(root_, {truncated.string()});
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
}  // namespace tp
