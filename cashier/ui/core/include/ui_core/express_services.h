#pragma once
// Favourite services ("Избранное") without widgets: the rows of table
// "express_services" joined with the catalogue, the editor of one favourite,
// the reorder and delete statements, and the logo resize.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui_core/png_resize.h"

namespace tp {

class TSQLiteDB;

// ---- The favourites' buttons

// The shortcut list of the editor: "Не назначено", F1..F12, Ctrl+F1..Ctrl+F12,
// Ctrl+1..Ctrl+9, Ctrl+0, Ctrl+A..Ctrl+Z.
const std::vector<std::string>& ExpressShortCuts();
// The list index of a shortcut text (letter case ignored); 0 when not listed.
int ExpressShortCutIndex(const std::string& text);

// A logo name usable inside the logo folder: a plain file name.
bool PlainLogoName(const std::string& name);

struct TExpressService {
  std::int64_t Id = 0;
  std::string Name, FullName, Img, AltName, ShortCut;
  bool Enable = false;
  std::int64_t Order = 0;

  // Own caption or the name, with " (<shortcut>)" when one is set.
  std::string Caption() const;
  // Name, full name and the shortcut line.
  std::string Hint() const;
  // The logo file under `site_path` ("<site>images/logo/<img>"); empty when
  // the name is empty or not a plain file name.
  std::string LogoPath(const std::string& site_path) const;
};

// The favourites in button order. False (warning and statement logged) when
// the query fails.
bool LoadExpressServices(const std::string& services_db, std::vector<TExpressService>* out);

enum class TExpressExecute { OpenPayment, Nothing, NotAvailable };
// What a click or the shortcut of a favourite does.
TExpressExecute ExpressServiceExecute(bool enabled, std::int64_t id);
inline constexpr char kExpressNotAvailable[] = "Данный сервис не доступен для оплаты";
inline constexpr char kExpressNotAvailableCaption[] = "Выбор сервиса";

// Stores the positions 0, 1, ... of the ids in the given order, in the
// background, one bound statement. False when nothing was started.
bool ReorderExpressServices(const std::vector<std::int64_t>& ids);

// The delete question for a button's caption, and the delete itself.
std::string ExpressDeleteQuestion(const std::string& caption);
inline constexpr char kExpressDeleteCaption[] = "Удавление";
bool DeleteExpressService(std::int64_t id);

// ---- The editor "Редактор быстрого доступа"

class TExpressServiceEditor {
 public:
  explicit TExpressServiceEditor(std::string services_db);
  ~TExpressServiceEditor();

  // Set by the caller before FormShow.
  std::int64_t FServiceID = 0;

  // Reads the favourite and the service. False when a query failed: logged
  // and the box shown; the dialog is then to close itself.
  bool FormShow();
  // A new list index chosen. A shortcut of another favourite asks whether
  // to take it over; No returns to the last accepted index (returned).
  int ShortCutChange(int index);
  // Saves caption and shortcut in one transaction; true on success. On
  // failure: logged, rolled back, box shown.
  bool Ok(const std::string& alt_name, int index);
  void Cancel() { FUpdateSuccess = false; }
  // Closes the database and clears the other favourites' shortcuts.
  void FormHide();

  std::string FName, FFullName;
  std::string FShortCut;  // the shortcut stored for this service
  // Shortcut text = id of the other favourite that uses it.
  std::vector<std::pair<std::string, std::int64_t>> FShortCutList;
  bool FNew = true;
  int FcbItemIndex = 0;
  std::optional<std::int64_t> FServiceForReplaceShortCut;
  bool FUpdateSuccess = false;
  // What the dialog shows when FormShow succeeds.
  std::string AltName;
  std::string ServiceLabel;

 private:
  std::string FServicesDB;
  std::unique_ptr<TSQLiteDB> FDB;
};

}  // namespace tp
