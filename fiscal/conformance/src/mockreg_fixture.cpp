// Mockreg: the device is its database "FREmul.db"; its reports are the
// documents the headless host received.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "conformance/fixtures.h"
#include "foundation/sqlite_db.h"
#include "print/rtf_document.h"

namespace tp::conformance {
namespace {

// Reads the device's state straight from the emulator's SQLite database and its printed reports
// from the documents folder. Start must run first, because it sets both paths that every other
// method uses.
class TMockregFixture : public TRegisterFixture {
 public:
  std::string PluginPath() const override { return MOCKREG_PATH; }

  // install_dir must end with a path separator, since both paths are built by plain concatenation.
  // The fixture starts no process; it only returns the plug-in's settings naming COM1.
  std::string Start(const std::string& install_dir) override {
    db_ = install_dir + "UserData/Database/FREmul.db";
    documents_ = install_dir + "UserData/Temp/Mockreg/";
    return R"({"PortName": "COM1"})";
  }

  // The current shift is the row with the highest id, or 0 when the table is empty. Each sum is
  // filtered by that id, so with no shifts every figure reads 0. For example, ids 1..3 with
  // date_close NULL on 3 give shift_number 3 and shift_open true.
  TDeviceFigures Figures() override {
    TDeviceFigures f;
    const double shift = Number("SELECT IFNULL(MAX(id), 0) FROM shift");
    const std::string id = std::to_string(static_cast<long long>(shift));
    f.shift_number = static_cast<int>(shift);
    // The shift > 0 test keeps an empty table from counting as an open shift.
    f.shift_open = shift > 0 && Number("SELECT COUNT(*) FROM shift WHERE id = " + id + " AND date_close IS NULL") > 0;
    f.cash = Number("SELECT IFNULL((SELECT cash_end FROM shift WHERE id = " + id + "), 0)");
    f.shift_sales = Number("SELECT IFNULL(SUM(amount), 0) FROM registration WHERE type = 1 AND shift_id = " + id);
    f.shift_sale_returns = Number("SELECT IFNULL(SUM(amount), 0) FROM registration WHERE type = 3 AND shift_id = " + id);
    f.shift_cash_in = Number("SELECT IFNULL(SUM(amount), 0) FROM cash WHERE type = 1 AND shift_id = " + id);
    f.shift_cash_out = Number("SELECT IFNULL(SUM(amount), 0) FROM cash WHERE type = 2 AND shift_id = " + id);
    return f;
  }

  // Every shift with no close date has its open time moved back. With hours 25 the expression
  // becomes DateTime(date_open, '-25 hours'). Returning true tells the scenario to restart the
  // plug-in.
  bool AgeShift(int hours) override {
    TSQLiteDB db(db_);
    db.ExecSQL("UPDATE shift SET date_open = DateTime(date_open, '-" + std::to_string(hours) +
               " hours') WHERE date_close IS NULL");
    return true;  // the emulator reads its shift when it starts
  }

  // "ВЫРУЧКА" of the newest document that has it.
  std::optional<double> ReportedTakings() override {
    // Files are reverse-sorted by path, so the name that sorts last is read first. A missing
    // folder sets ec and yields no entries, and the method falls through to -1.0.
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(documents_, ec)) files.push_back(e.path().string());
    std::sort(files.rbegin(), files.rend());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::istringstream text(RtfToPlainText(std::string(std::istreambuf_iterator<char>(in), {})));
      for (std::string line; std::getline(text, line);) {
        if (line.rfind("ВЫРУЧКА", 0) != 0) continue;
        // The amount ends the line, after its sign ("=" or U+2261).
        const size_t at = line.find_last_not_of("0123456789.-");
        return std::strtod(line.c_str() + (at == std::string::npos ? 0 : at + 1), nullptr);
      }
    }
    return -1.0;  // no report printed
  }

  // The database stops answering: its table of numbers is away.
  bool Silence(bool on) override {
    // Renaming the settings table makes the plug-in's queries fail until the rename is undone. The
    // result is ExecSQL's, so asking for the same state twice in a row returns its failure.
    TSQLiteDB db(db_);
    return db.ExecSQL(on ? "ALTER TABLE settings RENAME TO settings_away" : "ALTER TABLE settings_away RENAME TO settings");
  }

 private:
  // Each query opens its own connection. A failed select or an empty result reads as 0, so a
  // missing table looks like zero sums.
  double Number(const std::string& sql) {
    TSQLiteDB db(db_);
    if (!db.Select(sql) || db.Query().IsEmpty()) return 0;
    return db.Query().Fields(0).AsFloat();
  }

  // db_ is the database file and documents_ is the report folder, with a trailing slash.
  std::string db_, documents_;
};

}  // namespace

std::unique_ptr<TRegisterFixture> MakeMockregFixture() { return std::make_unique<TMockregFixture>(); }

}  // namespace tp::conformance
