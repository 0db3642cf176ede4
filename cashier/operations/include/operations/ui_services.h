#pragma once
// What code below the user interface asks of it: modal message boxes, a turn
// of the main loop during long work, the main window's handle. The user
// interface implements it with Qt and installs it at start; tests install a
// recording fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/money.h"

namespace tp {

// Box kinds: one button set plus one icon, with the values of the Windows
// message box flags.
inline constexpr int kMbOk = 0;
inline constexpr int kMbOkCancel = 1;
// Yes, No and Cancel; Cancel is the default, Escape and closing the box
// answer it, so only a pressed Yes or No is an answer.
inline constexpr int kMbYesNoCancel = 3;
inline constexpr int kMbYesNo = 4;
inline constexpr int kMbIconError = 16;
inline constexpr int kMbIconQuestion = 32;
inline constexpr int kMbIconWarning = 48;
inline constexpr int kMbIconInformation = 64;

// Buttons pressed.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// The shared please-wait window: a text label, an optional Cancel button.
class IWaitForm {
 public:
  virtual ~IWaitForm() = default;
  // The label's text; it stays until the next caller changes it.
  virtual void SetText(const std::string& Text, bool WordWrap) = 0;
  virtual void SetShowCancelButton(bool Value) = 0;
  // Called when Cancel is pressed (the window stays open); Hide clears it.
  // The default ignores it.
  virtual void SetOnCancel(std::function<void()> Handler) { (void)Handler; }
  virtual void Show() = 0;
  // Also hides the Cancel button again.
  virtual void Hide() = 0;
};

class IUIServices {
 public:
  virtual ~IUIServices() = default;
  // Shows a modal box and answers the button pressed.
  virtual int Notify(const std::string& Text, const std::string& Caption, int Kind) = 0;
  // Asks an amount in a modal box: Text above a field that starts at
  // Initial, read as money a cashier types ("." or ",", at most two
  // decimals, not below zero); a text that does not read is refused in the
  // box. The amount entered; nothing when the box was closed without one
  // (and where no box can be shown).
  virtual std::optional<Money> AskAmount(const std::string& Text, const std::string& Caption, Money Initial) {
    (void)Text;
    (void)Caption;
    (void)Initial;
    return std::nullopt;
  }
  // Handles the main loop's pending events and returns.
  virtual void Pump() = 0;
  // The same but the user's input, which waits for the next Pump: a window
  // shown in the middle of a document gets painted, no click reaches the desk.
  virtual void PumpWithoutInput() { Pump(); }
  // The application's window handle handed to plug-ins; 0 when there is none.
  virtual uint32_t AppWindowHandle() const { return 0; }
  // The wait window; nullptr when there is none.
  virtual IWaitForm* WaitForm() { return nullptr; }
};

// The installed services; nullptr when none (boxes are then only logged by
// their callers). Main thread only. Within a TPageCallBoxes of this thread,
// services that show no box (below).
IUIServices* UIServices();
// Installs services (nullptr removes them); the caller keeps ownership.
void SetUIServices(IUIServices* Services);
// Whether this thread is within a page's call (a TPageCallBoxes, not within
// a TOwnBoxesScope): what it would show is told without a box.
bool InPageCall();

// While it lives, the boxes asked for on this thread are a page's call's: a
// page calling again and again would trap the cashier in them. None is
// shown; each goes to `told` (which tells the cashier without blocking) and
// is answered as a box closed with Escape would be (Cancel, No to a question
// without Cancel); no amount is asked. The rest of the installed services
// serve as ever. Scopes nest.
class TPageCallBoxes {
 public:
  using TTold = std::function<void(const std::string& Text, const std::string& Caption, int Kind)>;
  explicit TPageCallBoxes(TTold told);
  ~TPageCallBoxes();
  TPageCallBoxes(const TPageCallBoxes&) = delete;
  TPageCallBoxes& operator=(const TPageCallBoxes&) = delete;

 private:
  struct TDiverted;
  std::unique_ptr<TDiverted> FDiverted;
  IUIServices* FOuter;
};

// Within a TPageCallBoxes, the program's own boxes again while it lives: for
// a nested event loop, which runs the program's other work.
class TOwnBoxesScope {
 public:
  TOwnBoxesScope();
  ~TOwnBoxesScope();
  TOwnBoxesScope(const TOwnBoxesScope&) = delete;
  TOwnBoxesScope& operator=(const TOwnBoxesScope&) = delete;

 private:
  IUIServices* FOuter;
};

}  // namespace tp
