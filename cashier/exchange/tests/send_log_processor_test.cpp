/*
 * Checks TSendLogProcessor and its helpers: file refusal, secret-file ids, the cash store reader
 * and the text formatters. The fixture seeds the settings database with point and agent numbers
 * and writes a small config tree. DayLogs fills one day folder. Upload runs a worker with JSON
 * parameters and keeps SendFiles for leftover checks. UploadedArchives takes the file parts of a
 * "sendlog" request, which test::ReadArchive unpacks into archive names and contents. The tests
 * cover the default and filtered file sets, date and mail parameters, blanked passwords, and the
 * refusal of key-named files, links, pipes, secret files and files of other devices. They also
 * cover the golden report text, an unwritable archive folder, and two uploads at once.
 */
#include "exchange/send_log_processor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "archive_reader.h"
#include "operations/money_storage.h"
#include "platform/codepage.h"
#include "worker_fixture.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

// Creates missing parent folders and truncates. Binary mode keeps CR LF exactly as written, which
// the password test compares byte for byte.
void LogWriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives the day-folder form, e.g. 5 March 2024 becomes "2024.03.05". The 16-byte buffer holds the
// 10 characters and the NUL.
std::string DayName(const std::tm& t) {
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y.%m.%d", &t);
  return buf;
}

// Uses the local date, so the folder written is the one an upload with no days takes as today.
std::tm TodayTm() {
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  return lt;
}

// Takes calendar values and shifts year and month to tm's origins. tm_isdst = -1 lets mktime
// decide daylight saving, so 14:07:09 stays 14:07:09 local.
Clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&t));
}

// Entry names as a set, so archive contents compare regardless of order.
std::set<std::string> Keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

class SendLogTest : public test::WorkerTest {
 protected:
  // point_num 1234 and agent_num 77 reappear in the mail subject. Hardware.ini feeds the device
  // part of the report. sub/Extra.ini lands flat in the archive's Config folder. Z.cry2 goes only
  // with "crypt" or "all", and note.txt, not being .ini, never goes.
  void SetUp() override {
    WorkerTest::SetUp();
    Server();
    test::Exec("settings.db",
               "INSERT INTO information_terminal VALUES ('point_num', '1234'), ('agent_num', '77');"
               "INSERT INTO settings VALUES ('use_406_services', '1');");
    const std::string cfg = GlobalVars().ConfigPath;
    LogWriteFile(cfg + "Hardware.ini",
                 "[BillValidator]\nName=CashCode SM\nPartNumber=SM-2072\nStatus=2\n"
                 "[Printer]\nName=Custom VKP-80\nStatus=7\n");
    LogWriteFile(cfg + "sub/Extra.ini", "[a]\nb=1\n");
    LogWriteFile(cfg + "Z.cry2", "crypt");
    LogWriteFile(cfg + "note.txt", "n");
  }
  // The golden test installs a cash reader; clearing it leaves the default reader for the next
  // test.
  void TearDown() override {
    SetTerminalCashReader(nullptr);
    WorkerTest::TearDown();
  }
  // A day folder of logs.
  void DayLogs(const std::string& day) {
    // Sender.log holds its day, so archives of several days can be told apart. Other.log goes only
    // with "log" and not in the default set. sub/Runner.log is flattened into the day, and X.cry2
    // serves "crypt".
    const std::string dir = GlobalVars().LogPath + day + "/";
    LogWriteFile(dir + "Sender.log", "sender " + day);
    LogWriteFile(dir + "Other.log", "other");
    LogWriteFile(dir + "Devices.log", "devices");
    LogWriteFile(dir + "sub/Runner.log", "runner");
    LogWriteFile(dir + "X.cry2", "x");
  }
  // The worker lives on the stack and Run returns only once it has ended. SendFiles is read
  // afterwards so tests can check its archive was removed.
  bool Upload(const json& params, std::function<void(TSendLogProcessor&)> setup = nullptr) {
    TSendLogProcessor worker;
    worker.SetParamsJSON(params);
    if (setup) setup(worker);
    const bool ok = Run(worker);
    sent_files_ = worker.SendFiles();
    return ok;
  }
  // The archives of the uploads, as the stand-in received them.
  std::vector<std::string> UploadedArchives(std::size_t request = 0) {
    auto requests = RequestsOf("sendlog");
    std::vector<std::string> out;
    if (request >= requests.size()) return out;
    for (const auto& part : requests[request].parts)
      if (!part.filename.empty()) out.push_back(part.data);
    return out;
  }

  std::vector<std::string> sent_files_;
};

// Empty parameters mean today only, the standard set and no mail. The request's "files" names the
// archive under Temp/Zipped as the day plus .7z.
TEST_F(SendLogTest, EmptyParametersTakeTheStandardSetOfToday) {
  const std::string day = DayName(TodayTm());
  DayLogs(day);
  EXPECT_TRUE(Upload(json::object()));
  auto requests = RequestsOf("sendlog");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].json.contains("mail"));
  ASSERT_EQ(requests[0].json["files"].size(), 1u);
  EXPECT_EQ(requests[0].json["files"][0], inst_.root() + "UserData/Temp/Zipped/" + day + ".7z");

  const auto archives = UploadedArchives();
  ASSERT_EQ(archives.size(), 1u);
  const auto entries = test::ReadArchive(archives[0]);
  // the key file stays at the point
  EXPECT_EQ(Keys(entries), (std::set<std::string>{"Zarvex/Log/" + day + "/Sender.log", "Zarvex/Log/" + day + "/Devices.log",
                                                  "Zarvex/Log/" + day + "/Runner.log", "Zarvex/Config/Hardware.ini",
                                                  "Zarvex/Config/Extra.ini", "Zarvex/Config/Sender.ini",
                                                  "Zarvex/Config/settings_db.ini"}));
  EXPECT_EQ(entries.at("Zarvex/Log/" + day + "/Runner.log"), "runner");
  // The settings dump writes each table as a section with CR LF lines and blank lines between
  // sections.
  EXPECT_EQ(entries.at("Zarvex/Config/settings_db.ini"),
            "[information_terminal]\r\npoint_num=1234\r\nagent_num=77\r\n\r\n\r\n[settings]\r\nuse_406_services=1\r\n");

  // LZMA at the highest level, every file in one solid stream
  const auto layout = test::ReadLayout(archives[0]);
  ASSERT_EQ(layout.folders.size(), 1u);
  EXPECT_EQ(layout.folders[0].coders, std::vector<std::string>{"030101"});
  // One folder holding every entry: the whole archive is one solid stream.
  EXPECT_EQ(layout.folders[0].streams, entries.size());
  EXPECT_EQ(layout.folders[0].props[0].substr(2), "00000004");  // 64 MiB dictionary

  // nothing stays behind
  EXPECT_FALSE(fs::exists(sent_files_.empty() ? "" : sent_files_[0]));
  EXPECT_FALSE(fs::exists(GlobalVars().UserDataPath + "Temp/ForZip"));
  EXPECT_NE(SenderLog().find("Логи успешно отправлены"), std::string::npos);
}

// Judging by the expectations, a key whose name contains "pass" in any case loses its value. Text
// before the '=', including a trailing space, stays, while the value and spaces after it go.
// Comment lines and surname=Passov, where "Pass" is only in the value, stay unchanged.
TEST_F(SendLogTest, PasswordsAreBlankInTheCopiesThatLeave) {
  const std::string day = DayName(TodayTm());
  DayLogs(day);
  const std::string cfg = GlobalVars().ConfigPath;
  const std::string fiscal =
      "[Mockreg]\r\nAdminPass=30\r\nKKMCashierPass = 7788 \r\nPaperWidth=57\r\n; Pass=kept comment\r\n"
      "[Passwords]\r\nPASSWORD=\"q w\"\r\nPassEmpty=\r\nsurname=Passov\r\n";
  LogWriteFile(cfg + "Fiscal.ini", fiscal);
  LogWriteFile(cfg + "sub/Proxy.ini", "[proxy]\nhost=10.0.0.1\npass=pw-1\nuser=u\n");
  // Owner-only permissions: files the point alone can read are still copied and blanked.
  for (const char* file : {"Fiscal.ini", "sub/Proxy.ini"})
    fs::permissions(cfg + file, fs::perms::owner_read | fs::perms::owner_write);
  // A password row in the settings database is blanked in the dump as well.
  test::Exec("settings.db", "INSERT INTO settings VALUES ('ServerPassword', 'sv-9');");
  EXPECT_TRUE(Upload(json{{"send_params", json::array({"all"})}}));
  const auto archives = UploadedArchives();
  ASSERT_EQ(archives.size(), 1u);
  const auto entries = test::ReadArchive(archives[0]);
  EXPECT_EQ(entries.at("Zarvex/Config/Fiscal.ini"),
            "[Mockreg]\r\nAdminPass=\r\nKKMCashierPass =\r\nPaperWidth=57\r\n; Pass=kept comment\r\n"
            "[Passwords]\r\nPASSWORD=\r\nPassEmpty=\r\nsurname=Passov\r\n");
  EXPECT_EQ(entries.at("Zarvex/Config/Proxy.ini"), "[proxy]\nhost=10.0.0.1\npass=\nuser=u\n");
  const std::string dump = entries.at("Zarvex/Config/settings_db.ini");
  EXPECT_NE(dump.find("\r\nServerPassword=\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("use_406_services=1"), std::string::npos);
  // The point's own files are untouched.
  std::ifstream in(cfg + "Fiscal.ini", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), fiscal);
}

// "crypt" alone takes only .cry2 files, of the day and of the config, plus the settings dump.
TEST_F(SendLogTest, CryptOnly) {
  const std::string day = DayName(TodayTm());
  DayLogs(day);
  EXPECT_TRUE(Upload(json{{"send_params", {"crypt"}}}));
  const auto archives = UploadedArchives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(Keys(test::ReadArchive(archives[0])),
            (std::set<std::string>{"Zarvex/Log/" + day + "/X.cry2", "Zarvex/Config/Z.cry2",
                                   "Zarvex/Config/settings_db.ini"}));
}

// 31 February does not exist, the second is year first, the third uses dashes and 5 is not a text.
// No day is accepted, so nothing is archived or posted, yet the worker reports success.
TEST_F(SendLogTest, InvalidDatesArchiveNothing) {
  DayLogs("2024.02.29");
  EXPECT_TRUE(Upload(json{{"days", {"31.02.2024", "2024.02.29", "29-02-2024", 5}}}));
  EXPECT_TRUE(RequestsOf("sendlog").empty());
  EXPECT_FALSE(fs::exists(GlobalVars().UserDataPath + "Temp/Zipped/2024.02.29.7z"));
}

// "2.3.2024" is accepted without leading zeros and shown as 02.03.2024. 03.03.2024 has no folder,
// so three archives go while the subject lists all four dates. The number among the mails is
// dropped and "unknown" is ignored.
TEST_F(SendLogTest, ThreeDaysInOneRequestWithMail) {
  for (const char* d : {"2024.03.01", "2024.03.02", "2024.03.05"}) DayLogs(d);
  EXPECT_TRUE(Upload(json{{"days", {"01.03.2024", "2.3.2024", "03.03.2024", "05.03.2024"}},
                          {"send_params", {"log", "unknown"}},
                          {"mail", {{"mails", {"ops@example.com", 5, "lead@example.com"}}}}}));
  auto requests = RequestsOf("sendlog");
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0].json;
  EXPECT_EQ(r["files"].size(), 3u);
  EXPECT_EQ(r["mail"]["mails"], (json{"ops@example.com", "lead@example.com"}));
  EXPECT_EQ(r["mail"]["subject"], "Логи: Терминал [1234], Агент [77], Дата [01.03.2024, 02.03.2024, 03.03.2024, 05.03.2024]");
  const auto archives = UploadedArchives();
  ASSERT_EQ(archives.size(), 3u);
  const auto second = test::ReadArchive(archives[1]);
  EXPECT_EQ(second.at("Zarvex/Log/2024.03.02/Sender.log"), "sender 2024.03.02");
  EXPECT_EQ(second.count("Zarvex/Log/2024.03.02/Other.log"), 1u);  // "log": every .log file
}

TEST_F(SendLogTest, DatabaseListTakesPlainNamesOnly) {
  DayLogs(DayName(TodayTm()));
  LogWriteFile(GlobalVars().DatabasePath + "payments.db", "payments");
  LogWriteFile(GlobalVars().DatabasePath + "sub/x.db", "x");
  LogWriteFile(GlobalVars().DatabasePath + ".hidden.db", "h");
  LogWriteFile(GlobalVars().UserDataPath + "outside.db", "o");
  // Of these, only payments.db survives: a plain name of an existing file in the database folder.
  // Parent references, subfolders, absolute paths, the hidden name, the other extension and the
  // missing file all stay.
  EXPECT_TRUE(Upload(json{{"db_list", {"payments.db", "../outside.db", "sub/x.db", "settings.db.txt", ".hidden.db",
                                       "missing.db", "/etc/passwd"}}}));
  const auto entries = test::ReadArchive(UploadedArchives().at(0));
  std::set<std::string> dbs;
  for (const auto& [k, v] : entries)
    if (k.rfind("Zarvex/Database/", 0) == 0) dbs.insert(k);
  EXPECT_EQ(dbs, std::set<std::string>{"Zarvex/Database/payments.db"});
  EXPECT_NE(SenderLog().find("Недопустимое имя базы данных [../outside.db]"), std::string::npos);
}

// Whatever the server asks for, only logs and configuration files leave
// the point, and nothing named like the key file.
TEST_F(SendLogTest, OnlyAllowedFilesLeaveAndNothingNamedLikeTheKeys) {
  const std::string day = DayName(TodayTm());
  DayLogs(day);
  const std::string cfg = GlobalVars().ConfigPath;
  // Every decoy below holds the key file's content, so a leak shows both by name and by content.
  const std::string keys = test::ReadFileText(GlobalVars().KeyFile);
  ASSERT_FALSE(keys.empty());
  for (const char* name : {"Keys.ini.bak", "keys.ini~", "Keys.old.ini", "sub/KEYS.ini", "Keys.2024.cry2", "Copy of Keys.ini", "old_keys.ini"})
    LogWriteFile(cfg + name, keys);
  LogWriteFile(GlobalVars().LogPath + day + "/Keys.copy.log", keys);
  LogWriteFile(cfg + "ServerCA.pem", "certificate");
  LogWriteFile(GlobalVars().LogPath + day + "/core.1234", "memory");
  LogWriteFile(GlobalVars().DatabasePath + "Keys.db", keys);
  // Each file set runs again against the same decoys, including Keys.db asked for by name.
  for (const std::string param : {"all", "std", "log", "crypt"}) {
    SCOPED_TRACE(param);
    // Clearing the requests makes at(0) and UploadedArchives refer to this run only.
    Server().ClearRequests();
    EXPECT_TRUE(Upload(json{{"send_params", {param}}, {"db_list", {"Keys.db"}}}));
    const auto archives = UploadedArchives();
    ASSERT_EQ(archives.size(), 1u);
    const auto entries = test::ReadArchive(archives[0]);
    for (const auto& [name, data] : entries) {
      const std::string file = name.substr(name.rfind('/') + 1);
      // Any entry whose file name contains "keys" in any case, whatever its folder or extension,
      // counts as a leak.
      EXPECT_EQ(platform::LowerCase(file).find("keys"), std::string::npos) << name;
      EXPECT_EQ(data.find(keys), std::string::npos) << name;
      const std::string ext = fs::path(file).extension().string();
      // The certificate, the core file and the database asked for all fail this extension check.
      EXPECT_TRUE(ext == ".log" || ext == ".cry2" || ext == ".ini") << name;
    }
    // the request and its report name none of them either
    const std::string request = RequestsOf("sendlog").at(0).json.dump();
    EXPECT_EQ(request.find("Keys.ini.bak"), std::string::npos);
  }
  // the files that may leave still do ("crypt" ran last)
  const auto entries = test::ReadArchive(UploadedArchives().at(0));
  for (const std::string& name : {"Zarvex/Log/" + day + "/X.cry2", std::string("Zarvex/Config/Z.cry2")})
    EXPECT_EQ(entries.count(name), 1u) << name;
  // The copies of the key file go: the suite's audit allows the key file only.
  for (const char* name : {"Keys.ini.bak", "keys.ini~", "Keys.old.ini", "sub/KEYS.ini", "Keys.2024.cry2", "Copy of Keys.ini", "old_keys.ini"})
    fs::remove(cfg + name);
  fs::remove(GlobalVars().LogPath + day + "/Keys.copy.log");
  fs::remove(GlobalVars().DatabasePath + "Keys.db");
}

// Only regular files with one link, reached without following a link, leave
// the point: links named like logs, settings files or databases stay,
// whatever they point at (the key file, the users' database, a file outside
// the installation), and so do a linked day folder and a pipe.
TEST_F(SendLogTest, LinksNamedLikeLogsStay) {
  const std::string day = DayName(TodayTm());
  DayLogs(day);
  const std::string log_dir = GlobalVars().LogPath + day + "/";
  const std::string cfg = GlobalVars().ConfigPath;
  const std::string db = GlobalVars().DatabasePath;
  const std::string keys = test::ReadFileText(GlobalVars().KeyFile);
  ASSERT_FALSE(keys.empty());
  LogWriteFile(db + "payments.db", "payments");
  if (!fs::exists(GlobalVars().UsersDB)) LogWriteFile(GlobalVars().UsersDB, "users: cashier7 secret");
  const std::string users = test::ReadFileText(GlobalVars().UsersDB);
  test::TempDir outside;
  LogWriteFile(outside / "secret.txt", "outside secret");
  LogWriteFile(outside / "dir/Sender.log", "outside log");
  LogWriteFile(outside / "dir/a.ini", "[a]\nb=outside ini\n");

  const std::vector<std::pair<std::string, std::string>> symlinks = {
      {log_dir + "Link.log", GlobalVars().KeyFile},
      {log_dir + "Users.log", GlobalVars().UsersDB},
      {log_dir + "Out.log", outside / "secret.txt"},
      {log_dir + "linked", outside / "dir"},
      {cfg + "Link.ini", GlobalVars().KeyFile},
      {cfg + "Out.ini", outside / "dir/a.ini"},
      {cfg + "linked", outside / "dir"},
      {db + "link.db", GlobalVars().KeyFile},
      {GlobalVars().LogPath + "2024.03.01", outside / "dir"},
  };
  const std::vector<std::pair<std::string, std::string>> hardlinks = {
      {log_dir + "Hard.log", GlobalVars().KeyFile},
      {log_dir + "HardOut.log", outside / "secret.txt"},
      {cfg + "Hard.ini", GlobalVars().UsersDB},
      {db + "hard.db", outside / "secret.txt"},
  };
  // The audit of the suite allows the key file's content in the key file
  // only: the hard links go whatever the test's outcome.
  struct RemoveLinks {
    const std::vector<std::pair<std::string, std::string>>& links;
    ~RemoveLinks() {
      std::error_code ec;
      for (const auto& link : links) fs::remove(link.first, ec);
    }
  } remove_hardlinks{hardlinks};
  // The symlinks cover a log, a config file, a database, a folder inside a day, and the whole
  // 2024.03.01 day folder pointing outside.
  for (const auto& [link, target] : symlinks) fs::create_symlink(target, link);
  // A hard link is a regular file, but its link count of two refuses it.
  for (const auto& [link, target] : hardlinks) fs::create_hard_link(target, link);
  // A named pipe is not a regular file, so it stays although its name ends in .log.
  ASSERT_EQ(::mkfifo((log_dir + "Pipe.log").c_str(), 0600), 0);

  // Today's "YYYY.MM.DD" becomes "DD.MM.YYYY" by substrings: "2024.03.05" gives "05" + "03" +
  // "2024" as "05.03.2024". The second day is the one whose folder is a link.
  EXPECT_TRUE(Upload(json{{"send_params", {"all"}},
                          {"days", {day.substr(8, 2) + "." + day.substr(5, 2) + "." + day.substr(0, 4), "01.03.2024"}},
                          {"db_list", {"payments.db", "link.db", "hard.db"}},
                          {"mail", {{"mails", {"ops@example.com"}}}}}));
  const auto archives = UploadedArchives();
  // One archive for each day asked for, the linked day included.
  ASSERT_EQ(archives.size(), 2u);
  std::set<std::string> names;
  for (const std::string& archive : archives) {
    for (const auto& [name, data] : test::ReadArchive(archive)) {
      names.insert(name);
      EXPECT_EQ(data.find(keys), std::string::npos) << name;
      EXPECT_EQ(data.find("outside"), std::string::npos) << name;
      // The users database content is searched for only when longer than 16 bytes, e.g. the
      // 22-byte text written above.
      if (users.size() > 16) {
        EXPECT_EQ(data.find(users), std::string::npos) << name;
      }
    }
  }
  // the plain files of the same folders still leave
  for (const std::string& name : {"Zarvex/Log/" + day + "/Sender.log", "Zarvex/Log/" + day + "/Runner.log",
                                  "Zarvex/Log/" + day + "/X.cry2", std::string("Zarvex/Config/Hardware.ini"),
                                  std::string("Zarvex/Config/Extra.ini"), std::string("Zarvex/Database/payments.db")})
    EXPECT_EQ(names.count(name), 1u) << name;
  for (const std::string& name :
       {"Zarvex/Log/" + day + "/Link.log", "Zarvex/Log/" + day + "/Users.log", "Zarvex/Log/" + day + "/Out.log",
        "Zarvex/Log/" + day + "/Hard.log", "Zarvex/Log/" + day + "/HardOut.log", "Zarvex/Log/" + day + "/Pipe.log",
        std::string("Zarvex/Log/2024.03.01/Sender.log"), std::string("Zarvex/Config/Link.ini"),
        std::string("Zarvex/Config/Out.ini"), std::string("Zarvex/Config/Hard.ini"), std::string("Zarvex/Config/a.ini"),
        std::string("Zarvex/Database/link.db"), std::string("Zarvex/Database/hard.db")})
    EXPECT_EQ(names.count(name), 0u) << name;
  // The first archive is today's, and its Sender.log is the plain file's own content.
  EXPECT_EQ(test::ReadArchive(archives[0]).at("Zarvex/Log/" + day + "/Sender.log").rfind("sender " + day, 0), 0u);
  // the report names none of them, the log says why
  const std::string msg = RequestsOf("sendlog").at(0).json["mail"]["msg"];
  EXPECT_EQ(msg.find("Link.log"), std::string::npos);
  EXPECT_EQ(msg.find("Hard.ini"), std::string::npos);
  EXPECT_NE(msg.find(log_dir + "Sender.log"), std::string::npos);
  // Each refusal is logged with its reason: a link, several links, or a day folder that is a link.
  EXPECT_NE(SenderLog().find("[Файл [" + log_dir + "Link.log] не отправляется: ссылка]"), std::string::npos)
      << SenderLog();
  EXPECT_NE(SenderLog().find("[Файл [" + cfg + "Hard.ini] не отправляется: у файла несколько ссылок]"),
            std::string::npos);
  EXPECT_NE(SenderLog().find("[Файл [" + GlobalVars().LogPath +
                             "2024.03.01/Sender.log] не отправляется: папка [2024.03.01] - ссылка]"),
            std::string::npos);
}

// A secret file stays whatever name it is found under, and so does a file
// of another device than its folder: the comparison on files opened under
// their own names (a second name would be a link, refused already).
TEST_F(SendLogTest, SecretFilesAndFilesOfOtherDevicesStay) {
  const std::string day = DayName(TodayTm());
  DayLogs(day);
  LogWriteFile(GlobalVars().DatabasePath + "payments.db", "payments");
  LogWriteFile(GlobalVars().UserDataPath + "Cert/Client.pem", "certificate");
  // With true the ids also cover databases: payments.db is refused under secrets but passes under
  // keys_only when asked for by name.
  const std::vector<TFileId> secrets = SecretFileIds(true), keys_only = SecretFileIds(false);
  // The log folder stays open as a descriptor, so UploadRefusal compares each file with it.
  const int folder = ::open(GlobalVars().LogPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto refusal = [&](const std::string& path, const std::vector<TFileId>& ids) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    // A file that did not open has already failed the EXPECT above. The marker keeps it from
    // passing as "".
    if (fd < 0) return std::string("не открыт");
    const std::string why = UploadRefusal(fd, folder, ids);
    ::close(fd);
    return why;
  };
  const std::string secret = "это файл ключей, сертификата или базы";
  EXPECT_EQ(refusal(GlobalVars().LogPath + day + "/Sender.log", secrets), "");
  EXPECT_EQ(refusal(GlobalVars().KeyFile, secrets), secret);
  EXPECT_EQ(refusal(GlobalVars().KeyFile, keys_only), secret);
  EXPECT_EQ(refusal(GlobalVars().UserDataPath + "Cert/Client.pem", keys_only), secret);
  EXPECT_EQ(refusal(GlobalVars().DatabasePath + "payments.db", secrets), secret);
  // the databases asked for leave by their own names
  EXPECT_EQ(refusal(GlobalVars().DatabasePath + "payments.db", keys_only), "");
  // files of other devices, where the system has them
  struct stat log_dir {};
  ASSERT_EQ(::stat(GlobalVars().LogPath.c_str(), &log_dir), 0);
  int other_devices = 0;
  // /dev/shm and /proc are usually separate file systems. Each path counts only when its device
  // really differs from the log folder's.
  std::string shm = "/dev/shm/tillpost-upload-" + std::to_string(::getpid());
  LogWriteFile(shm, "other device");
  for (const std::string& path : {shm, std::string("/proc/self/status")}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_dev == log_dir.st_dev) continue;
    ++other_devices;
    EXPECT_EQ(refusal(path, secrets), "файл с другого устройства") << path;
  }
  fs::remove(shm);
  ::close(folder);
  // The skip comes after the checks, so it fires only when neither path was on another device.
  if (other_devices == 0) GTEST_SKIP() << "no file of another device at hand";
}

// A file mounted over a log's name: the key file, a file of another device,
// a file of the same device from outside the folder. Mounted in a child
// with a mount namespace of its own, where the system allows one.
TEST(SendLogMounts, FileMountedOverALogNameStays) {
  test::TempDir tmp;
  // Keys.ini sits outside the log folder. Its device and inode are the only secret id given to
  // OpenForUpload.
  const std::string logs = tmp.path() + "log/", keys = tmp.path() + "Config/Keys.ini",
                    outside = tmp.path() + "outside.txt";
  const std::string shm = "/dev/shm/tillpost-mount-" + std::to_string(::getpid());
  LogWriteFile(keys, "[keys]\na=1\n");
  LogWriteFile(outside, "outside");
  LogWriteFile(shm, "other device");
  const std::vector<std::string> names = {"Plain.log", "Keys.log", "Shm.log", "Outside.log"};
  for (const std::string& name : names) LogWriteFile(logs + "2024.03.12/" + name, "log");
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  const std::vector<TFileId> secrets = {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The bind mounts are made in a child so they never touch the test process's view of the files.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // A plain mount namespace needs privilege, so the user-namespace variant is tried next. Making
    // "/" recursively private stops the bind mounts from spreading back to the parent.
    const bool mounted =
        (::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(keys.c_str(), (logs + "2024.03.12/Keys.log").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(shm.c_str(), (logs + "2024.03.12/Shm.log").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(outside.c_str(), (logs + "2024.03.12/Outside.log").c_str(), nullptr, MS_BIND, nullptr) == 0;
    std::string report = mounted ? "mounted\n" : "no mount\n";
    for (const std::string& name : names) {
      std::string why;
      // The files are opened by the names inside the log folder, over which the mounts now sit.
      const int fd = OpenForUpload(logs, logs + "2024.03.12/" + name, secrets, &why);
      if (fd >= 0) ::close(fd);
      report += name + ": " + why + "\n";
    }
    // _exit ends the child without running the test framework's or the library's exit handlers.
    const ssize_t written = ::write(pipe_fds[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent closed its write end, so read returns 0 once the child has exited.
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::remove(shm);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  // The child still succeeds when no namespace could be made. Its report then starts with "no
  // mount" and the checks are skipped.
  if (report.rfind("no mount", 0) == 0) GTEST_SKIP() << "no mount namespace here";
  // Keys.log is refused by the key file's id, and Shm.log as a file of another device.
  // Outside.log, on the tree's own device but from outside the folder, gets the same other-device
  // text.
  EXPECT_EQ(report,
            "mounted\n"
            "Plain.log: \n"
            "Keys.log: это файл ключей, сертификата или базы\n"
            "Shm.log: файл с другого устройства\n"
            "Outside.log: файл с другого устройства\n");
}

TEST_F(SendLogTest, ReportTextAgainstTheGoldenFile) {
  DayLogs("2024.03.05");
  // Fixed counts, including a 5000 note with count 0 and a 0.5 coin, make the money part of the
  // report predictable.
  SetTerminalCashReader([] {
    TTerminalCash cash;
    cash.notes = {{Money::FromUnits(100), 3}, {Money::FromUnits(1000), 2}, {Money::FromUnits(5000), 0}};
    cash.coins = {{Money::FromUnits(1), 10}, {Money::FromUnits(10), 5}, {Money::Parse("0.5"), 4}};
    return cash;
  });
  // Now is pinned to 5 March 2024, 14:07:09 local time, so the date and time in the text match the
  // golden file.
  EXPECT_TRUE(Upload(json{{"days", {"05.03.2024"}}, {"mail", {{"mails", {"ops@example.com"}}}}},
                     [](TSendLogProcessor& w) { w.Now = [] { return LocalTime(2024, 3, 5, 14, 7, 9); }; }));
  auto requests = RequestsOf("sendlog");
  ASSERT_EQ(requests.size(), 1u);
  std::string msg = requests[0].json["mail"]["msg"];
  ASSERT_GE(msg.size(), 2u);
  EXPECT_EQ(msg.substr(msg.size() - 2), "\r\n");
  // Lines with CR LF; the folders of the installation shown as <root>.
  std::string text;
  for (const std::string& line : test::SplitLines(msg)) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::string l = line;
    // Replacing the installation root with "<root>/" makes the text independent of the temporary
    // folder the test runs in.
    for (std::size_t p; (p = l.find(inst_.root())) != std::string::npos;) l.replace(p, inst_.root().size(), "<root>/");
    text += l + "\n";
  }
  EXPECT_EQ(text, test::ReadFileText(std::string(EXCHANGE_GOLDEN_DIR) + "/sendlog_report.txt"));
}

// Without an installed reader the report reads the installation's cash store.
TEST_F(SendLogTest, DefaultReaderTakesTheCountsOfTheCashStore) {
  const std::string file = GlobalVars().ConfigPath + "Money.ini";
  // Writes a real cash store: two 100 notes and one 5 coin, saved under the store's key.
  TMoneyStorage store(file, GetMoneyStorageKey());
  store.SetCurrName("RUB");
  TMoney rub(curr_RUB);
  rub.AddNote(Money::FromUnits(100));
  rub.AddNote(Money::FromUnits(100));
  rub.AddCoin(Money::FromUnits(5));
  store.SaveBills(rub.Bills());

  const TTerminalCash cash = ReadTerminalCashStore(file);
  // The stored currency name "RUB" is read back as "руб.".
  EXPECT_EQ(cash.currency, "руб.");
  // The notes list has one entry per note denomination of the currency, unused ones with count 0.
  ASSERT_EQ(cash.notes.size(), static_cast<std::size_t>(rub.NotesCount()));
  int notes = 0, coins = 0;
  for (const auto& l : cash.notes) notes += l.count;
  for (const auto& l : cash.coins) coins += l.count;
  EXPECT_EQ(notes, 2);
  EXPECT_EQ(coins, 1);
  for (const auto& l : cash.notes) EXPECT_EQ(l.count, l.denomination == Money::FromUnits(100) ? 2 : 0);

  // With no reader installed, the report reads the store written above, so the mail shows 2 notes
  // worth 200.
  DayLogs("2024.03.05");
  EXPECT_TRUE(Upload(json{{"days", {"05.03.2024"}}, {"mail", {{"mails", {"ops@example.com"}}}}},
                     [](TSendLogProcessor& w) { w.Now = [] { return LocalTime(2024, 3, 5, 14, 7, 9); }; }));
  auto requests = RequestsOf("sendlog");
  ASSERT_EQ(requests.size(), 1u);
  const std::string msg = requests[0].json["mail"]["msg"];
  EXPECT_NE(msg.find("Всего купюр: 2 на общую сумму 200"), std::string::npos) << msg;
}

TEST_F(SendLogTest, ArchiveFolderThatCannotBeWritten) {
  const std::string day = DayName(TodayTm());
  DayLogs(day);
  // A file where the Zipped folder should be keeps the archive from being written.
  LogWriteFile(GlobalVars().UserDataPath + "Temp/Zipped", "a file where the folder should be");
  EXPECT_FALSE(Upload(json::object()));
  EXPECT_TRUE(RequestsOf("sendlog").empty());
  EXPECT_FALSE(fs::exists(GlobalVars().UserDataPath + "Temp/ForZip"));
  // The day's log still begins with its own text, so a failed upload does not empty or move the
  // source logs.
  EXPECT_EQ(test::ReadFileText(GlobalVars().LogPath + day + "/Sender.log").rfind("sender " + day, 0), 0u);
  EXPECT_NE(SenderLog().find("[Err] [TSendLogProcessor.CollectDay] [Не удалось создать архив"), std::string::npos);
  EXPECT_NE(SenderLog().find("[Err] Отправка логов не удалась"), std::string::npos);
}

TEST_F(SendLogTest, UploadsRunOneAtATime) {
  DayLogs(DayName(TodayTm()));
  // Two workers start at once with different file sets, sharing the Temp folders. PumpUntil turns
  // the main loop for up to 60 seconds.
  TSendLogProcessor a, b;
  a.SetParamsJSON(json::object());
  b.SetParamsJSON(json{{"send_params", {"all"}}});
  a.FreeOnTerminate = b.FreeOnTerminate = false;
  a.Start();
  b.Start();
  EXPECT_TRUE(dispatcher_.PumpUntil([&] { return a.Finished() && b.Finished(); }, std::chrono::seconds(60)));
  a.WaitFor();
  b.WaitFor();
  EXPECT_TRUE(a.Result());
  EXPECT_TRUE(b.Result());
  ASSERT_EQ(RequestsOf("sendlog").size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto archives = UploadedArchives(i);
    ASSERT_EQ(archives.size(), 1u);
    // Each request must carry exactly one archive that unpacks whole, so the two uploads did not
    // mix their files.
    EXPECT_NO_THROW(test::ReadArchive(archives[0]));
  }
}

TEST(SendLogTexts, DeviceStatesAndMoneyLines) {
  // Bill validator and printer share status codes 0 to 4 but not their texts. -1 and 5, outside
  // the table, give "undetermined".
  const std::vector<std::tuple<int, std::string, std::string>> states = {
      {0, "Исправен", "Исправен"},
      {1, "Зажевана купюра", "Зажевана бумага"},
      {2, "Стеккрер переполнен", "Закончилась бумага"},
      {3, "Прочие ошибки", "Заканчивается бумага"},
      {4, "Не определено", "Прочие ошибки"},
      {-1, "Не определено", "Не определено"},
      {5, "Не определено", "Не определено"},
  };
  for (const auto& [status, bill, printer] : states) {
    EXPECT_EQ(BillValidatorStatusText(status), bill) << status;
    EXPECT_EQ(PrinterStatusText(status), printer) << status;
  }
  // The label "denomination currency:" is padded to the width of a 13-digit amount before "|". "
  // 100 руб.:" gets ten spaces, a 13-digit amount none, a 12-digit one a single space.
  EXPECT_EQ(FormatMoneyLine("руб.", 3, Money::FromUnits(100)), " 100 руб.:          | 3");
  EXPECT_EQ(FormatMoneyLine("руб.", 4, Money::Parse("0.5")), " 0.5 руб.:          | 4");
  EXPECT_EQ(FormatMoneyLine("руб.", 1, Money::Parse("1234567890123")), " 1234567890123 руб.:| 1");
  EXPECT_EQ(FormatMoneyLine("руб.", 1, Money::Parse("123456789012")), " 123456789012 руб.: | 1");
}

}  // namespace
}  // namespace tp
