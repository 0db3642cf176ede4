/*
 * Shows a small always-on-top tool dialog with a message, a progress bar and an optional cancel
 * button. When it is shown, showEvent turns the bar into a busy indicator, then lays out and
 * centres the window. Any hide resets the callback, the cancel flag and the bar. SetText may grow
 * the window for wrapped text, and SetShowCancelButton takes effect at once only while the bar is
 * animating, otherwise at the next show.
 */
#include "ui_qt/wait_form.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

namespace tp {

namespace {
constexpr int kWaitWidth = 280;
constexpr int kHeightWithCancel = 124;
constexpr int kHeightWithout = 82;
constexpr int kLabelHeight = 38;
}  // namespace

TWaitForm::TWaitForm(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(192, 220, 192));
  setPalette(pal);

  label_ = new QLabel(QString::fromUtf8("Подождите!\r\nИдет завершение программы."), this);
  QFont font("Tahoma");
  font.setPixelSize(16);
  font.setBold(true);
  label_->setFont(font);
  label_->setAlignment(Qt::AlignCenter);
  label_->setGeometry(0, 2, kWaitWidth, kLabelHeight);

  busy_ = new QProgressBar(this);
  busy_->setTextVisible(false);
  busy_->setRange(0, 1);
  busy_->setGeometry((kWaitWidth - 220) / 2, 50, 220, 19);

  cancel_ = new QPushButton(QString::fromUtf8("Отмена"), this);
  // At y 88 the button lies below the 82-pixel height set here, so it stays out of view until
  // Relayout sets its visibility.
  cancel_->setGeometry((kWaitWidth - 75) / 2, 88, 75, 25);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (on_cancel_) on_cancel_();
  });
  Reset();
  setFixedSize(kWaitWidth, kHeightWithout);
}

void TWaitForm::SetText(const std::string& text) {
  label_->setText(QString::fromStdString(text));
  // A wrapped text longer than the label's two lines (the card prompts)
  // makes the window taller rather than being cut.
  int extra = 0;
  if (label_->wordWrap()) {
    const int needed = label_->heightForWidth(kWaitWidth);
    // The window grows only when the wrapped text exceeds the label by more than half a line: with
    // a 20-pixel line spacing the limit is 48, and a needed height of 60 gives extra 22.
    if (needed > kLabelHeight + label_->fontMetrics().lineSpacing() / 2) extra = needed - kLabelHeight;
  }
  if (extra != extra_) {
    extra_ = extra;
    if (isVisible()) Relayout();
  }
}

void TWaitForm::SetText(const std::string& text, bool word_wrap) {
  label_->setWordWrap(word_wrap);
  SetText(text);
}
std::string TWaitForm::Text() const { return label_->text().toStdString(); }

void TWaitForm::SetShowCancelButton(bool show) {
  show_cancel_ = show;
  // Animating is true only between showEvent and Reset, so a hidden window picks the flag up in
  // the next showEvent's Relayout.
  if (Animating()) Relayout();
}

bool TWaitForm::Animating() const { return busy_->maximum() == 0; }

void TWaitForm::Show() {
  show();
  raise();
}

void TWaitForm::Hide() {
  hide();
  Reset();
}

void TWaitForm::Reset() {
  on_cancel_ = nullptr;
  show_cancel_ = false;
  busy_->setRange(0, 1);
}

void TWaitForm::Relayout() {
  const int h = (show_cancel_ ? kHeightWithCancel : kHeightWithout) + extra_;
  label_->setGeometry(0, 2, kWaitWidth, kLabelHeight + extra_);
  busy_->setGeometry((kWaitWidth - 220) / 2, 50 + extra_, 220, 19);
  cancel_->setGeometry((kWaitWidth - 75) / 2, 88 + extra_, 75, 25);
  setFixedSize(kWaitWidth, h);
  cancel_->setVisible(show_cancel_);
  QRect around;
  if (main_) around = main_->frameGeometry();
  else if (QScreen* s = QGuiApplication::primaryScreen()) around = s->availableGeometry();
  // Centres on the main window's frame, else the primary screen: a frame at x 100 and 800 wide
  // puts the dialog at x 360.
  move(around.left() + around.width() / 2 - kWaitWidth / 2, around.top() + around.height() / 2 - h / 2);
}

void TWaitForm::showEvent(QShowEvent* e) {
  busy_->setRange(0, 0);
  Relayout();
  QDialog::showEvent(e);
}

void TWaitForm::hideEvent(QHideEvent* e) {
  Reset();
  QDialog::hideEvent(e);
}

}  // namespace tp
