/*
 * A service-filter text box above a tree of services. Each edit restarts a 500 ms single-shot
 * timer, so FillServicesTree runs once typing pauses and rebuilds the tree from model_ filtered by
 * the typed words. Before each refill the expanded state of every item and the current item are
 * copied into model_ by position, and restored after the rebuild. A service is opened by
 * double-click, Enter, Return or Space, or from the context menu. Opening and adding to favourites
 * go through OpenPaymentPage, AddToFavourites and ShiftIsCorrect, each checked before it is
 * called.
 */
#include "ui_qt/services_tree_view.h"

#include <vector>

#include <QAction>
#include <QCursor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "foundation/cashier_global_var.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"

namespace tp {

namespace {

const char kHelpText[] =
    "Например, при вводе \"би инт\" на экране \r\nостанутся только услуги, в которых есть \r\n"
    "слова начинающиеся на \"би\" и \"инт\".\r\nНапример \"Билайн Интернет\".\r\n"
    "Выводятся только активные услуги.\r\n\r\n";

// Items in tree order, the same order as the model's node indices.
std::vector<QTreeWidgetItem*> AllItems(QTreeWidget* tree) {
  std::vector<QTreeWidgetItem*> items;
  // Pre-order walk: a parent comes before its children, matching the order AddNodes builds in.
  for (QTreeWidgetItemIterator it(tree); *it; ++it) items.push_back(*it);
  return items;
}

std::int64_t IdOf(const QTreeWidgetItem* item) {
  // 0 for no item, which callers treat as nothing chosen.
  return item ? item->data(0, Qt::UserRole).toLongLong() : 0;
}

// Depth-first, each node's Data stored under Qt::UserRole so IdOf can read it back from the item.
void AddNodes(const std::vector<std::unique_ptr<TServiceNode>>& nodes, QTreeWidgetItem* parent, QTreeWidget* tree) {
  for (const auto& n : nodes) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    item->setText(0, QString::fromStdString(n->Caption));
    item->setData(0, Qt::UserRole, static_cast<qlonglong>(n->Data));
    AddNodes(n->Children, item, tree);
  }
}

}  // namespace

TServicesTreeView::TServicesTreeView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* caption = new QLabel(QString::fromUtf8("Фильтр по услугам"), this);
  layout->addWidget(caption);
  auto* row = new QHBoxLayout();
  search_ = new QLineEdit(this);
  search_->setObjectName("edSrvSearch");
  search_->setToolTip(QString::fromUtf8("Введите начала слов наименования услуги"));
  caption->setBuddy(search_);
  row->addWidget(search_);
  auto* help = new QLabel(QStringLiteral("<b><font color=\"blue\">?</font></b>"), this);
  help->setObjectName("lbSrvSearchHelp");
  help->setCursor(Qt::WhatsThisCursor);
  help->setToolTip(QStringLiteral("<b>") + QString::fromUtf8("Фильтр по услугам") + QStringLiteral("</b><br>") +
                   QString::fromUtf8(kHelpText).replace("\r\n", "<br>"));
  row->addWidget(help);
  layout->addLayout(row);

  tree_ = new QTreeWidget(this);
  tree_->setObjectName("treeServices");
  tree_->setHeaderHidden(true);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(tree_);

  timer_ = new QTimer(this);
  timer_->setObjectName("tmrSearchServices");
  timer_->setSingleShot(true);
  timer_->setInterval(500);
  // Single-shot and restarted on each keystroke, so typing "би инт" quickly refills the tree once,
  // 500 ms after the last key.
  connect(timer_, &QTimer::timeout, this, [this] { FillServicesTree(); });
  connect(search_, &QLineEdit::textChanged, this, [this] {
    timer_->stop();
    timer_->start();
  });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] { OpenSelected(); });
  // The filter sees the tree's key presses first, so Enter and Space open or fold items here.
  tree_->installEventFilter(this);
  connect(tree_, &QTreeWidget::currentItemChanged, this, &TServicesTreeView::SelectionChanged);
  connect(tree_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // No menu over empty space unless some item is current; the actions then work on the current
    // item, not on the one under the cursor.
    if (!tree_->itemAt(pos) && !tree_->currentItem()) return;
    QMenu menu(this);
    QAction* open = menu.addAction(QString::fromUtf8("Перейти к оплате"));
    QAction* add = menu.addAction(QString::fromUtf8("Добавить в избранное"));
    QAction* chosen = menu.exec(tree_->viewport()->mapToGlobal(pos));
    if (chosen == open) OpenSelected();
    if (chosen == add) AddSelectedToFavourites();
  });
}

void TServicesTreeView::CopyStateToModel() {
  const std::vector<QTreeWidgetItem*> items = AllItems(tree_);
  int selected = -1;
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    // Tree position i is taken to be model node i, so the model's indexing must match the
    // pre-order of AllItems. Selected stays -1 when no item is current.
    if (TServiceNode* node = model_.NodeAt(i)) node->Expanded = items[static_cast<size_t>(i)]->isExpanded();
    if (items[static_cast<size_t>(i)] == tree_->currentItem()) selected = i;
  }
  model_.Selected = selected;
}

void TServicesTreeView::FillServicesTree() {
  // Stopped here too, since a direct call would otherwise be followed by a redundant timed refill.
  timer_->stop();
  model_.DatabasePath = GlobalVars().DatabasePath;
  model_.Use406Services = CashierVars().Use406Services;
  // Read from Settings.ini on every fill, so a changed option shows on the next search.
  model_.ViewNumServise = ReadIniBool(GlobalVars().ConfigPath + "Settings.ini", "Options", "ViewNumServise", false);
  // State is copied before Fill, so Fill gets the expansion and selection the cashier left.
  CopyStateToModel();
  model_.Fill(search_->text().toStdString());

  // Repaints are off and signals blocked while the tree is cleared and rebuilt, so clearing sends
  // no currentItemChanged for items about to be deleted.
  tree_->setUpdatesEnabled(false);
  const QSignalBlocker block(tree_);
  tree_->clear();
  AddNodes(model_.Roots, nullptr, tree_);
  const std::vector<QTreeWidgetItem*> items = AllItems(tree_);
  for (int i = 0; i < static_cast<int>(items.size()); ++i)
    if (TServiceNode* node = model_.NodeAt(i)) items[static_cast<size_t>(i)]->setExpanded(node->Expanded);
  // currentItemChanged is blocked, so the bold mark is set by calling SelectionChanged directly.
  if (model_.Selected > 0 && model_.Selected < static_cast<int>(items.size())) {
    QTreeWidgetItem* item = items[static_cast<size_t>(model_.Selected)];
    tree_->setCurrentItem(item);
    SelectionChanged(item, nullptr);
    tree_->scrollToItem(item);
  }
  tree_->setUpdatesEnabled(true);
}

void TServicesTreeView::OpenSelected() {
  // ShiftIsCorrect is optional; when set and it returns false, nothing opens.
  if (ShiftIsCorrect && !ShiftIsCorrect()) return;
  const std::int64_t id = IdOf(tree_->currentItem());
  // The message node ("nothing found") opens nothing.
  if (id == 0 || id == TServicesTree::kMessageNode || !TServicesTree::OpensPayment(id)) return;
  if (OpenPaymentPage) OpenPaymentPage(id);
}

bool TServicesTreeView::eventFilter(QObject* watched, QEvent* event) {
  // Only key presses on the tree are handled here; everything else goes to the default filter.
  if (watched != tree_ || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* k = static_cast<QKeyEvent*>(event);
  // The keypad flag is dropped so the keypad Enter counts as a plain Enter.
  const Qt::KeyboardModifiers mods = k->modifiers() & ~Qt::KeypadModifier;
  const bool open_key = k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter || k->key() == Qt::Key_Space;
  // Ctrl+Enter and the like belong to the window.
  if (!open_key || mods != Qt::NoModifier) return false;
  QTreeWidgetItem* item = tree_->currentItem();
  // The key is consumed even with no current item, so the tree never gets it.
  if (!item) return true;
  // A category or subcategory opens or folds like a click on its mark.
  if (item->childCount() > 0) item->setExpanded(!item->isExpanded());
  else OpenSelected();
  return true;
}

void TServicesTreeView::AddSelectedToFavourites() {
  const std::int64_t id = IdOf(tree_->currentItem());
  // Same guards as opening, but without OpensPayment: any real node can be added.
  if (id == 0 || id == TServicesTree::kMessageNode) return;
  if (AddToFavourites) AddToFavourites(id);
}

// A selected service is drawn in bold.
void TServicesTreeView::SelectionChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
  // The old item loses bold and its foreground role, which returns it to the default colour.
  if (previous) {
    QFont f = previous->font(0);
    f.setBold(false);
    previous->setFont(0, f);
    previous->setData(0, Qt::ForegroundRole, QVariant());
  }
  // Only items whose id is below 100000 are made bold and black.
  if (current && IdOf(current) < 100000) {
    QFont f = current->font(0);
    f.setBold(true);
    current->setFont(0, f);
    current->setForeground(0, Qt::black);
  }
}

}  // namespace tp
