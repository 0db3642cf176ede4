#include "foundation/global_vars.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "key_fixture.h"
#include "platform/ini.h"
#include "platform/system.h"

using namespace tp;

TEST(GlobalVars, LayoutFromProgramFolder) {
  TGlobalVars v = ComputeGlobalVars("/opt/tillpost/Program", {});
  EXPECT_EQ(v.AppPath, "/opt/tillpost/Program/");
  EXPECT_EQ(v.UserDataPath, "/opt/tillpost/UserData/");
  EXPECT_EQ(v.ToolsPath, "/opt/tillpost/Tools/");
  EXPECT_EQ(v.ConfigPath, "/opt/tillpost/UserData/Config/");
  EXPECT_EQ(v.FlagsPath, "/opt/tillpost/UserData/Flags/");
  EXPECT_EQ(v.LogPath, "/opt/tillpost/UserData/Log/");
  EXPECT_EQ(v.PaysPath, "/opt/tillpost/UserData/Pays/");
  EXPECT_EQ(v.SMSPath, "/opt/tillpost/UserData/SMS/");
  EXPECT_EQ(v.EncashmentsPath, "/opt/tillpost/UserData/Encashments/");
  EXPECT_EQ(v.ReceiptTemplatesPath, "/opt/tillpost/Data/ReceiptTemplates/");
  EXPECT_EQ(v.ReportsPath, "/opt/tillpost/Data/Reports/");
  EXPECT_EQ(v.PaymentsDB, "/opt/tillpost/UserData/Database/payments.db");
  EXPECT_EQ(v.SMSDB, "/opt/tillpost/UserData/Database/SMS.db");
  EXPECT_EQ(v.CashDB, "/opt/tillpost/UserData/Database/cash.db");
  EXPECT_EQ(v.FiscalIni, "/opt/tillpost/UserData/Config/Fiscal.ini");
  EXPECT_EQ(v.HomePage, "/opt/tillpost/Site/index.html");
  EXPECT_EQ(v.SitePath, "/opt/tillpost/Site/");
  EXPECT_EQ(v.SoundPath, "/opt/tillpost/Site/sound/");
  EXPECT_FALSE(v.DevMode);
  EXPECT_EQ(v.CertFile, "/opt/tillpost/UserData/Cert/Certificate.pem");
}

TEST(GlobalVars, DevSwitchSelectsTestCertificate) {
  for (const char* sw : {"-dev", "/DEV", "-Dev"}) {
    TGlobalVars v = ComputeGlobalVars("/opt/x/Program/", {"login=a", sw});
    EXPECT_TRUE(v.DevMode) << sw;
    EXPECT_EQ(v.CertFile, "/opt/x/UserData/Cert/Certificate-test.pem");
  }
  EXPECT_FALSE(ComputeGlobalVars("/opt/x/Program/", {"dev", "--dev", "-develop"}).DevMode);
}

TEST(GlobalVars, HomePageFromTerminalIni) {
  test::Installation inst;
  platform::IniFile(GlobalVars().TerminalIni).WriteString("Terminal", "Homepage", "../Site2\\start.html");
  TGlobalVars v = ComputeGlobalVars(inst.program(), {});
  EXPECT_EQ(v.HomePage.front(), '/');
  EXPECT_EQ(v.HomePage.substr(v.HomePage.size() - 17), "/Site2/start.html");
  EXPECT_EQ(v.SitePath + "start.html", v.HomePage);
}

TEST(GlobalVars, KeysFromTheKeyFile) {
  test::Installation inst;
  EXPECT_EQ(GetMoneyStorageKey(), "bNm!9xZpLk#7wQ(6dS*4aP^2oIUv5%We8&rT$3yH");
  EXPECT_EQ(GetStringCipherKey(), "Hy3$Tr&8eW%5vUIo2^Pa4*Sd6(Qw7#kLpZx9!mNb");
  EXPECT_EQ(GetTestCertSeed(), "5670984321");
  EXPECT_EQ(GetCertPassword(true), "B88BAA978937D3FCA6CF0C991B441552");
  struct stat st{};
  ASSERT_EQ(::stat(GlobalVars().KeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GlobalVars, MachineBoundCertPasswordAndLogPassphrase) {
  test::Installation inst;
  test::TempDir ids;
  std::ofstream(ids / "machine-id") << "0a1b2c3d4e5f60718293a4b5c6d7e8f9\n";
  platform::SetMachineIdFileOverride(ids / "machine-id");
  EXPECT_EQ(GetVolumeSerial(), "0A1B2C3D");
  EXPECT_EQ(GetCertPassword(false),
            "E338D3F8D184ED37FAEA949750482FB69A82C95E03AEB873A88E35B260E7181225A0CF717A8DCCFFD96588BA0583415E"
            "351FB5AEB120C988EE3798CBC9AEBE814C2AF25960181D040F37F990F500A2EA2B26F3B5766FF2800A59C454F591E502"
            "460059C044479F5E");
  std::ofstream(ids / "zero-id") << "00000a1b2c3d4e5f60718293a4b5c6d7\n";
  platform::SetMachineIdFileOverride(ids / "zero-id");
  EXPECT_EQ(GetVolumeSerial(), "00000A1B");
  platform::SetMachineIdFileOverride("");

  const std::string p = GetLogPassphrase("kassa01");
  EXPECT_EQ(p,
            "958A98A670AA071D47789E4EC83D870CE4615FCF4399F2DEA88F0FEA6449147450702967A2D3C9EE8D0285C976C2179F"
            "E8FD159AAA8299B49C0975D44DA8DF954930A070A2E11FDE242F54D943BA8EACDB037A83F9FFE53A45ABA8D4AC13CC0A"
            "E11B97E4A2CCC153030206FC76FE8678DA6CEA8D8A9E98615958D2E095AB057517317F098EBC092AA88F235E");
  EXPECT_EQ(GetLogPassphrase("KASSA01"), p);
  EXPECT_NE(GetLogPassphrase("kassa02"), p);
}

TEST(GlobalVars, MissingOrDamagedKeyFileGivesNoKeys) {
  test::Installation inst({}, false);
  EXPECT_EQ(GetStringCipherKey(), "");
  EXPECT_EQ(GetCertPassword(true), "");
  EXPECT_EQ(GetLogPassphrase("x"), "");
  WriteKeyFile(GlobalVars().KeyFile, {"short", "Zx9!mNb", "Hy3$Tr", "Uv5%We8&", "Io2^Pa4*Sd6("},
               test::kSeedPieces);
  EXPECT_EQ(GetMoneyStorageKey(), "");
}

TEST(GlobalVars, CertificateBody) {
  test::TempDir dir;
  struct Case {
    const char* text;
    const char* body;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAbc=\r\n-----END CERTIFICATE-----\r\n\r\n"
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\r\nxx\r\n-----END ENCRYPTED PRIVATE KEY-----\r\n",
       "MIIB\r\nAbc="},
      {"-----BEGIN CERTIFICATE-----\nonly begin\n", ""},
      {"no markers", ""},
  };
  for (auto& c : cases) {
    std::ofstream(dir / "c.pem", std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(ReadCertificateBody(dir / "c.pem"), c.body);
  }
  EXPECT_EQ(ReadCertificateBody(dir / "missing.pem"), "");
}
