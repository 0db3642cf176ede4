#pragma once
// The main window's start-up and shutdown without widgets.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui_core/desk_context.h"

namespace tp {

// "-no_fr" or "/no_fr", letter case significant.
bool HasNoFrSwitch(const std::vector<std::string>& args);

// The updater's command line: the program followed by five quoted
// arguments; the credentials enciphered with `key`. Empty when "dest_dir"
// is empty or its folder does not exist.
struct TUpdaterCommand {
  std::vector<std::string> Argv;  // program and the five arguments, unquoted
  std::string CommandLine;        // as the system would see it
  std::string MaskedCommandLine;  // for the log: credentials masked
};
TUpdaterCommand BuildUpdaterCommand(const std::string& app_path, const std::string& tools_path,
                                    const std::string& dest_dir, const std::string& running_program,
                                    const std::string& login, const std::string& password, const std::string& key);

// Deletes the day folders ("yyyy.mm.dd") of `log_path` from before the day
// `days` days before `today` (local calendar); links are neither followed
// nor deleted. `days` is held to 1..3650. Answers the folders deleted.
std::vector<std::string> DeleteOldLogs(const std::string& log_path, int days,
                                       std::chrono::system_clock::time_point today);

// Reads the register's identity and its short X report (connecting and
// disconnecting); false, both left alone, when the register does not connect.
bool LoadKKMInfo(nlohmann::json* kkm_info, nlohmann::json* small_x_report);

// Binds the card terminal anew (true), its journal in the context's
// database folder, or releases it (false); answers whether card payment is
// on afterwards.
bool SetCardPayEnable(const TDeskContext& ctx, bool value, bool bound_before);

// The start-up and shutdown steps; the window and the exchange module are
// reached through the hooks.
class TMainController {
 public:
  struct Hooks {
    std::function<bool()> ShowLogin;            // the login window; true for OK
    std::function<void()> CloseWindow;
    std::function<bool()> SenderStarted;
    std::function<void()> WireSender;           // connects the exchange's events
    std::function<void()> StartSender;
    std::function<void()> AfterLogin;           // caption, payments view, permissions
    std::function<void()> InitCashSession;
    // After the cash session: the check of receipts of interrupted payments,
    // before the shift page can be used.
    std::function<void()> CheckUnfinishedPays;
    std::function<bool(int)> InitRegister;      // FRIndex; connects and sets the cashier name
    std::function<bool()> ShiftOpened;          // a cash session with an open shift
    std::function<void()> CloseShift;
    std::function<bool()> ArchiveRunning;
    std::function<void(const std::string&)> ShowWait;
    std::function<void()> HideWait;
    std::function<void()> Pump;
    std::function<void()> StopSender;
    // Starts the updater: 0, or the system's error code.
    std::function<int(const std::vector<std::string>&)> StartProgram;
    std::function<bool()> RunInProgress;        // a payment run is under way
    std::function<void()> RearmStart;           // the one-shot start step again
    std::function<void()> ShowNeedUpdate;
  };

  // What the context refers to outlives the controller.
  TMainController(const TDeskContext& ctx, Hooks hooks, std::vector<std::string> args);

  // The one-shot start step (also re-armed by a refused authorisation).
  // It waits for a payment run to end, since it renews the cash session
  // and the card binding the run works with; after a close it does nothing.
  void StartTimer();
  // Exchange events: a refused authorisation shows the login again (unless
  // one is on screen); a downloaded update is installed at the next close.
  void NeedAuth(const std::string& msg);
  void UpdateNeedRestart();

  // Closing: false when the user keeps the program open, while a payment
  // run is under way, and while a shutdown is already under way (its waits
  // pump messages).
  bool CloseQuery();
  // What runs after a close was accepted.
  void Shutdown(const std::string& login, const std::string& password);

  bool NoFr() const { return HasNoFrSwitch(args_); }

  bool FatalClose = false;
  bool NeedUpdate = false;
  bool AuthSowing = false;
  bool ShuttingDown = false;
  bool SenderWired = false;
  std::string AuthMsg;
  nlohmann::json PersonPermissions = nlohmann::json::object();

 private:
  TDeskContext ctx_;
  Hooks h_;
  std::vector<std::string> args_;
};

}  // namespace tp
