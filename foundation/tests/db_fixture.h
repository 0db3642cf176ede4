#pragma once
// An installation in a temporary folder for the schema and archive tests,
// with helpers to read databases and logs.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/db_checker.h"
#include "foundation/db_schema.h"
#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "platform/paths.h"
#include "temp_dir.h"

namespace tp::test {

namespace fs = std::filesystem;

// While alive, file permissions bind this thread even when it runs as root
// (the capabilities that override them are dropped from its effective set).
class PermissionsBind {
 public:
  PermissionsBind() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~PermissionsBind() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalVars(tmp / "Program/", {}, true);
    db = GlobalVars().DatabasePath;
    ASSERT_TRUE(platform::ForceDirectories(db));
    ASSERT_TRUE(platform::ForceDirectories(GlobalVars().AppPath));
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    TLog::DestroyInstance();
    TLog::GetInstance().SetAppLogPath(GlobalVars().LogPath);
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
    TGSQLiteConnection::SetDefaultBusyTimeout(2000);
  }
  void TearDown() override {
    TLog::DestroyInstance();
    TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(1000));
    TGSQLiteConnection::SetDefaultBusyTimeout(60000);
  }

  // Every line written so far to the log files `name`.log.
  std::string LogText(const std::string& name) {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(GlobalVars().LogPath, ec); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file() && it->path().filename() == name + ".log") {
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    }
    return all;
  }
  std::string MainLog() { return LogText(TLog::GetInstance().LogName()); }


 public:
  static void Exec(const std::string& file, const std::string& sql) {
    TSQLiteDB d(file, "", true);
    ASSERT_TRUE(d.ExecSQL(sql)) << d.LastError() << "\n" << sql;
  }
  // One text per row: the columns joined by "|".
  static std::vector<std::string> Rows(const std::string& file, const std::string& sql) {
    std::vector<std::string> rows;
    TSQLiteDB d(file);
    EXPECT_TRUE(d.Select(sql)) << d.LastError() << "\n" << sql;
    TGQuery& q = d.Query();
    for (; !q.Eof(); q.Next()) {
      std::string row;
      for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.Fields(i).AsString();
      rows.push_back(row);
    }
    return rows;
  }
  static std::int64_t Count(const std::string& file, const std::string& sql) {
    TSQLiteDB d(file);
    EXPECT_TRUE(d.Select(sql)) << d.LastError() << "\n" << sql;
    return d.Query().Fields(0).AsInteger();
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
  }

  // Local date-time text of day `day` of the month `offset` months from now.
  static std::string MonthDate(int offset, int day = 10, int hour = 12) {
    int y, m;
    DecodeYearMonth(IncMonth(NowDateTime(), offset), y, m);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:00:00", y, m, day, hour);
    return buf;
  }
  static std::string Suffix(int offset) { return MonthSuffix(IncMonth(NowDateTime(), offset)); }

 protected:
  // The archive file of `name` ("cash", "payments", ...) for the month `offset` months from now.
  std::string Archive(const std::string& name, int offset) const {
    return db + "Backup/" + Suffix(offset) + "/" + name + Suffix(offset) + ".db";
  }

  TempDir tmp;
  std::string db;  // the database folder
};

// An installation whose cash, payments and payment parameters span several
// months; each month's rows are remembered so the archives can be checked.
class DBSplit : public DBTest {
 protected:
  struct Month {
    std::vector<std::string> shifts;    // ids as text
    std::vector<std::string> payments;  // "id|receipt"
  };

  void SetUp() override {
    DBTest::SetUp();
    ASSERT_TRUE(db_schema::CreateInstallDatabases(db));
    Exec(db + "cash.db",
         "INSERT INTO cash_means VALUES (1, 'Наличные', 1);"
         "INSERT INTO encash_type VALUES (1, 'Инкассация', 1);"
         "INSERT INTO amount_changes VALUES ('cash', 'amount', 1, 2, 'исправление');");
    Exec(db + "payments.db", "INSERT INTO payments_statuses (status, description) VALUES (0, 'Новый')");
  }

  // A shift opened on `day` of the month `offset` months from now (closed
  // unless told), with two cash rows, an encashment, its amounts and
  // `payments` payments.
  std::string AddShift(int offset, int day, int payments = 2, bool closed = true) {
    const std::string date = MonthDate(offset, day);
    Exec(db + "cash.db", "INSERT INTO shifts (guid, date_open, closed) VALUES ('g" + std::to_string(++guid_) + "', '" +
                             date + "', " + (closed ? "1" : "0") + ")");
    const std::string id = Rows(db + "cash.db", "SELECT MAX(id) FROM shifts").front();
    Exec(db + "cash.db", "INSERT INTO cash (shift_id, date_cash, amount) VALUES (" + id + ", '" + date + "', 10), (" +
                             id + ", '" + date + "', 20);"
                             "INSERT INTO encash (shift_id, amount, date_encash, encash_type) VALUES (" + id +
                             ", 5, '" + date + "', 1);"
                             "INSERT INTO shifts_amount (shift_id, account, amount) VALUES (" + id + ", '408', 30);");
    months_[offset].shifts.push_back(id);
    for (int k = 0; k < payments; ++k) AddPayment(offset, id, "p" + id + "_" + std::to_string(k), "r" + id);
    return id;
  }

  void AddPayment(int offset, const std::string& shift, const std::string& id, const std::string& receipt,
                  bool remember = true) {
    Exec(db + "payments.db",
         "INSERT INTO payments (id, receipt, service, date_pay, shift_id, person_id, server_status, price) VALUES ('" +
             id + "', '" + receipt + "', 5, '" + MonthDate(offset, 11) + "', " + shift + ", 1, 0, 100)");
    Exec(db + "payments_param.db", "INSERT INTO payments_param VALUES ('" + id + "', '" + receipt +
                                       "', '{}', '{}'); INSERT INTO ofd_param VALUES ('" + id + "', '" + receipt +
                                       "', '{}');");
    if (remember) months_[offset].payments.push_back(id + "|" + receipt);
  }

  // The start-up routine with its archive thread, waited for.
  void Split() {
    ASSERT_TRUE(CheckAndSplitDB());
    ASSERT_NE(DBSplitManager, nullptr);
    DBSplitManager->WaitFor();
    EXPECT_TRUE(DBSplitManager->Finished());
    DBSplitManager.reset();
  }

  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> ShiftIds(const std::string& file) {
    return Sorted(Rows(file, "SELECT id FROM shifts"));
  }
  std::vector<std::string> CashShifts(const std::string& file, const std::string& table) {
    return Sorted(Rows(file, "SELECT DISTINCT shift_id FROM " + table));
  }
  std::vector<std::string> PaymentKeys(const std::string& file, const std::string& table) {
    return Sorted(Rows(file, "SELECT id, receipt FROM " + table));
  }
  std::vector<std::string> Shifts(std::initializer_list<int> offsets) {
    std::vector<std::string> r;
    for (int o : offsets) r.insert(r.end(), months_[o].shifts.begin(), months_[o].shifts.end());
    return Sorted(r);
  }
  std::vector<std::string> Payments(std::initializer_list<int> offsets) {
    std::vector<std::string> r;
    for (int o : offsets) r.insert(r.end(), months_[o].payments.begin(), months_[o].payments.end());
    return Sorted(r);
  }
  // Rows of every chain table in the working files and every archive.
  std::int64_t Total(const std::string& table, const std::string& file) {
    std::int64_t n = Count(db + file + ".db", "SELECT COUNT(*) FROM " + table);
    for (int o = -12; o <= 0; ++o)
      if (platform::FileExists(Archive(file, o))) n += Count(Archive(file, o), "SELECT COUNT(*) FROM " + table);
    return n;
  }

  std::map<int, Month> months_;
  int guid_ = 0;
};

}  // namespace tp::test
