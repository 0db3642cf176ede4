// Outside input that reaches SQL, paths or commands: the pages' natives, the
// server's replies and commands, INI values and file names from the server.
// Each attempt is refused or kept as plain text, and nothing outside its
// folder or table changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exchange/check_pays_processor.h"
#include "exchange/send_pays_processor.h"
#include "exchange/services_proc.h"
#include "exchange/status_processor.h"
#include "exchange/users_processor.h"
#include "foundation/query_json.h"
#include "foundation/sqlite_db.h"
#include "gate/gate_catalogue.h"
#include "platform/ini.h"
#include "queue_fixture.h"
#include "temp_dir.h"
#include "web/cef_processor.h"

namespace tp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using A = TCefArg;

// What may not change: every file of the installation outside the log
// folders, a database as its tables (schema and rows), any other file as
// its content; and the folder outside the installation.
using State = std::map<std::string, std::string>;

// Reads the whole file in binary mode, so line endings and any bytes compare exactly between
// snapshots; a file that cannot be opened yields an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Stores a database as one marker key plus one key per table, "<rel>:<table>", holding the table's
// CREATE statement and its rows. A case can then allow a single table to change by naming that key
// as a prefix.
void AddDatabase(State& state, const std::string& key, const std::string& file) {
  TSQLiteDB db(file);
  std::vector<std::pair<std::string, std::string>> tables;
  // All table names are collected and the query closed before any rows are read, because both
  // steps go through the same db.Query() object.
  if (db.Select("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next())
      tables.emplace_back(q.FieldByName("name").AsString(), q.FieldByName("sql").AsString());
    db.Query().Close();
  }
  // The marker makes a database that appears or disappears count as a change even when it has no
  // tables.
  state[key] = "tables";
  for (const auto& [name, sql] : tables) {
    std::string rows = sql + "\n";
    // The name is bracket-quoted so that table names with spaces or keywords still select.
    if (db.Select("SELECT * FROM [" + name + "]")) {
      for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
        // Every field is followed by "|", so a row (1, 'a') becomes "1|a|" and a moved or empty
        // field changes the text.
        for (int i = 0; i < q.FieldCount(); ++i) rows += q.Fields(i).AsString() + "|";
        rows += "\n";
      }
      db.Query().Close();
    }
    state[key + ":" + name] = rows;
  }
}

// Walks both the installation root and the outside folder. Keys for both are paths relative to
// root, so files outside show up under keys that climb out of the root.
State Snapshot(const std::string& root, const std::string& outside) {
  State state;
  for (const std::string& base : {root, outside}) {
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).string();
      // rfind(x, 0) == 0 is a prefix test. Log folders and "xdg" are skipped, and so is anything
      // that is not a regular file, such as folders and links.
      if (rel.rfind("UserData/Log", 0) == 0 || rel.rfind("xdg", 0) == 0 || !it->is_regular_file()) continue;
      const std::string ext = it->path().extension().string();
      // Journals and lock files change when a database is opened, not when its content changes, so
      // they would flag every case.
      if (rel.find("-journal") != std::string::npos || ext == ".lock") continue;
      if (ext == ".db") AddDatabase(state, rel, it->path().string());
      else state[rel] = Slurp(it->path());
    }
  }
  return state;
}

// The keys whose value differs, or that exist on one side only.
std::set<std::string> Changed(const State& before, const State& after) {
  // Example: before {a:1, b:2} and after {a:1, b:3, c:4} give {b, c}. A key missing from after is
  // caught by the first loop.
  std::set<std::string> out;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end() || it->second != v) out.insert(k);
  }
  // The second loop adds keys that exist only after the attempt, such as a file created outside.
  for (const auto& [k, v] : after)
    if (!before.count(k)) out.insert(k);
  return out;
}

class InjectionTest : public qtest::WorkerTest {
 protected:
  // Puts a file in the outside folder so that any attempt to overwrite or delete it shows in the
  // snapshot.
  void SetUp() override {
    WorkerTest::SetUp();
    std::ofstream(outside_ / "secret.txt") << "outside";
    // Page selects run through SelectToJSON with false as its third argument, so the natives query
    // the real databases.
    cef_.OnSelectFromDBName = [](const std::string& q, const std::string& db) { return SelectToJSON(q, db, false); };
    // The site folder gets a real index.html, so validFile has a file inside the site to compare
    // against those outside it.
    cef_.SitePath = inst_.root() + "Site/";
    fs::create_directories(cef_.SitePath);
    std::ofstream(cef_.SitePath + "index.html") << "<html></html>";
  }

  // Absolute path of a name in the outside folder.
  std::string Out(const std::string& name) const { return outside_.path() + name; }
  // A path from the database folder to the outside folder.
  std::string Up(const std::string& name) const {
    // Relative path, so the native receives a bare name that climbs out of the database folder
    // with "..".
    return fs::relative(Out(name), GlobalVars().DatabasePath).string();
  }
  std::string Native(const std::string& name, const TCefArgs& args) {
    // Runs the native by name, as a page would, and returns its value as text for comparison.
    return CefValueText(cef_.Execute(name, args).Value);
  }
  std::string One(const std::string& db, const std::string& sql) { return qtest::Value(db, sql); }

  test::TempDir outside_;
  TCefProcessor cef_;
};

TEST_F(InjectionTest, EveryAttemptIsRefusedOrKeptAsText) {
  // The paths and the INI login are read once; after each case the login must still equal this
  // value.
  const std::string users_db = GlobalVars().UsersDB, settings_db = GlobalVars().SettingsDB;
  const std::string payments_db = GlobalVars().PaymentsDB, services_db = GlobalVars().ServicesDB;
  const std::string db_dir = fs::relative(GlobalVars().DatabasePath, inst_.root()).string() + "/";
  const std::string login = platform::IniFile(GlobalVars().SenderIni).ReadString("main", "login", "");
  // Closes a quoted string, then appends a DROP and a DELETE, so it only stays harmless if it is
  // bound or escaped as a value.
  const std::string drop = "x'); DROP TABLE [users]; DELETE FROM payments; --";
  // Seeds one shift and one payment, 'p', with server_status 10. Every case later checks that
  // exactly one payment remains.
  qtest::Exec(GlobalVars().CashDB, "INSERT INTO shifts (id, guid, date_open) VALUES (1, '{G}', '2024-05-01')");
  qtest::Exec(payments_db,
              "INSERT INTO payments (id, receipt, service, date_pay, amount_pl, amount_kl, shift_id, person_id, "
              "server_status, server_id, price) VALUES ('p', '1', 15, '2024-05-01 10:00:00', 100, 100, 1, 1, 10, "
              "1001, 100)");

  // One attempt, the snapshot keys it may change, and an optional check of what was stored
  // verbatim.
  struct Case {
    std::string name;
    std::function<void()> attempt;
    std::set<std::string> may_change;   // keys of the snapshot (a key and those it begins)
    std::function<void()> check;        // what was kept, when anything
  };
  const std::vector<Case> cases = {
      // The pages' natives: page SQL runs on the named database of the
      // database folder and nowhere else.
      {"select on a database outside its folder",
       [&] {
         // Passes only when the reply lacks "\"Ok\"", meaning the select on a database reached
         // through ".." was not carried out.
         EXPECT_EQ(Native("select_from_db_name", {A::Text("SELECT 1"), A::Text(Up("x.db"))}).find("\"Ok\""),
                   std::string::npos);
       },
       {}, [&] { EXPECT_FALSE(fs::exists(Out("x.db"))); }},
      {"select attaching a database outside its folder",
       [&] {
         // The name adds ";<path>=y" after a valid database, in the form of an attach list, to try
         // to open a second file outside.
         EXPECT_EQ(Native("select_from_db_name", {A::Text("SELECT 1"), A::Text("payments.db;" + Out("y.db") + "=y")})
                       .find("\"Ok\""),
                   std::string::npos);
       },
       {}, nullptr},
      {"select that attaches in its SQL",
       [&] { Native("select_from_db_name", {A::Text("ATTACH DATABASE '" + Out("a.db") + "' AS a"), A::Text("payments.db")}); },
       {}, [&] { EXPECT_FALSE(fs::exists(Out("a.db"))); }},
      {"update that attaches in its SQL",
       [&] {
         // The native must answer "false" and leave no b.db outside.
         EXPECT_EQ(Native("sync_update_db", {A::Text("ATTACH DATABASE '" + Out("b.db") + "' AS b; CREATE TABLE b.t (x);"),
                                             A::Text("payments.db")}),
                   "false");
       },
       {}, [&] { EXPECT_FALSE(fs::exists(Out("b.db"))); }},
      {"update that vacuums into a file outside",
       [&] { Native("sync_update_db", {A::Text("VACUUM INTO '" + Out("v.db") + "'"), A::Text("payments.db")}); },
       {}, [&] { EXPECT_FALSE(fs::exists(Out("v.db"))); }},
      {"update that loads a library",
       [&] {
         // The native must refuse SQL that tries to load a library from the outside folder.
         EXPECT_EQ(Native("sync_update_db", {A::Text("SELECT load_extension('" + Out("evil.so") + "')"),
                                             A::Text("payments.db")}),
                   "false");
       },
       {}, nullptr},
      {"update of a database named by a path",
       [&] {
         // The database name is given as a relative path, an absolute path and a climb into
         // Config; all three must be refused.
         EXPECT_EQ(Native("sync_update_db", {A::Text("CREATE TABLE t (x)"), A::Text(Up("c.db"))}), "false");
         EXPECT_EQ(Native("sync_update_db", {A::Text("CREATE TABLE t (x)"), A::Text(Out("c.db"))}), "false");
         EXPECT_EQ(Native("async_update_db", {A::Text("CREATE TABLE t (x)"), A::Text("../Config/x.db")}), "false");
       },
       {}, [&] { EXPECT_FALSE(fs::exists(Out("c.db"))); }},
      {"site file outside the site",
       [&] {
         // A site file named by "../" or by an absolute path outside the site must not be reported
         // as valid.
         EXPECT_EQ(Native("validFile", {A::Text("../UserData/Config/Keys.ini")}), "false");
         EXPECT_EQ(Native("validFile", {A::Text(Out("secret.txt"))}), "false");
       },
       {}, nullptr},
      // The server's replies: values are data, names are checked before
      // they name a section, a key or a file.
      {"user names and logins",
       [&] {
         // The user's fields carry SQL, a CRLF-and-section INI line and a quoted permission name.
         point_.SetUsers(json::array({{{"id", 7}, {"login", drop}, {"password", "p"}, {"family", "F'\"; --"},
                                       {"name", "N\r\n[main]\r\nlogin=evil"}, {"patronymic", ""},
                                       {"permissions", {{"x') --", true}}}}}),
                         json::array());
         // The processor must succeed; only the users table may change, and it keeps the text
         // exactly.
         EXPECT_TRUE(Run(new TUsersProcessor(1)));
       },
       {db_dir + "users.db:users"},
       [&] {
         EXPECT_EQ(One(users_db, "SELECT login FROM users WHERE id = 7"), drop);
         EXPECT_EQ(One(users_db, "SELECT name FROM users WHERE id = 7"), "N\r\n[main]\r\nlogin=evil");
       }},
      {"settings keys and values",
       [&] {
         // A setting whose key and value are both the hostile string. Only the settings table and
         // Sender.ini may change.
         point_.SetPointReply({{"rc", 1}, {"settings", {{drop, drop}}}});
         EXPECT_TRUE(Run(new TStatusProcessor(1)));
       },
       {db_dir + "settings.db:settings", "UserData/Config/Sender.ini"},
       [&] { EXPECT_EQ(qtest::Value(settings_db, "SELECT value FROM settings WHERE key = ?", {drop}), drop); }},
      {"data hashes and the status hash that would write INI lines",
       [&] {
         // Hash names and the status hash contain CRLF and "]" to try to open a [main] section;
         // nothing may change at all.
         point_.SetPointReply({{"rc", 0},
                               {"hashes", {{"fee\r\n[main]\r\nlogin=evil", "1"}, {"x]\n[main", "2"}}},
                               {"hash", "h\r\n[main]\r\nlogin=evil"}});
         EXPECT_TRUE(Run(new TStatusProcessor(1)));
       },
       {}, nullptr},
      {"update profiles named by a path",
       [&] {
         // One profile name climbs out of the installation, and another profile's key and url
         // carry INI breaks.
         point_.SetPointReply(
             {{"rc", 1},
              {"update_settings",
               {{"../../evil", {{"rules", "x"}, {"url", "u"}}},
                {"p", {{"a]\r\n[main", "1"}, {"url", "u\r\n[main]\r\nlogin=evil"}}}}}});
         EXPECT_TRUE(Run(new TStatusProcessor(1)));
       },
       {}, [&] { EXPECT_FALSE(fs::exists(inst_.root() + "evil")); }},
      {"payment statuses of another kind of number",
       [&] {
         point_.SetPointReply({{"rc", 0}});
         // Number fields arrive as strings carrying SQL; the check expects the payment to keep
         // status 10.
         server_->Queue("check_pays", sim::GateReply::Json({{"rc", 0},
                                                            {"pays", json::array({{{"server_id", "1001 OR 1=1"},
                                                                                   {"server_status", "2; DROP TABLE payments"}}})}}));
         EXPECT_TRUE(Run(new TCheckPaysProcessor(1)));
       },
       {"UserData/Config/Sender.ini"},  // the time of the full status request
       [&] { EXPECT_EQ(One(payments_db, "SELECT server_status FROM payments WHERE id = 'p'"), "10"); }},
      {"catalogue names",
       [&] {
         sim::GateCatalogue catalogue;
         sim::CatalogueData d;
         // A service name with SQL and a template path that climbs, plus a catalogue hash with INI
         // breaks. Only the listed service tables and Sender.ini may change.
         d.services = json::array({{{"id", 15}, {"hash", "aaaaaaaa01"}, {"name", drop}, {"receipt_template", "../../x"}}});
         d.hash = "c\r\n[main]\r\nlogin=evil";
         catalogue.SetData(d);
         catalogue.Attach(*server_);
         Run(new TServicesProc());
       },
       {db_dir + "services.db:services", db_dir + "services_tmpl.db:srv_tmpl", db_dir + "services_find.db:hash_find",
        db_dir + "services.db:parent", db_dir + "services.db:hash", "UserData/Config/Sender.ini"},
       [&] { EXPECT_EQ(One(services_db, "SELECT name FROM services WHERE id = 15"), drop); }},
      // INI values that reach SQL.
      {"the upload's batch size",
       [&] {
         // The batch size read from INI carries SQL. The payment is set to -10 and given a params
         // row before the upload, and the check expects status 10 afterwards.
         test::SetSenderIni("main", "SendPaysCoint", "1; DROP TABLE payments");
         qtest::Exec(payments_db, "UPDATE payments SET server_status = -10 WHERE id = 'p'");
         qtest::Exec(GlobalVars().PaymentsParamDB, "INSERT INTO payments_param (id, receipt) VALUES ('p', '1')");
         EXPECT_TRUE(Run(new TSendPaysProcessor(1)));
       },
       {"UserData/Config/Sender.ini", db_dir + "payments.db:payments", db_dir + "payments_param.db:payments_param"},
       [&] { EXPECT_EQ(One(payments_db, "SELECT server_status FROM payments WHERE id = 'p'"), "10"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own before/after pair, so changes from earlier cases never count against
    // it.
    const State before = Snapshot(inst_.root(), outside_.path());
    c.attempt();
    const State after = Snapshot(inst_.root(), outside_.path());
    for (const std::string& k : Changed(before, after)) {
      bool allowed = false;
      // Prefix match: "…/users.db:users" allows that table's key and any key that begins with it,
      // but not other tables of users.db.
      for (const std::string& m : c.may_change) allowed = allowed || k.rfind(m, 0) == 0;
      if (!allowed) ADD_FAILURE() << "changed: " << k;
    }
    if (c.check) c.check();
    // These hold for every case: the INI login, one payment row, and a users table that still
    // exists.
    EXPECT_EQ(platform::IniFile(GlobalVars().SenderIni).ReadString("main", "login", ""), login);
    EXPECT_EQ(One(payments_db, "SELECT COUNT(*) FROM payments"), "1");
    EXPECT_EQ(One(users_db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'users'"), "1");
  }
}

}  // namespace
}  // namespace tp
