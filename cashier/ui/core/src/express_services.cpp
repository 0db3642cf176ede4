/*
 * Manages the favourite ("express") services kept in services.db. It loads them joined with their
 * services, reorders and deletes rows, and edits one favourite's alternate name and shortcut.
 * ExpressShortCuts is the fixed label list whose indices serve as combo indices. The editor's
 * methods run in order: FormShow opens the database and loads state, ShortCutChange may mark
 * another service to lose its shortcut, Ok writes everything in one transaction, and FormHide
 * closes the database. Failures are logged and reported as false rather than thrown.
 */
#include "ui_core/express_services.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "foundation/str_utils.h"
#include "operations/ui_services.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace tp {

namespace {

// Caption of the editor's failure boxes.
constexpr char kSettingsCaption[] = "Настройки избранного";

// Without UI services, the message is dropped.
void ExpressBox(const std::string& text, const std::string& caption, int kind) {
  if (IUIServices* ui = UIServices()) ui->Notify(text, caption, kind);
}

// The program's own write on services.db: none of a page's limits.
bool WriteServices(const char* who, const std::string& sql, const TSQLParams& params) {
  // Uses the global database path, not the editor's own path, and opens a new connection per call.
  // It returns true only when the file exists and the statement succeeds; a missing file, a failed
  // statement or an exception is logged and gives false.
  const std::string file = GlobalVars().DatabasePath + "services.db";
  try {
    if (!platform::FileExists(file)) {
      TLog::GetInstance().Add(std::string(who) + ": Файл [" + file + "] не существует", lmError);
      return false;
    }
    TSQLiteDB db(file);
    if (db.ExecSQL(sql, params)) return true;
    TLog::GetInstance().Add(std::string(who) + ": Ошибка обработки запроса [" + sql + "]\r\n[" + db.LastError() + "]", lmError);
  } catch (const std::exception& e) {
    TLog::GetInstance().Add(std::string(who) + ": [" + e.what() + "]", lmError);
  }
  return false;
}

int ExpressAsk(const std::string& text, const std::string& caption) {
  IUIServices* ui = UIServices();
  // Without UI services the answer is No, so a shortcut conflict keeps the previous choice.
  return ui ? ui->Notify(text, caption, kMbYesNo | kMbIconQuestion) : kIdNo;
}

}  // namespace

const std::vector<std::string>& ExpressShortCuts() {
  // Built once on first call. It has 61 entries: 0 is the unassigned label, 1–12 F1–F12, 13–24
  // Ctrl+F1–F12, 25–33 Ctrl+1–9, 34 Ctrl+0 and 35–60 Ctrl+A–Z.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> l{"Не назначено"};
    for (int i = 1; i <= 12; ++i) l.push_back("F" + std::to_string(i));
    for (int i = 1; i <= 12; ++i) l.push_back("Ctrl+F" + std::to_string(i));
    for (int i = 1; i <= 9; ++i) l.push_back("Ctrl+" + std::to_string(i));
    l.push_back("Ctrl+0");
    for (char c = 'A'; c <= 'Z'; ++c) l.push_back(std::string("Ctrl+") + c);
    return l;
  }();
  return list;
}

// The match is case-insensitive and starts at 1, so "ctrl+f1" gives 13, while unknown text, empty
// text or the unassigned label gives 0.
int ExpressShortCutIndex(const std::string& text) {
  const auto& list = ExpressShortCuts();
  const std::string wanted = platform::LowerCase(text);
  for (size_t i = 1; i < list.size(); ++i)
    if (platform::LowerCase(list[i]) == wanted) return static_cast<int>(i);
  return 0;
}

// Accepts only a bare file name: not empty, not ".", with no separator of either kind, no ".."
// anywhere and no NUL. So "a..b.png" is refused too.
bool PlainLogoName(const std::string& name) {
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Uses the trimmed alternate name, or the trimmed name if that is blank, and appends a set
// shortcut, e.g. "Water (F3)".
std::string TExpressService::Caption() const {
  std::string caption = TrimText(AltName);
  if (caption.empty()) caption = TrimText(Name);
  const std::string key = TrimText(ShortCut);
  if (!key.empty()) caption += " (" + key + ")";
  return caption;
}

std::string TExpressService::Hint() const {
  // The full name goes on the second line untrimmed; the shortcut line appears only when one is
  // set.
  std::string hint = TrimText(Name) + "\r\n" + FullName;
  const std::string key = TrimText(ShortCut);
  if (!key.empty()) hint += "\r\nГорячая клавиша: " + key;
  return hint;
}

std::string TExpressService::LogoPath(const std::string& site_path) const {
  // A refused name gives an empty path. The site path is joined without adding a separator.
  if (!PlainLogoName(Img)) return std::string();
  return site_path + "images/logo/" + Img;
}

bool LoadExpressServices(const std::string& services_db, std::vector<TExpressService>* out) {
  // The list is cleared first and again on an exception, so a caller never keeps a partial list.
  // The inner join drops favourites whose service row is missing.
  out->clear();
  static const char kQuery[] =
      "SELECT [s].[id], [s].[name], [s].[full_name], [s].[enable], [s].[img], [es].[alt_name], [es].[short_cut], "
      "[es].[order] FROM [services] AS [s], [express_services] AS [es] WHERE [s].[id] = [es].[id] ORDER BY "
      "[es].[order]";
  TLog& log = TLog::GetInstance();
  try {
    TSQLiteDB db(services_db);
    if (!db.Select(kQuery)) {
      log.Add("[TMainForm.LoadExpressServices] ошибка запроса [" + db.LastError() + "]", lmWarning);
      log.Add(kQuery, lmSQL);
      return false;
    }
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      TExpressService s;
      s.Id = q.FieldByName("id").AsInteger();
      s.Name = q.FieldByName("name").AsString();
      s.FullName = q.FieldByName("full_name").AsString();
      s.Enable = q.FieldByName("enable").AsBoolean();
      s.Img = q.FieldByName("img").AsString();
      s.AltName = q.FieldByName("alt_name").AsString();
      s.ShortCut = q.FieldByName("short_cut").AsString();
      s.Order = q.FieldByName("order").AsInteger();
      out->push_back(std::move(s));
    }
    return true;
  } catch (const std::exception& e) {
    log.Add("[TMainForm.LoadExpressServices] ошибка запроса [" + std::string(e.what()) + "]", lmWarning);
    log.Add(kQuery, lmSQL);
    out->clear();
    return false;
  }
}

TExpressExecute ExpressServiceExecute(bool enabled, std::int64_t id) {
  if (!enabled) return TExpressExecute::NotAvailable;
  // A disabled service is not available. Ids 1 to 99999 open a payment, and any other id does
  // nothing.
  return id >= 1 && id <= 99999 ? TExpressExecute::OpenPayment : TExpressExecute::Nothing;
}

bool ReorderExpressServices(const std::vector<std::int64_t>& ids) {
  // Each id's position in the vector becomes its order, in one UPDATE limited to the listed ids.
  // For {7, 3} the parameters are 7,0,3,1 for the CASE and then 7,3 for the IN list. Unlisted rows
  // keep their order, and an empty vector returns false without touching the database.
  if (ids.empty()) return false;
  std::string cases, list;
  std::vector<std::int64_t> values;  // id, position, ... then the ids again
  for (size_t i = 0; i < ids.size(); ++i) {
    cases += " WHEN ? THEN ?";
    values.push_back(ids[i]);
    values.push_back(static_cast<std::int64_t>(i));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    list += i ? ", ?" : "?";
    values.push_back(ids[i]);
  }
  const TSQLParams params(values.begin(), values.end());
  return WriteServices("ReorderExpressServices",
                       "UPDATE [express_services] SET [order] = CASE [id]" + cases + " END WHERE [id] IN (" + list + ")",
                       params);
}

std::string ExpressDeleteQuestion(const std::string& caption) {
  return "Вы действительно желаете удалить сервис\r\n" + caption + "\r\nиз списка быстрого доступа?";
}

bool DeleteExpressService(std::int64_t id) {
  // Removes only the favourite row; the services row stays.
  return WriteServices("DeleteExpressService", "DELETE FROM [express_services] WHERE [id] = ?", {id});
}

// Only stores the path; the database is opened by FormShow.
TExpressServiceEditor::TExpressServiceEditor(std::string services_db) : FServicesDB(std::move(services_db)) {}

TExpressServiceEditor::~TExpressServiceEditor() = default;

// FServiceID is read here, so it must be set before the call. Every favourite is read: the row for
// this service makes the edit an update and supplies its shortcut and alternate name. Other
// non-blank shortcuts go into FShortCutList, where a later row with the same key replaces the
// earlier id. Any failure logs the error and the statement being run, shows a box and returns
// false, and FDB stays open.
bool TExpressServiceEditor::FormShow() {
  FUpdateSuccess = false;
  FServiceForReplaceShortCut.reset();
  FShortCut.clear();
  FShortCutList.clear();
  FNew = true;
  AltName.clear();
  FcbItemIndex = 0;
  FName.clear();
  FFullName.clear();
  ServiceLabel.clear();
  static const char kFavourites[] = "SELECT [es].[id], [es].[short_cut], [es].[alt_name] FROM [express_services] AS [es]";
  static const char kService[] = "SELECT [name], [full_name] FROM [services] AS [s] WHERE [id] = ?";
  std::string error, statement = kFavourites;
  try {
    FDB = std::make_unique<TSQLiteDB>(FServicesDB);
    if (FDB->Select(kFavourites)) {
      for (TGQuery& q = FDB->Query(); !q.Eof(); q.Next()) {
        const std::int64_t id = q.FieldByName("id").AsInteger();
        const std::string key = TrimText(q.FieldByName("short_cut").AsString());
        if (id == FServiceID) {
          FNew = false;
          FShortCut = key;
          AltName = TrimText(q.FieldByName("alt_name").AsString());
        } else if (!key.empty()) {
          auto it = std::find_if(FShortCutList.begin(), FShortCutList.end(),
                                 [&](const auto& e) { return e.first == key; });
          if (it != FShortCutList.end())
            it->second = id;
          else
            FShortCutList.emplace_back(key, id);
        }
      }
      // The logged statement names the id, so a failed lookup shows which service it was.
      statement = std::string(kService) + " [" + std::to_string(FServiceID) + "]";
      if (FDB->Select(kService, {FServiceID})) {
        TGQuery& q = FDB->Query();
        if (!q.Eof()) {
          FName = q.FieldByName("name").AsString();
          FFullName = q.FieldByName("full_name").AsString();
        }
        // A stored shortcut not in the list leaves the combo at 0.
        if (!FShortCut.empty()) FcbItemIndex = ExpressShortCutIndex(FShortCut);
        // The label is built even when no service row was found, and then holds only the
        // parentheses.
        ServiceLabel = FName + " (" + FFullName + ")";
        return true;
      }
    }
    error = FDB->LastError();
  } catch (const std::exception& e) {
    error = e.what();
  }
  TLog::GetInstance().Add("[TExpressServiceEditorForm.FormShow] [" + error + "]", lmWarning);
  TLog::GetInstance().Add(statement, lmSQL);
  ExpressBox("Не удалось загрузить настройки.\r\nОбратитесь в службу поддержки", kSettingsCaption,
             kMbOk | kMbIconError);
  return false;
}

// An out-of-range index counts as 0. A key used by another service, matched case-insensitively,
// prompts the user. Yes marks that service to lose its shortcut in Ok, and No reverts to the
// previous index. The index returned is the one the combo should show; an empty name is shown when
// the other service's lookup fails.
int TExpressServiceEditor::ShortCutChange(int index) {
  const auto& list = ExpressShortCuts();
  if (index < 0 || index >= static_cast<int>(list.size())) index = 0;
  const std::string wanted = platform::LowerCase(list[static_cast<size_t>(index)]);
  auto it = index == 0 ? FShortCutList.end()
                       : std::find_if(FShortCutList.begin(), FShortCutList.end(),
                                      [&](const auto& e) { return platform::LowerCase(e.first) == wanted; });
  if (it != FShortCutList.end()) {
    std::string other;
    try {
      if (FDB && FDB->Select("SELECT [name]||' ('||[full_name]||')' AS [name] FROM [services] WHERE [id] = ?",
                             {it->second}) &&
          !FDB->Query().Eof())
        other = FDB->Query().FieldByName("name").AsString();
    } catch (const std::exception& e) {
      TLog::GetInstance().Add("[TExpressServiceEditorForm.cbShortCutChange] [" + std::string(e.what()) + "]",
                              lmWarning);
    }
    if (ExpressAsk("Сочетание клавиш [" + list[static_cast<size_t>(index)] + "] уже используется для сервиса:\r\n" +
                       other + "\r\n\r\nПрименить это сочетание для данного сервиса?",
                   "Выбор горячих клавиш") == kIdYes)
      FServiceForReplaceShortCut = it->second;
    else
      index = FcbItemIndex;
  } else {
    FServiceForReplaceShortCut.reset();
  }
  FcbItemIndex = index;
  return index;
}

// Index 0 or an out-of-range index stores a blank shortcut. FDB must have been opened by FormShow;
// otherwise the throw takes the same failure path. In one transaction this clears the replaced
// service's shortcut and then inserts the new row with order MAX+1, or 0 on an empty table, or
// updates the existing one.
bool TExpressServiceEditor::Ok(const std::string& alt_name, int index) {
  const auto& list = ExpressShortCuts();
  const std::string key = index > 0 && index < static_cast<int>(list.size()) ? list[static_cast<size_t>(index)] : "";
  const std::string caption = TrimText(alt_name);
  // The script is only readable text for the log; the statements themselves run with bound
  // parameters.
  std::string script = "BEGIN TRANSACTION;";
  try {
    if (!FDB) throw std::runtime_error("База данных не открыта");
    TGConnection& c = FDB->Connect();
    TSQLiteTransaction tx(c);
    if (FServiceForReplaceShortCut) {
      script += "UPDATE [express_services] SET [short_cut] = '' WHERE [id] = " +
                std::to_string(*FServiceForReplaceShortCut) + ";";
      c.ExecSQL("UPDATE [express_services] SET [short_cut] = '' WHERE [id] = ?", {*FServiceForReplaceShortCut});
    }
    if (FNew) {
      script += "INSERT INTO [express_services] ([id], [alt_name], [order], [short_cut]) VALUES (" +
                std::to_string(FServiceID) + ", ?, (SELECT IFNULL(MAX([order])+1, 0) FROM [express_services]), ?);";
      c.ExecSQL("INSERT INTO [express_services] ([id], [alt_name], [order], [short_cut]) VALUES (?, ?, "
                "(SELECT IFNULL(MAX([order])+1, 0) FROM [express_services]), ?)",
                {FServiceID, caption, key});
    } else {
      script += "UPDATE [express_services] SET [alt_name] = ?, [short_cut] = ? WHERE [id] = " +
                std::to_string(FServiceID) + ";";
      c.ExecSQL("UPDATE [express_services] SET [alt_name] = ?, [short_cut] = ? WHERE [id] = ?",
                {caption, key, FServiceID});
    }
    // The commit comes after every statement, and FUpdateSuccess turns true only after it.
    tx.Commit();
    FUpdateSuccess = true;
    return true;
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TExpressServiceEditorForm.btOkClick] [" + std::string(e.what()) + "]", lmWarning);
    TLog::GetInstance().Add(script + "COMMIT TRANSACTION;", lmSQL);
  }
  FUpdateSuccess = false;
  ExpressBox("Не удалось сохранить настройки.\r\nОбратитесь в службу поддержки", kSettingsCaption,
             kMbOk | kMbIconError);
  return false;
}

void TExpressServiceEditor::FormHide() {
  // Closes the database and drops the conflict list; the other fields stay until the next FormShow
  // resets them.
  FDB.reset();
  FShortCutList.clear();
}

}  // namespace tp
