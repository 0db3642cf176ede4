/*
 * Test fixture that builds a fresh installation's databases and copies the shipped templates into
 * its reports folder. SetUp then writes one shift of known figures: shift 12, opened and closed by
 * user 42, with its cash, encashments and payments. RecordingBoxes stands in as the UI services
 * and records every message box. LogAll reads back what the log wrote. The log is rebuilt on SetUp
 * and destroyed on TearDown, so each test writes to its own installation's log path.
 */
#pragma once
// An installation with the local databases, the shipped report templates and
// a shift of known figures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_connection.h"
#include "key_fixture.h"
#include "operations/ui_services.h"
#include "platform/paths.h"

namespace tp::test {

// One recorded message box: text, caption and kind.
struct ShiftBox {
  std::string text, caption;
  int kind;
};

// Registers itself as the UI services for its whole lifetime and clears the registration when
// destroyed. Notify always answers kIdOk, so code waiting on a box carries on.
class RecordingBoxes : public IUIServices {
 public:
  RecordingBoxes() { SetUIServices(this); }
  ~RecordingBoxes() override { SetUIServices(nullptr); }
  int Notify(const std::string& text, const std::string& caption, int kind) override {
    boxes.push_back({text, caption, kind});
    return kIdOk;
  }
  void Pump() override {}
  std::vector<ShiftBox> boxes;
};

class ShiftDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the previous log instance so the next GetInstance is created with this installation's
    // log path.
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    ASSERT_TRUE(db_schema::CreateInstallDatabases(GlobalVars().DatabasePath));
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().ReportsPath));
    // copy_file without options throws if the target already exists. The target path is joined by
    // plain concatenation, so ReportsPath must end with a separator.
    for (const auto& e : std::filesystem::directory_iterator(REPORTS_DIR))
      std::filesystem::copy_file(e.path(), GlobalVars().ReportsPath + e.path().filename().string());
    Exec(GlobalVars().SettingsDB,
         "INSERT INTO information_terminal VALUES ('point_num', '777'), ('agent_name', 'ООО Агент'),"
         " ('point_address', 'ул. Ленина, 1');");
    // Services 10 and 11 hang under the groups 100001 and 100002 through the parent table.
    Exec(GlobalVars().ServicesDB,
         "INSERT INTO services (id, name, full_name) VALUES (10, 'МТС', 'ПАО МТС'), (11, 'Вода', 'Водоканал'),"
         " (100001, 'Связь', 'Связь'), (100002, 'ЖКХ', 'ЖКХ');"
         "INSERT INTO parent VALUES (10, 100001), (11, 100002);");
    Exec(GlobalVars().UsersDB,
         "INSERT INTO users (id, login, password, family, name, patronymic, sended) VALUES"
         " (42, 'ivanov', 'x', 'Иванов', 'Иван', 'Петрович', 1);");
    // The figures agree with each other: encashments of 500 and -100 plus cash payments of 70 give
    // the cash_summ_end_kkm of 470.
    Exec(GlobalVars().CashDB,
         "INSERT INTO encash_type VALUES (1, 'Внесение', 0), (2, 'Выплата', 1);"
         "INSERT INTO encash_send_to VALUES (1, 'Касса', 'Выдача из кассы', 'Размен');"
         "INSERT INTO cash_means VALUES (1, 'Наличные', 1), (2, 'Банковская карта', 0);"
         "INSERT INTO shifts (id, guid, date_open, date_close, closed, amount_kkm, cash_summ_end_kkm, open_user_id,"
         " close_user_id, server_id) VALUES (12, 'g12', '2026-12-10 08:00:00', '2026-12-10 20:00:00', 1, 70.00,"
         " 470.00, 42, 42, 345);"
         "INSERT INTO shifts_amount VALUES (12, '408', 0, 470, 70), (12, '407', 10, 10, 0);"
         "INSERT INTO encash (shift_id, amount, date_encash, account, encash_type) VALUES"
         " (12, 500, '2026-12-10 08:05:00', '408', 1), (12, -100, '2026-12-10 19:00:00', '408', 2);"
         "INSERT INTO cash (shift_id, date_cash, amount, account, mean) VALUES"
         " (12, '2026-12-10 09:00:00', 100, '408', 1), (12, '2026-12-10 09:10:00', 25.5, '408', 2),"
         " (12, '2026-12-10 09:20:00', 4.25, '408', 7);");
    // p1 and p2 net 100 - 30 = 70, which is the shift's amount_kkm. p3 has a different
    // server_status.
    Exec(GlobalVars().PaymentsDB,
         "INSERT INTO payments (id, receipt, service, acc, date_pay, amount_pl, amount_kl, shift_id, person_id,"
         " server_status, price, quantity, unit) VALUES"
         " ('p1', 'r1', 10, '9001', '2026-12-10 09:00:00', 100.00, 100.00, 12, 42, -10, 100, 1, 'шт'),"
         " ('p2', 'r2', 10, '9001', '2026-12-10 10:00:00', -30.00, -30.00, 12, 42, -10, 30, 1, 'шт'),"
         " ('p3', 'r3', 10, '9002', '2026-12-10 11:00:00', 50.00, 50.00, 12, 42, -100, 50, 1, 'шт');");
  }
  void TearDown() override { TLog::DestroyInstance(); }

  // Opens a new connection for each call and runs the SQL, which may hold several statements.
  static void Exec(const std::string& file, const std::string& sql) {
    TGConnection c;
    c.SetDatabase(file);
    c.Connect();
    c.ExecSQL(sql);
  }

  // Every line written so far to the log files.
  static std::string LogAll() {
    std::string all;
    std::error_code ec;
    // With an error_code, a missing log directory gives an end iterator and so an empty string
    // instead of an exception. Files are joined in directory order.
    for (auto it = std::filesystem::recursive_directory_iterator(GlobalVars().LogPath, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->path().extension() != ".log") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  // Declared before ui_, so the installation is built first and is destroyed after the UI services
  // are cleared.
  Installation inst_;
  RecordingBoxes ui_;
};

}  // namespace tp::test
