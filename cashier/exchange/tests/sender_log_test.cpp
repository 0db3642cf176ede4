/*
 * Checks the sender's logger: its main log name, the line format it shares with the program's log,
 * and the copy kept in the system log directory. It also checks that encrypted request records and
 * plain warnings written from two threads land in separate files without mixing.
 */
#include "exchange/sender_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "exchange_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;

class SenderLogTest : public ::testing::Test {
 protected:
  test::ExchangeInstallation inst_;
  // Taken by reference from GetInstance, so both tests write through the same logger object.
  TCashierSenderLog& log_ = TCashierSenderLog::GetInstance();
};

TEST_F(SenderLogTest, MainLogIsSenderWithBothCopiesAndTheProgramLogFormats) {
  EXPECT_EQ(log_.LogMainName(), "Sender");
  log_.Add("первая");
  log_.Add("предупреждение", lmWarning);
  log_.Add("", lmClear);
  log_.Add("без метки", lmClear);
  // The text is cut to 4 characters with "..." appended, as the fifth line shows.
  log_.Add("0123456789", lmError, 4, true, "Sender");
  log_.Add("в своём журнале", "Hosts");

  // The three leading bytes are checked and skipped before the text is split into lines.
  const std::string text = inst_.LogText("Sender.log");
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  const auto lines = test::SplitLines(text.substr(3));
  ASSERT_EQ(lines.size(), 5u);
  // Each line starts with a fixed 23-character prefix that has a dot at index 2, followed by the
  // level tag.
  EXPECT_EQ(lines[0].substr(23), " [Inf] первая");
  EXPECT_EQ(lines[0][2], '.');
  EXPECT_EQ(lines[1].substr(23), " [Wrn] предупреждение");
  // lmClear writes the text with no prefix, so an empty text gives an empty line.
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "без метки");
  EXPECT_EQ(lines[4].substr(23), " [Err] 0123...");
  // The copy in the system log directory must match the main log byte for byte.
  EXPECT_EQ(test::ReadFileText(inst_.SysLogDir() + "Sender.log"), text);
  EXPECT_NE(inst_.LogText("Hosts.log").find("[Inf] в своём журнале"), std::string::npos);
  // The program's own logger is a different instance with its own main log.
  EXPECT_NE(TLog::GetInstance().LogName(), "Sender");
}

TEST_F(SenderLogTest, EncryptedRecordsAndPlainLinesOfTwoThreadsNeverMix) {
  constexpr int kLines = 200;
  const std::string pass = "ABCDEF0123";
  std::thread requests([&] {
    for (int i = 0; i < kLines; ++i) {
      // Odd lines set crypt and passphrase on the logger itself, and even lines pass them per call
      // through TLogLineOptions. Both paths must end in the same record file.
      if (i % 2) {
        log_.SetCrypt(true);
        log_.SetPassphrase(pass);
        log_.Add("{\"n\":" + std::to_string(i) + "}", lmRequest, "payments");
      } else {
        TLogLineOptions o;
        o.Crypt = true;
        o.Passphrase = pass;
        log_.Add("{\"n\":" + std::to_string(i) + "}", lmRequest, "payments", o);
      }
    }
  });
  std::thread warnings([&] {
    for (int i = 0; i < kLines; ++i) log_.Add("warning " + std::to_string(i), lmWarning);
  });
  requests.join();
  warnings.join();

  // Decrypted with the passphrase, the records must come back in write order, each under the
  // [Request] header.
  const auto records = inst_.CryLines("payments", pass);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i)
    EXPECT_NE(records[i].find("[Request]\r\n{\"n\":" + std::to_string(i) + "}"), std::string::npos);
  const auto plain = test::SplitLines(inst_.LogText("Sender.log").substr(3));
  ASSERT_EQ(plain.size(), static_cast<std::size_t>(kLines));
  for (const auto& l : plain) EXPECT_NE(l.find("[Wrn] warning "), std::string::npos);
  // Neither a plain payments.log nor an encrypted Sender file is created, so the two kinds of
  // output never cross.
  EXPECT_FALSE(fs::exists(inst_.LogDir() + "payments.log"));
  EXPECT_FALSE(fs::exists(inst_.LogDir() + "Sender.cry2"));
}

}  // namespace
}  // namespace tp
