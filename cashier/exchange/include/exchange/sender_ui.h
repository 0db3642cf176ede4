#pragma once
// What the exchange module needs of the user interface while it stops: the
// shared wait window and a Yes/No question. The Qt windows implement them;
// tests use recording fakes.
#include <functional>
#include <string>

namespace tp {

// The please-wait window: a text, an optional Cancel button and its handler.
// Hiding it clears the handler and the button.
class IWaitWindow {
 public:
  virtual ~IWaitWindow() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual void SetShowCancelButton(bool show) = 0;
  // Called when Cancel is pressed; the window stays open.
  virtual void SetOnCancel(std::function<void()> handler) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
};

// A modal Yes/No question with a warning icon and No preselected.
class IQuestionBox {
 public:
  virtual ~IQuestionBox() = default;
  // True for Yes.
  virtual bool AskWarning(const std::string& text, const std::string& caption) = 0;
};

}  // namespace tp
