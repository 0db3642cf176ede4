#pragma once
// The services page's tree: categories, subcategories and services, the
// search box that narrows it half a second after the last keystroke, and the
// double click that opens a payment.
#include <cstdint>
#include <functional>

#include <QWidget>

#include "web/services_tree.h"

class QLineEdit;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace tp {

class TServicesTreeView : public QWidget {
  Q_OBJECT
 public:
  explicit TServicesTreeView(QWidget* parent = nullptr);

  // Rebuilds the tree from the databases and the search text.
  void FillServicesTree();
  // Opens the selected service (double click, Enter, keypad Enter, Space,
  // "Перейти к оплате").
  void OpenSelected();
  // The selected node to the favourites (the message node is no service).
  void AddSelectedToFavourites();

  QTreeWidget* Tree() const { return tree_; }
  QLineEdit* SearchEdit() const { return search_; }
  QTimer* SearchTimer() const { return timer_; }
  TServicesTree& Model() { return model_; }

  // The shift check (shows its own message); the payment window's opener.
  std::function<bool()> ShiftIsCorrect;
  std::function<void(std::int64_t ServiceID)> OpenPaymentPage;
  // The popup's "Добавить в избранное" for the selected node's id.
  std::function<void(std::int64_t ServiceID)> AddToFavourites;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CopyStateToModel();
  void SelectionChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);

  TServicesTree model_;
  QLineEdit* search_;
  QTreeWidget* tree_;
  QTimer* timer_;
};

}  // namespace tp
