// The main window's payments view, recent payments, server refresh actions
// and command-queue panel.
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "exchange/dm_sender.h"
#include "report/data_module.h"
#include "ui_core/pay_view.h"
#include "ui_qt/main_form.h"
#include "ui_qt/pay_view_page.h"
#include "ui_qt/payment_queue_view.h"
#include "web/payment_page.h"

namespace tp {

// The exchange's command queue: the rows of its view, reloaded while open.
class TSendQueueGrid : public QTableWidget {
 public:
  // A read-only table that selects whole rows; a one-second timer reloads it while the queue is
  // open.
  explicit TSendQueueGrid(QWidget* parent) : QTableWidget(parent) {
    setObjectName("grSendQueue");
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    verticalHeader()->hide();
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { Load(); });
  }
  void SetSender(TDMSender* sender) { sender_ = sender; }
  // "Open" is read from the sender's queue state, not kept here; with no sender the grid counts as
  // closed.
  bool Open() const { return sender_ && sender_->SendQueueActive(); }
  void SetOpen(bool open) {
    // Nothing happens when there is no sender or the state would not change, so repeated splitter
    // moves do not reconnect.
    if (!sender_ || open == Open()) return;
    if (open) {
      sender_->SendQueueConnect();
      timer_->start();
    } else {
      sender_->SendQueueDisconnect();
      timer_->stop();
    }
    // Loads at once, so opening shows rows immediately and closing empties the table.
    Load();
  }
  void Load() {
    if (!Open()) {
      setRowCount(0);
      return;
    }
    // Columns and their titles are rebuilt from the query's fields on every load.
    TGQuery& q = sender_->SendQueue();
    // The query's record position is saved and set back after the walk. A position of 0 or less is
    // not restored.
    const int rec = q.RecNo();
    setColumnCount(q.FieldCount());
    QStringList titles;
    for (int i = 0; i < q.FieldCount(); ++i) titles << QString::fromStdString(q.Fields(i).FieldName());
    setHorizontalHeaderLabels(titles);
    setRowCount(q.RecordCount());
    int r = 0;
    for (q.First(); !q.Eof(); q.Next(), ++r)
      for (int i = 0; i < q.FieldCount(); ++i)
        setItem(r, i, new QTableWidgetItem(QString::fromStdString(q.Fields(i).AsString())));
    if (rec > 0) q.SetRecNo(rec);
  }

 private:
  TDMSender* sender_ = nullptr;
  QTimer* timer_;
};

QWidget* TMainForm::SendQueueGrid() const { return send_queue_grid_; }

// Makes the controller first, because the page takes it by reference. Then it hooks the recent
// payments grid into the data module, adds the server refresh actions and builds the command-queue
// panel.
void TMainForm::InitPayView() {
  TPayViewController::Hooks h;
  h.QueueCommand = [this](TSendType type, const std::string& params) {
    if (sender_) sender_->AddCommand(type, params);
  };
  h.OnlineRequest = [](const nlohmann::json& request) {
    return OnlineRequest(request, [] { QApplication::processEvents(); });
  };
  {
    // Only the show and hide hooks are taken from the wait hooks.
    TWaitHooks wait = WaitHooks();
    h.ShowWait = std::move(wait.ShowWait);
    h.HideWait = std::move(wait.HideWait);
  }
  h.ShowAgentBalance = [this] { ShowAgentBalance(); };
  h.PaymentsPageActive = [this] { return CurrentPage() == Page::Payments; };
  TDModule& dm = DModule();
  pay_view_ctl_ = std::make_unique<TPayViewController>(dm, desk_, std::move(h));

  auto* layout = new QVBoxLayout(tab_pay_view_);
  layout->setContentsMargins(0, 0, 0, 0);
  pay_view_page_ = new TPayViewPage(*pay_view_ctl_, tab_pay_view_);
  layout->addWidget(pay_view_page_);
  // Starts as the controller's grid; TPayViewPage::Find sets it again before each refresh.
  pay_view_ctl_->Grid = pay_view_page_->Grid();

  // The recent payments under the payment queue.
  auto* right = qobject_cast<QSplitter*>(queue_view_->parentWidget());
  // The box is parented to right even when the cast fails, but it joins the splitter only when
  // right is not null.
  auto* box = new QGroupBox(QString::fromUtf8("Состояние последних 100 платежей"), right);
  auto* box_layout = new QVBoxLayout(box);
  recent_pays_ = new TPayViewGrid(box);
  recent_pays_->setObjectName("grPaymentsView");
  recent_pays_->SetFollowNewest(true);
  box_layout->addWidget(recent_pays_);
  if (right) {
    right->addWidget(box);
    // The first pane and the recent box share the height 3 to 2.
    right->setStretchFactor(0, 3);
    right->setStretchFactor(1, 2);
  }
  // The data module fills the recent grid and writes the count of payments to send into the
  // pays_to_send_ label.
  dm.PayViewGrid = recent_pays_;
  dm.ShowPaysToSend = [this](const std::string& text) { pays_to_send_->setText(QString::fromStdString(text)); };
  connect(this, &TMainForm::PaymentsUpdated, this, [] {
    TDModule& m = DModule();
    // The module's processed connection is pointed at connPayView before the update.
    m.processedConnection = &m.connPayView;
    m.UpdatePayView();
  });

  // The server refresh actions of the "Действия" menu.
  auto add = [this](const char* caption, auto slot) {
    auto* a = new QAction(QString::fromUtf8(caption), this);
    menu_actions_->addAction(a);
    connect(a, &QAction::triggered, this, slot);
  };
  add("Обновить статус платежей", [this] { pay_view_ctl_->UpdatePaysFromServer(); });
  add("Обновить баланс агента", [this] { pay_view_ctl_->UpdateAgentBalance(); });
  add("Обновить список провайдеров", [this] { pay_view_ctl_->UpdateServices(); });

  // The command-queue panel: open while 40 pixels or taller.
  send_queue_grid_ = new TSendQueueGrid(send_queue_splitter_);
  send_queue_splitter_->addWidget(send_queue_grid_);
  send_queue_splitter_->setStretchFactor(0, 1);
  send_queue_splitter_->setCollapsible(0, false);
  // The queue pane starts at zero height, which is closed, and the first pane cannot collapse.
  send_queue_splitter_->setSizes({1, 0});
  connect(send_queue_splitter_, &QSplitter::splitterMoved, this, [this] { SendQueueResized(); });
}

void TMainForm::SendQueueResized() {
  // Takes whatever sender_ holds at the moment of the move.
  send_queue_grid_->SetSender(sender_);
  // The second pane's height decides: 39 pixels closes the queue, 40 opens it. value(1) gives 0
  // when there is no second pane.
  send_queue_grid_->SetOpen(send_queue_splitter_->sizes().value(1) >= 40);
}

void TMainForm::RefreshAfterPaymentAction() { pay_view_ctl_->RefreshAfterPaymentAction(); }

}  // namespace tp
