#pragma once
// The tab "Избранное": one button per favourite service with its logo,
// caption, hint and shortcut; click or shortcut opens the payment, the
// popup edits or deletes, a drag reorders. And the editor of one favourite.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QImage>
#include <QWidget>

#include "ui_core/express_services.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;

namespace tp {

// The logo file as a 40x40 picture without alpha; a null image (and two
// warnings) when it cannot be read.
QImage LoadExpressLogo(const std::string& path);

class TExpressServiceEditorForm : public QDialog {
  Q_OBJECT
 public:
  explicit TExpressServiceEditorForm(QWidget* parent = nullptr);

  // Shows the dialog modally for one service; true when it saved.
  bool Execute(std::int64_t ServiceID);

  QLineEdit* AltNameEdit() const { return ed_alt_name_; }
  QComboBox* ShortCutBox() const { return cb_short_cut_; }
  QPushButton* OkButton() const { return bt_ok_; }
  QLabel* ServiceNameLabel() const { return lb_service_name_; }
  QTimer* ErrorCloseTimer() const { return tmr_error_close_; }
  TExpressServiceEditor& Controller() { return ctl_; }

 private:
  void ShortCutChanged(int index);
  void OkClicked();

  TExpressServiceEditor ctl_;
  QLabel* lb_service_name_;
  QLineEdit* ed_alt_name_;
  QComboBox* cb_short_cut_;
  QPushButton* bt_ok_;
  QTimer* tmr_error_close_;
};

class TExpressServicesView : public QWidget {
  Q_OBJECT
 public:
  // `shortcut_host`: the window whose keys reach the favourites' actions.
  explicit TExpressServicesView(QWidget* shortcut_host, QWidget* parent = nullptr);

  // Rebuilds the buttons and their actions from the table.
  void LoadExpressServices();
  // Shows the editor for a service (tree popup "Добавить в избранное" and
  // "Изменить"); rebuilds after a save.
  void EditService(std::int64_t ServiceID);
  // The button popup's commands for the button at a row (-1: none).
  void EditAt(int row);
  void DeleteAt(int row);

  QListWidget* Buttons() const { return buttons_; }
  const std::vector<QAction*>& Actions() const { return actions_; }
  TExpressServiceEditorForm* Editor();

  std::function<void(std::int64_t ServiceID)> OpenPaymentPage;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void Execute(QAction* action);
  void StoreOrder();

  QWidget* shortcut_host_;
  QListWidget* buttons_;
  std::vector<QAction*> actions_;
  TExpressServiceEditorForm* editor_ = nullptr;
};

}  // namespace tp
