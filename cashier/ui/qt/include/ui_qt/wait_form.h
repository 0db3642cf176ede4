#pragma once
// The shared please-wait window: a message, a running indicator and an
// optional Cancel button, centred on the main window.
#include <QDialog>
#include <functional>
#include <string>

#include "operations/ui_services.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tp {

class TWaitForm : public QDialog, public IWaitForm {
  Q_OBJECT
 public:
  explicit TWaitForm(QWidget* parent = nullptr);

  // The window it is centred on (none: the screen's centre).
  void SetMainWindow(QWidget* main) { main_ = main; }

  // A wrapped text that needs more than the label's two lines makes the
  // label, and the window under it, taller.
  void SetText(const std::string& text);
  void SetText(const std::string& text, bool word_wrap) override;
  std::string Text() const;
  // While shown the layout is redone at once; while hidden at the next show.
  void SetShowCancelButton(bool show) override;
  bool ShowCancelButton() const { return show_cancel_; }
  // Called with Cancel; the window stays open.
  void SetOnCancel(std::function<void()> handler) { on_cancel_ = std::move(handler); }
  void Show() override;
  void Hide() override;

  QLabel* Label1() const { return label_; }
  QPushButton* CancelButton() const { return cancel_; }
  bool Animating() const;

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void Relayout();
  void Reset();

  QWidget* main_ = nullptr;
  QLabel* label_;
  QProgressBar* busy_;
  QPushButton* cancel_;
  bool show_cancel_ = false;
  int extra_ = 0;  // the height a long wrapped text adds to the label
  std::function<void()> on_cancel_;
};

}  // namespace tp
