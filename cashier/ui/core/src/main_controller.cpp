/*
 * Main-window logic kept apart from the widgets. Free functions build the updater command, prune
 * dated log folders, read register information and switch card payments on or off. TMainController
 * runs the start-up sequence after login, the close query and shutdown through caller-supplied
 * hooks, and it skips every hook that is empty. The flags ShuttingDown, FatalClose, NeedUpdate and
 * AuthSowing decide which of these steps still run.
 */
#include "ui_core/main_controller.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/str_utils.h"
#include "operations/fiscal_connector.h"
#include "operations/pay_card_processor.h"
#include "operations/ui_services.h"
#include "ui_core/card_journal.h"

namespace fs = std::filesystem;

namespace tp {

namespace {

int MainAsk(const std::string& text) {
  IUIServices* ui = UIServices();
  // Without UI services every question counts as answered No.
  return ui ? ui->Notify(text, "Внимание", kMbYesNo | kMbIconQuestion) : kIdNo;
}

std::string WithSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

bool IsDayFolderName(const std::string& n) {
  // Accepts only the fixed shape dddd.dd.dd. Equal widths let plain string comparison order these
  // names by date.
  if (n.size() != 10 || n[4] != '.' || n[7] != '.') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (n[i] < '0' || n[i] > '9') return false;
  return true;
}

}  // namespace

bool HasNoFrSwitch(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-no_fr" || a == "/no_fr"; });
}

TUpdaterCommand BuildUpdaterCommand(const std::string& app_path, const std::string& tools_path,
                                    const std::string& dest_dir, const std::string& running_program,
                                    const std::string& login, const std::string& password, const std::string& key) {
  TUpdaterCommand cmd;
  // An empty Argv tells the caller not to run the updater. This happens when dest_dir is unset,
  // the source folder is missing, or its path cannot be resolved.
  if (dest_dir.empty()) return cmd;
  std::error_code ec;
  // The source folder is dest_dir taken relative to the parent of the application folder,
  // normalised, with a trailing slash.
  std::string src = WithSlash(fs::weakly_canonical(fs::path(WithSlash(app_path) + "../" + dest_dir), ec).string());
  if (ec || !fs::is_directory(src, ec)) return cmd;
  const std::string program = fs::weakly_canonical(fs::path(WithSlash(tools_path) + "Updater/Tillupdate"), ec).string();
  // Login and password reach the updater only in encrypted form.
  const std::string enc_login = EncryptString(login, key), enc_pass = EncryptString(password, key);
  cmd.Argv = {program,
              "srcdir=" + src,
              "dstdir=" + WithSlash(app_path),
              "runafter=" + running_program,
              "login=" + enc_login,
              "pass=" + enc_pass};
  cmd.CommandLine = program;
  cmd.MaskedCommandLine = program;
  for (std::size_t i = 1; i < cmd.Argv.size(); ++i) {
    cmd.CommandLine += " \"" + cmd.Argv[i] + "\"";
    // Arguments from index 4 onward, the login and the password, keep only their "name=" prefix in
    // the logged line. For example, "pass=XYZ" is shown as "pass=***".
    std::string shown = i >= 4 ? cmd.Argv[i].substr(0, cmd.Argv[i].find('=') + 1) + "***" : cmd.Argv[i];
    cmd.MaskedCommandLine += " \"" + shown + "\"";
  }
  return cmd;
}

std::vector<std::string> DeleteOldLogs(const std::string& log_path, int days,
                                       std::chrono::system_clock::time_point today) {
  std::vector<std::string> deleted;
  // The settings window's range: a hand-edited value never reaches today's logs.
  days = std::clamp(days, 1, 3650);
  std::time_t t = std::chrono::system_clock::to_time_t(today);
  std::tm lt{};
  localtime_r(&t, &lt);
  // The limit is today minus days. With days = 1 it is yesterday, so today's and yesterday's
  // folders are kept and older ones are removed.
  lt.tm_mday -= days;
  // Noon keeps a daylight-saving shift during mktime from moving the result onto another day.
  lt.tm_hour = 12;
  lt.tm_min = lt.tm_sec = 0;
  lt.tm_isdst = -1;
  std::mktime(&lt);  // normalises the date
  char limit[16];
  std::strftime(limit, sizeof limit, "%Y.%m.%d", &lt);
  std::error_code ec;
  // An error from the iterator ends the scan quietly, and folders already removed stay removed.
  for (fs::directory_iterator it(log_path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A day folder holds the logs of the day in its name.
    if (!IsDayFolderName(name) || name >= limit) continue;
    std::error_code st;
    // Links and plain files with a day-like name are left alone.
    if (it->is_symlink(st) || !it->is_directory(st)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);  // links inside are removed, never followed
    if (!rm) {
      // Only folders whose removal reported no error are returned and logged.
      deleted.push_back(it->path().string());
      TLog::GetInstance().Add("Удаление лога [" + it->path().string() + "] старше: " + std::to_string(days) + " дней",
                              lmClear);
    }
  }
  return deleted;
}

bool LoadKKMInfo(nlohmann::json* kkm_info, nlohmann::json* small_x_report) {
  auto& fiscal = TFiscalPluginConnector::GetInstance();
  // When the register cannot be connected, both outputs are left untouched.
  if (!fiscal.Connect()) return false;
  bool result = false;
  try {
    auto x = fiscal.GetSmallXReport();
    *small_x_report = x && x->is_object() ? *x : nlohmann::json::object();
    // The result reflects only UpdateKKMInfo. An exception after it keeps that value but may leave
    // *kkm_info unchanged.
    result = fiscal.UpdateKKMInfo();
    const nlohmann::json& info = fiscal.KKMInfo();
    auto text = [&](const char* name) {
      auto it = info.find(name);
      if (it == info.end() || it->is_null()) return std::string();
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    nlohmann::json k = nlohmann::json::object();
    k["model_name"] = text("ModelName");
    k["register_number"] = text("RegistrationNumber");
    k["serial_number"] = text("SerialNumber");
    k["inn"] = text("INN");
    auto fiscal_flag = info.find("Fiscal");
    // fiscal is true only for a boolean true. A string or a number there counts as false.
    k["fiscal"] = fiscal_flag != info.end() && fiscal_flag->is_boolean() && fiscal_flag->get<bool>();
    k["eklz_serial_number"] = text("EKLZSerialNumber");
    k["FFDVersion"] = text("FFDVersion");
    auto tables = fiscal.GetTables(50);
    k["tables"] = tables ? *tables : nlohmann::json::object();
    *kkm_info = std::move(k);
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.LoadKKMInfo] " + std::string(e.what()), lmError);
  }
  // This runs after the try block, on success and on exceptions alike, so the connection opened
  // above is always closed.
  fiscal.Disconnect();
  return result;
}

bool SetCardPayEnable(const TDeskContext& ctx, bool value, bool bound_before) {
  TLog& log = TLog::GetInstance();
  try {
    // Re-enabling after an earlier bind first tears the processor down. The next GetInstance then
    // builds a fresh one.
    if (bound_before) {
      TPayCardProcessor::GetInstance().Deinit();
      TPayCardProcessor::DestroyInstance();
    }
    TCardJournal& journal = ProgramCardJournal(ctx.Files.DatabasePath);
    // Refunds an older program settled take their rows at start whether
    // card payments are on or not: an open refund answered later, with
    // the terminal off as well, must not take one of them.
    if (value || !bound_before) {
      journal.TieSettledRefunds();
      // Charges carried out before a stop took their rows then or take them now.
      journal.TieCarriedOutCharges();
    }
    // Disabling returns false once the ties are done.
    if (!value) return false;
    TPayCardProcessor& card = TPayCardProcessor::GetInstance();
    card.SetFiscalProccesor(&TFiscalPluginConnector::GetInstance());
    card.SetJournal(&journal);
    // Charges a run recorded and never sent pay for nothing: their rows go.
    journal.CleanPrepared();
    if (card.Init()) {
      log.Add("Инициализация POS терминала ПК успешно завершена");
      return true;
    }
    log.Add("Произошла ошибка при инициализации POS терминала ПК", lmError);
    // A processor that failed to start is destroyed, so the next call does not find it bound.
    TPayCardProcessor::DestroyInstance();
  } catch (const std::exception& e) {
    log.Add("[TMainForm.SetCardPayEnable] " + std::string(e.what()), lmError);
  }
  return false;
}

TMainController::TMainController(const TDeskContext& ctx, Hooks hooks, std::vector<std::string> args)
    : ctx_(ctx), h_(std::move(hooks)), args_(std::move(args)) {}

void TMainController::StartTimer() {
  // The checks come in order: shutdown, a payment run (retried later through RearmStart), then a
  // pending fatal close.
  if (ShuttingDown) return;
  if (h_.RunInProgress && h_.RunInProgress()) {
    if (h_.RearmStart) h_.RearmStart();
    return;
  }
  if (FatalClose) {
    if (h_.CloseWindow) h_.CloseWindow();
    return;
  }
  // While AuthSowing is set, NeedAuth ignores new requests, so a login already in progress is not
  // stacked again.
  AuthSowing = true;
  // Cleared on every way out, an exception of a step included.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{AuthSowing};
  // The sender's "hashes" section is dropped before every login.
  EraseIniSection(ctx_.Files.SenderIni, "hashes");
  // A message stored by NeedAuth is shown before the login window, then cleared.
  if (!AuthMsg.empty()) {
    if (IUIServices* ui = UIServices())
      ui->Notify("Отказ авторизации по причине:\r\n" + AuthMsg, "Отказ авторизации", kMbOk | kMbIconError);
    AuthMsg.clear();
  }
  // A missing ShowLogin hook counts like a refused login: the window closes and FatalClose makes
  // later starts close again.
  if (!h_.ShowLogin || !h_.ShowLogin()) {
    FatalClose = true;
    if (h_.CloseWindow) h_.CloseWindow();
    return;
  }
  if (h_.AfterLogin) h_.AfterLogin();
  // The events are connected once, whatever started the exchange (the
  // watchdog may have started it while the first login was on screen).
  if (!SenderWired && h_.WireSender) {
    h_.WireSender();
    SenderWired = true;
  }
  if (h_.SenderStarted && h_.StartSender && !h_.SenderStarted()) h_.StartSender();
  // The -no_fr or /no_fr switch skips register initialisation.
  if (!HasNoFrSwitch(args_) && h_.InitRegister)
    h_.InitRegister(TFiscalPluginConnector::ConfiguredIndex());
  if (h_.InitCashSession) h_.InitCashSession();
  if (h_.CheckUnfinishedPays) h_.CheckUnfinishedPays();
}

void TMainController::NeedAuth(const std::string& msg) {
  // Requests made during a start or after shutdown began are dropped, and the message is not
  // stored.
  if (AuthSowing || ShuttingDown) return;
  AuthMsg = msg;
  if (h_.RearmStart) h_.RearmStart();
}

void TMainController::UpdateNeedRestart() {
  NeedUpdate = true;
  if (h_.ShowNeedUpdate) h_.ShowNeedUpdate();
}

bool TMainController::CloseQuery() {
  if (ShuttingDown) return false;
  // A payment run holds the register and the cash session until it ends.
  if (h_.RunInProgress && h_.RunInProgress()) return false;
  // A fatal close or a pending update closes without asking.
  if (FatalClose || NeedUpdate) return true;
  if (MainAsk("Вы действительно хотите завершить работу с программой?") != kIdYes) return false;
  // Closing the shift is offered only when it is open, and declining still lets the program close.
  if (h_.ShiftOpened && h_.ShiftOpened() && MainAsk("Смена открыта!\r\nЗакрыть текущую смену?") == kIdYes &&
      h_.CloseShift)
    h_.CloseShift();
  return true;
}

void TMainController::Shutdown(const std::string& login, const std::string& password) {
  // Set first, so StartTimer, NeedAuth and CloseQuery do nothing from here on.
  ShuttingDown = true;
  if (h_.ArchiveRunning && h_.ArchiveRunning()) {
    if (h_.ShowWait) h_.ShowWait("Ждите... \r\nидёт обработка БД.");
    // Busy-waits, pumping events when a Pump hook exists, until the archive job reports done.
    while (h_.ArchiveRunning()) {
      if (h_.Pump) h_.Pump();
    }
    if (h_.HideWait) h_.HideWait();
  }
  // After a fatal close the sender is not stopped and no update is started.
  if (FatalClose) return;
  if (h_.ShowWait) h_.ShowWait("Подождите!\r\nИдет завершение программы.");
  if (h_.Pump) h_.Pump();
  if (h_.StopSender) h_.StopSender();
  if (h_.HideWait) h_.HideWait();
  if (!NeedUpdate) return;
  const TGlobalVars& g = ctx_.Files;
  std::string dest = ReadIniString(g.UpdaterIni, "binaries", "dest_dir", "");
  std::error_code ec;
  // The running program's own path, read from the /proc link, is passed so the updater can start
  // it again afterwards.
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  TUpdaterCommand cmd = BuildUpdaterCommand(g.AppPath, g.ToolsPath, dest, self, login, password, GetStringCipherKey());
  if (cmd.Argv.empty()) return;
  TLog::GetInstance().Add("Запускаем программу обновления [" + cmd.MaskedCommandLine + "]");
  // A missing StartProgram hook is logged as error code ENOSYS.
  const int rc = h_.StartProgram ? h_.StartProgram(cmd.Argv) : ENOSYS;
  if (rc != 0) TLog::GetInstance().Add("Произошла ошибка при запуске обновлятора [" + std::to_string(rc) + "]", lmError);
}

}  // namespace tp
