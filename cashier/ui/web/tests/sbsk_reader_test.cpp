// The transport-card reader through the automation layer: the bridge's
// default factory against the registered stand-in library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "automation/automation.h"
#include "foundation/log.h"
#include "key_fixture.h"
#include "temp_dir.h"
#include "web/cef_processor.h"
#include "web_fixture.h"

namespace tp {
namespace {

using A = TCefArg;

// Turns a processor result into one comparable string: "<unhandled>" when it was not handled,
// markers for a bool, strings as they are, and "<other>" for any other alternative.
std::string Text(const TCefResult& r) {
  if (!r.Handled) return "<unhandled>";
  if (const bool* b = std::get_if<bool>(&r.Value)) return *b ? "<true>" : "<false>";
  if (const std::string* s = std::get_if<std::string>(&r.Value)) return *s;
  return "<other>";
}

class SbskReaderTest : public ::testing::Test {
 protected:
  // Points the automation registry at an ini file in this test's temp directory, and sets
  // TILLPOST_SBSK_JOURNAL to the journal file that the tests read back as the record of reader
  // calls.
  void SetUp() override {
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    automation::SetRegistryPath(dir_ / "automation.ini");
    ::setenv("TILLPOST_SBSK_JOURNAL", (dir_ / "journal.txt").c_str(), 1);
  }
  void TearDown() override {
    // Clears the registry path so no later test reads this temp ini.
    automation::SetRegistryPath({});
    ::unsetenv("TILLPOST_SBSK_JOURNAL");
  }
  void Register(const std::string& library) {
    // The stream truncates the file on each call, so each registration replaces the previous one.
    std::ofstream(dir_ / "automation.ini") << "[" << kCardReaderClass << "]\nLibrary=" << library << "\n";
  }
  std::string Journal() {
    // When the journal was never written, the stream fails and the result is empty.
    std::ifstream in(dir_ / "journal.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  test::Installation inst_{{}, false};
  test::TempDir dir_;
};

// A failed load is not cached: after the library is registered, the same processor creates the
// reader on a later call.
TEST_F(SbskReaderTest, DefaultFactoryCreatesTheRegisteredReaderOnce) {
  TCefProcessor cef;
  // A registered library that is missing: not created, tried again next time.
  Register(dir_ / "missing-sbsk.so");
  EXPECT_EQ(Text(cef.Execute("UMarshCheck", {})), "<false>");
  // The load failure is logged under the UMarshCheck tag.
  EXPECT_NE(test::LogText(TLog::GetInstance().LogName()).find("[TCefUMarshProcessor.UMarshCheck] ["), std::string::npos);
  Register(SBSK_SIM_PATH);
  EXPECT_EQ(Text(cef.Execute("UMarshConfig", {A::Int(5), A::Text("Считыватель 1")})), "<true>");
  // The answer is "OK;" followed by the configured port, the reader name and the message.
  EXPECT_EQ(Text(cef.Execute("UMarshCardMessage", {A::Text("{\"cmd\":\"read\"}")})),
            "OK;5;Считыватель 1;{\"cmd\":\"read\"}");
  // A reply starting "FAIL:" becomes "ERROR:" with the text that follows.
  EXPECT_EQ(Text(cef.Execute("UMarshCardMessage", {A::Text("FAIL:нет карты")})), "ERROR: нет карты");
  EXPECT_EQ(Text(cef.Execute("UMarshCheck", {})), "<true>");
  // "created" appears once although four calls were made after registration, so the reader is
  // created once and reused.
  EXPECT_EQ(Journal(),
            "created\nsbskComPort 5\nsmReaderName Считыватель 1\nprocessMessage {\"cmd\":\"read\"}\n"
            "processMessage FAIL:нет карты\n");
}

TEST_F(SbskReaderTest, NoRegistrationAnswersAsWithoutAReader) {
  TCefProcessor cef;
  EXPECT_EQ(Text(cef.Execute("UMarshCheck", {})), "<false>");
  // Without a reader, messages answer "ERROR: Not init" and configuration returns false.
  EXPECT_EQ(Text(cef.Execute("UMarshCardMessage", {A::Text("x")})), "ERROR: Not init");
  EXPECT_EQ(Text(cef.Execute("UMarshConfig", {A::Int(1), A::Text("R")})), "<false>");
  EXPECT_NE(test::LogText(TLog::GetInstance().LogName())
                .find("[TCefUMarshProcessor.UMarshCheck] [Недопустимая строка с указанием класса [ATMInteraction.SBSKInteraction]]"),
            std::string::npos);
  // Nothing reaches the journal when no library was registered.
  EXPECT_EQ(Journal(), "");
}

}  // namespace
}  // namespace tp
