// The enrolment wizard against the server stand-in: the files it leaves, the
// workstation's use of them, the server's answers and the failures.
#include <gtest/gtest.h>

#include "enrol_fixture.h"
#include "enroller/key_request.h"
#include "exchange/connect.h"
#include "foundation/ini_helpers.h"
#include "gate/test_ca.h"
#include "gate/test_proxy.h"
#include "platform/ini.h"

namespace tp {
namespace {

using test::EnrolDesk;
using test::ReadFileText;
using test::RecordingView;

const char* const kRegCaption = "Ошибка регистрации точки";

std::string SenderValue(const std::string& section, const std::string& key) {
  return platform::IniFile(GlobalVars().SenderIni).ReadString(section, key, "<none>");
}

// The workstation's request through its server connection; true when it succeeds.
bool WorkstationPosts(EnrolDesk& desk) {
  test::SetSenderIni("hosts", "host1", "127.0.0.1:" + std::to_string(desk.server().HttpsPort()));
  desk.server().ClearRequests();
  TConnect connect;
  nlohmann::json request = nlohmann::json::object(), response;
  const bool ok = connect.Post("cashier-point-param", request, response, true);
  const auto reqs = desk.server().Requests();
  return ok && !reqs.empty() && reqs.back().path == "/gate/" && reqs.back().client_cn == test::kLogin;
}

TEST(EnrolWizardTest, EnrolmentLeavesTheCertificateAndTheLoginThatTheWorkstationUses) {
  EnrolDesk desk;
  RecordingView view;
  TEnrolWizard w(&view);
  w.ApplySettings([&] {
    TEnrolSettings s = w.Settings();
    s.ConfigName = "kz";
    return s;
  }());
  ASSERT_TRUE(EnrolDesk::Enrol(w)) << (view.boxes.empty() ? "" : view.boxes[0].text);
  EXPECT_TRUE(view.boxes.empty());
  EXPECT_EQ(w.Page(), TWizardPage::pFinish);
  EXPECT_EQ(view.pages, (std::vector<TWizardPage>{TWizardPage::pPointInfo, TWizardPage::pWait, TWizardPage::pFinish}));
  EXPECT_TRUE(desk.reg().Violations().empty()) << desk.reg().Violations()[0];

  // Only the certificate file, private to its owner; the key is never on disk alone.
  EXPECT_EQ(EnrolDesk::CertFolderFiles(), std::vector<std::string>{"Certificate.pem"});
  const std::string file = GlobalVars().UserDataPath + "Cert/Certificate.pem";
  EXPECT_EQ(GlobalVars().CertFile, file);
  EXPECT_EQ(EnrolDesk::Mode(file), 0600);
  const std::string text = ReadFileText(file);
  const std::string cert = desk.reg().IssuedCertificate(test::kLogin);
  ASSERT_FALSE(cert.empty());
  ASSERT_EQ(text.substr(0, cert.size() + 2), cert + "\n\n");  // byte for byte, as the payment sign needs
  const std::string key = text.substr(cert.size() + 2);
  EXPECT_EQ(key.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(KeyMatchesCertificate(key, GetCertPassword(false), cert));
  EXPECT_FALSE(KeyMatchesCertificate(key, "wrong", cert));
  EXPECT_EQ(ReadCertificateBody(file), sim::RegService::CertificateBody(cert));

  EXPECT_EQ(SenderValue("Main", "Login"), test::kLogin);
  EXPECT_EQ(SenderValue("Main", "ConfigName"), "kz");

  const TFinishInfo& f = w.Finish();
  EXPECT_FALSE(f.Failed);
  EXPECT_EQ(f.PointId, "1001");
  EXPECT_EQ(f.PointName, "Демо-касса");
  EXPECT_EQ(f.AgentDoc, "Д-2026/17");
  EXPECT_EQ(f.Notice.rfind("Регистрация точки успешно завершена.\r\nСрок действия ключа истекает " + w.PeriodEnd() +
                               "\r\nПо истечении этого срока нужно\r\nповторить процедуру регистрации.",
                           0),
            0u)
      << f.Notice;
  EXPECT_FALSE(w.CertSerial().empty());

  // The one-time password is used up.
  RecordingView again_view;
  TEnrolWizard again(&again_view);
  EXPECT_FALSE(EnrolDesk::Enrol(again));
  EXPECT_EQ(ReadFileText(file), text);  // the certificate of the first run stays

  InitGlobalVars(GlobalVars().AppPath, {}, true);  // the workstation starts
  EXPECT_TRUE(WorkstationPosts(desk));
}

TEST(EnrolWizardTest, TheExchangeIsLoggedEncryptedWithoutTheOneTimePassword) {
  EnrolDesk desk;
  RecordingView view;
  TEnrolWizard w(&view);
  ASSERT_TRUE(EnrolDesk::Enrol(w));
  const std::string name = TLog::GetInstance().LogName();
  const auto lines = desk.inst().CryLines(name, GetLogPassphrase(test::kLogin));
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("[Host] https://127.0.0.1:"), std::string::npos) << all;
  EXPECT_NE(all.find("\"type\":\"point_register\""), std::string::npos);
  EXPECT_NE(all.find("[Response]"), std::string::npos);
  EXPECT_EQ(all.find(test::kOneTimePass), std::string::npos);
  EXPECT_EQ(all.find("point_pass"), std::string::npos);
  EXPECT_EQ(desk.inst().LogText(name + ".log").find(test::kOneTimePass), std::string::npos);
}

TEST(EnrolWizardTest, DevEnrolmentServesTheDevWorkstation) {
  EnrolDesk desk({"-dev"});
  RecordingView view;
  TEnrolWizard w(&view);
  ASSERT_TRUE(EnrolDesk::Enrol(w));
  EXPECT_EQ(EnrolDesk::CertFolderFiles(), std::vector<std::string>{"Certificate-test.pem"});
  const std::string text = ReadFileText(GlobalVars().CertFile);
  const std::string cert = desk.reg().IssuedCertificate(test::kLogin);
  const std::string key = text.substr(cert.size() + 2);
  EXPECT_TRUE(KeyMatchesCertificate(key, GetCertPassword(true), cert));
  EXPECT_FALSE(KeyMatchesCertificate(key, GetCertPassword(false), cert));
  InitGlobalVars(GlobalVars().AppPath, {"-dev"}, true);
  EXPECT_TRUE(WorkstationPosts(desk));
}

TEST(EnrolWizardTest, ReplyCodesAreJudgedByTheTable) {
  struct Case {
    nlohmann::json reply;
    bool ok;
    std::string text;  // of the box
    bool back_to_login = false;
  };
  const std::string busy =
      "Временная ошибка сервера ПС «Зарвекс»,\r\nпопробуйте позднее или обратитесь в службу поддержки.\r\n\r\n";
  const std::vector<Case> cases = {
      {{{"rc", 1}, {"CountryName", "RU"}}, true, ""},
      {{{"CountryName", "RU"}}, true, ""},
      {{{"rc", 0}}, true, ""},
      {{{"rc", 2}, {"msg", "X"}}, false, "\r\n\r\nX"},
      {{{"rc", 4294967297LL}, {"msg", "low bits"}}, true, ""},  // low 32 bits: 1
      {{{"rc", -6}, {"msg", "m"}},
       false,
       "Не задан одноразовый пароль\r\nВойдите в личный кабинет и установите одноразовый пароль для регистрации "
       "точки.\r\n\r\nm"},
      {{{"rc", -2}, {"msg", "m"}},
       false,
       "Ошибка формирования запроса, пожалуйста,\r\nобратитесь в службу поддержки.\r\n\r\nm"},
      {{{"rc", -5}, {"msg", "m"}}, false, busy + "m"},
      {{{"rc", -4}}, false, busy},
      {{{"rc", -1}}, false, busy},
      {{{"rc", -3}, {"msg", "m"}},
       false,
       "Не верные логин или одноразовый пароль.\r\nПроверьте правильность заполнения регистрационных "
       "данных.\r\n\r\nm",
       true},
      {{{"rc", -7}}, false,
       "Не верные логин или одноразовый пароль.\r\nПроверьте правильность заполнения регистрационных данных.\r\n\r\n",
       true},
  };
  EnrolDesk desk;
  for (const Case& c : cases) {
    desk.server().Queue("/reg/", sim::GateReply::Json(c.reply));
    RecordingView view;
    TEnrolWizard w(&view);
    w.PointLogin = "any";
    w.Next();
    w.Next();
    EXPECT_EQ(w.RequestPointParams(), c.ok) << c.reply.dump();
    EXPECT_EQ(w.StatusCode(), 200);
    if (c.ok) {
      EXPECT_TRUE(view.boxes.empty()) << c.reply.dump();
      continue;
    }
    ASSERT_EQ(view.boxes.size(), 1u) << c.reply.dump();
    EXPECT_EQ(view.boxes[0].text, c.text);
    EXPECT_EQ(view.boxes[0].caption, kRegCaption);
    EXPECT_EQ(w.Page(), c.back_to_login ? TWizardPage::pPointInfo : TWizardPage::pWait) << c.reply.dump();
  }
}

TEST(EnrolWizardTest, WrongPasswordReturnsToTheLoginPageWithTheValues) {
  EnrolDesk desk;
  RecordingView view;
  TEnrolWizard w(&view);
  EXPECT_FALSE(EnrolDesk::Enrol(w, test::kLogin, "000000"));
  EXPECT_EQ(w.Page(), TWizardPage::pPointInfo);
  EXPECT_EQ(w.PointLogin, test::kLogin);
  EXPECT_EQ(w.TempPassword, "000000");
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_TRUE(EnrolDesk::CertFolderFiles().empty());
  // Mended, the same window enrols.
  w.TempPassword = test::kOneTimePass;
  w.Next();
  w.RunEnrolment();
  EXPECT_TRUE(w.EnrolResult());
  EXPECT_EQ(w.Page(), TWizardPage::pFinish);
}

TEST(EnrolWizardTest, ServerErrorShowsItsCodeAndLogsTheRequestHeaders) {
  EnrolDesk desk;
  desk.server().Queue("/reg/", sim::GateReply::Text(500, "boom"));
  RecordingView view;
  TEnrolWizard w(&view);
  EXPECT_FALSE(EnrolDesk::Enrol(w));
  EXPECT_EQ(w.StatusCode(), 500);
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].text,
            "Временная ошибка сервера ПС «Зарвекс»,\r\nпопробуйте позднее или обратитесь в службу поддержки\r\n"
            "сообщив следующую информацию\r\n\r\n500 - Internal Server Error");
  EXPECT_EQ(view.boxes[0].caption, kRegCaption);
  const auto lines = desk.inst().CryLines(TLog::GetInstance().LogName(), GetLogPassphrase(test::kLogin));
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  const std::size_t headers = all.find("[Headers] ");
  ASSERT_NE(headers, std::string::npos) << all;
  EXPECT_NE(all.find("Request-Encoding= gzip", headers), std::string::npos) << all;
  EXPECT_TRUE(w.Finish().Failed);
  EXPECT_EQ(w.Finish().Notice,
            "Регистрация точки не удалась.\r\nПроверте правильность данных\r\nили повторите попытку позже.");
  EXPECT_EQ(w.Page(), TWizardPage::pFinish);
  EXPECT_TRUE(EnrolDesk::CertFolderFiles().empty());
}

TEST(EnrolWizardTest, MissingEmailAddressFailsKeyGenerationAndKeepsAnEarlierCertificate) {
  EnrolDesk desk;
  const std::string earlier = GlobalVars().CertFile;
  sim::TestCA::WriteFile(earlier, "earlier enrolment\n");
  sim::RegPoint p = sim::DemoRegPoint(test::kLogin, test::kOneTimePass);
  p.subject.erase("EmailAddress");
  desk.reg().SetPoint(p);
  RecordingView view;
  TEnrolWizard w(&view);
  EXPECT_FALSE(EnrolDesk::Enrol(w));
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].caption, "Ошибка генерации ключа");
  EXPECT_EQ(view.boxes[0].text.rfind("Генерация ключей не удалась.\r\n", 0), 0u);
  EXPECT_NE(view.boxes[0].text.find("EmailAddress"), std::string::npos);
  EXPECT_TRUE(w.Finish().Failed);
  EXPECT_EQ(desk.server().RequestCount(), 1u);  // no registration was asked
  EXPECT_EQ(EnrolDesk::CertFolderFiles(), std::vector<std::string>{"Certificate.pem"});
  EXPECT_EQ(ReadFileText(earlier), "earlier enrolment\n");
}

TEST(EnrolWizardTest, ServerOfAnUnknownAuthorityIsRefused) {
  EnrolDesk desk;
  test::TempDir other;
  sim::TestCA::WriteFile(other / "ca.pem", sim::TestCA("Other CA").CACertPem());
  test::SetSenderIni("main", "CAFile", other / "ca.pem");
  RecordingView view;
  TEnrolWizard w(&view);
  EXPECT_FALSE(EnrolDesk::Enrol(w));
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].caption, "Ошибка связи с сервером ПС «Зарвекс»");
  EXPECT_EQ(view.boxes[0].text.rfind("Пожалуйста, проверьте наличие соединения с Internet\r\n", 0), 0u);
  EXPECT_EQ(desk.server().RequestCount(), 0u);
  EXPECT_TRUE(EnrolDesk::CertFolderFiles().empty());
}

TEST(EnrolWizardTest, RedirectsLeaveNeitherHttpsNorTheHost) {
  EnrolDesk desk;
  const std::string port = std::to_string(desk.server().HttpsPort());
  desk.server().Queue("/reg/", sim::GateReply::Redirect("https://localhost:" + port + "/reg/"));
  RecordingView view;
  TEnrolWizard w(&view);
  w.PointLogin = test::kLogin;
  w.TempPassword = test::kOneTimePass;
  EXPECT_FALSE(w.RequestPointParams());
  EXPECT_EQ(w.StatusCode(), 302);
  EXPECT_EQ(desk.server().RequestCount(), 1u);
  // A relative one on the same server is followed.
  desk.server().Queue("/reg/", sim::GateReply::Redirect("/reg/"));
  EXPECT_TRUE(w.RequestPointParams());
  EXPECT_EQ(w.Subject().EmailAddress, "point@demo.example");
}

TEST(EnrolWizardTest, ProxySettingsAreKeptAsAnHttpProxyWithAnEncipheredPassword) {
  EnrolDesk desk;
  sim::TestProxy proxy(sim::TestProxy::Kind::Http, "agent", "pw-Секрет");
  proxy.Start();
  {
    RecordingView view;
    TEnrolWizard w(&view);
    TEnrolSettings s = w.Settings();
    EXPECT_FALSE(s.UseProxy);
    s.UseProxy = true;
    s.ProxyKind = TEnrolProxyType::pSocks5;
    s.ProxyHost = "127.0.0.1";
    s.ProxyPort = std::to_string(proxy.Port());
    s.ProxyUser = "agent";
    s.ProxyPass = "pw-Секрет";
    w.ApplySettings(s);
    EXPECT_EQ(w.ProxyType(), TEnrolProxyType::pHttp);
    EXPECT_EQ(SenderValue("proxy", "type"), "http");
    const std::string stored = SenderValue("proxy", "pass");
    EXPECT_NE(stored, "pw-Секрет");
    EXPECT_EQ(ReadFileText(GlobalVars().SenderIni).find("pw-"), std::string::npos);
    ASSERT_TRUE(EnrolDesk::Enrol(w)) << (view.boxes.empty() ? "" : view.boxes[0].text);
  }
  ASSERT_FALSE(proxy.Records().empty());
  EXPECT_TRUE(proxy.Records().back().accepted);
  EXPECT_EQ(proxy.Records().back().user, "agent");

  // A new window shows what was stored; the workstation goes through the proxy too.
  RecordingView view;
  TEnrolWizard w(&view);
  EXPECT_TRUE(w.Settings().UseProxy);
  EXPECT_EQ(w.Settings().ProxyKind, TEnrolProxyType::pHttp);
  EXPECT_EQ(w.Settings().ProxyPass, "pw-Секрет");
  const std::size_t before = proxy.Records().size();
  EXPECT_TRUE(WorkstationPosts(desk));
  EXPECT_GT(proxy.Records().size(), before);
  EXPECT_TRUE(proxy.Records().back().accepted);

  // The workstation still reads a password stored in the clear.
  test::SetSenderIni("proxy", "pass", "pw-Секрет");
  EXPECT_TRUE(WorkstationPosts(desk));
  EXPECT_TRUE(proxy.Records().back().accepted);

  // Unchecked: no proxy, the section is gone.
  w.ApplySettings([&] {
    TEnrolSettings s = w.Settings();
    s.UseProxy = false;
    return s;
  }());
  EXPECT_EQ(w.ProxyType(), TEnrolProxyType::pNone);
  EXPECT_FALSE(platform::IniFile(GlobalVars().SenderIni).SectionExists("proxy"));
}

}  // namespace
}  // namespace tp

namespace tp {
namespace {

TEST(EnrolWizardTest, AStoredSocksProxyCarriesTheEnrolment) {
  test::EnrolDesk desk;
  sim::TestProxy proxy(sim::TestProxy::Kind::Socks5, "agent", "pw");
  proxy.Start();
  test::SetSenderIni("proxy", "type", "Socks5");
  test::SetSenderIni("proxy", "host", "127.0.0.1");
  test::SetSenderIni("proxy", "port", std::to_string(proxy.Port()));
  test::SetSenderIni("proxy", "user", "agent");
  test::SetSenderIni("proxy", "pass", EncipherIniSecret("pw"));
  test::RecordingView view;
  TEnrolWizard w(&view);
  EXPECT_EQ(w.ProxyType(), TEnrolProxyType::pSocks5);
  EXPECT_EQ(w.Settings().ProxyKind, TEnrolProxyType::pSocks5);
  ASSERT_TRUE(test::EnrolDesk::Enrol(w)) << (view.boxes.empty() ? "" : view.boxes[0].text);
  ASSERT_FALSE(proxy.Records().empty());
  EXPECT_TRUE(proxy.Records().back().accepted);
  EXPECT_EQ(proxy.Records().back().target, "127.0.0.1:" + std::to_string(desk.server().HttpsPort()));
}

}  // namespace
}  // namespace tp
