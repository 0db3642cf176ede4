/*
 * The cashier's main window: four pages behind hidden tabs, chosen by tool buttons, plus menus of
 * actions and a status bar of figure panels. Startup is driven by a TMainController built with
 * hooks, through which it asks the window to show the login, start the browser engine, initialise
 * the register and cash session, run the exchange sender and show waits; tmr_start_ fires its
 * StartTimer after the first show. The window owns the payment queue, the payment run, the cash
 * processor and the backups, and it refreshes the shift page and status panels through
 * UpdateCashSumm. Closing asks the controller first, then shuts down and releases the register,
 * cash and logs through FinalCleanup, which runs only once.
 */
#include "ui_qt/main_form.h"

#include <filesystem>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include "build_info.h"
#include "exchange/tillupdate.h"
#include "foundation/backup_db.h"
#include "foundation/cashier_global_var.h"
#include "foundation/db_checker.h"
#include "foundation/db_split.h"
#include "foundation/global_vars.h"
#include "foundation/ini_helpers.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "exchange/dm_sender.h"
#include "exchange/send_type.h"
#include "operations/cash_processor.h"
#include "operations/fiscal_connector.h"
#include "operations/fiscal_lib_api.h"
#include "operations/ui_services.h"
#include "platform/process.h"
#include "platform/system.h"
#include "web/payment_page.h"
#include "foundation/str_utils.h"
#include "operations/pay_card_processor.h"
#include "report/data_module.h"
#include "ui_core/main_steps.h"
#include "ui_core/pay_view.h"
#include "ui_core/payment_run.h"
#include "ui_qt/express_services_view.h"
#include "ui_qt/login_form.h"
#include "ui_qt/main_scanner.h"
#include "ui_qt/payment_browser_form.h"
#include "ui_qt/services_tree_view.h"
#include "ui_qt/payment_queue_view.h"
#include "ui_qt/received_sum_form.h"
#include "ui_qt/reconcile_form.h"
#include "ui_qt/shift_page.h"
#include "ui_qt/wait_form.h"

namespace tp {

namespace {
const char kCaption[] = "«Зарвекс-Кассир» вер. ";
const char kShiftDiffHint[] = "Разница БД и ККМ за смену";
const char kCashDiffHint[] = "Разница наличности БД и ККМ";
const char kBalanceHint[] = "Баланс агента";
}  // namespace

TMainForm::TMainForm(const TDeskContext& desk, QWidget* parent) : QMainWindow(parent), desk_(desk) {
  setMinimumSize(640, 520);
  resize(1024, 720);
  auto& vars = desk_.Cashier;
  vars.AppVersion = TILLPOST_VERSION;
  vars.AppShortVersion = std::string(TILLPOST_VERSION).substr(0, std::string(TILLPOST_VERSION).rfind('.'));
  vars.AppCompiledTime = TILLPOST_BUILD_TIME;
  TLog& log = TLog::GetInstance();
  log.Add("=========Запуск программы «Зарвекс-Кассир» вер. " + vars.AppVersion + " [" + vars.AppCompiledTime +
          "]=========");

  // Page control with hidden tabs over the command-queue splitter.
  pages_ = new QTabWidget(this);
  pages_->tabBar()->hide();
  // The page control passes its focus to the tab bar; hidden, the bar would
  // hold the keyboard focus and Tab would reach no page.
  pages_->tabBar()->setFocusPolicy(Qt::NoFocus);
  // The page widgets must exist before CreateMenusAndToolBar, whose ShowPage call looks them up
  // through PageWidget.
  shift_page_ = new TShiftPage(pages_);
  pages_->addTab(shift_page_, QString());
  payments_splitter_ = new QSplitter(Qt::Horizontal, pages_);
  payments_splitter_->setObjectName("tabPayments");
  pages_->addTab(payments_splitter_, QString());
  tab_pay_view_ = new QWidget(pages_);
  tab_pay_view_->setObjectName("tabPayView");
  pages_->addTab(tab_pay_view_, QString());
  tab_reports_ = new QWidget(pages_);
  tab_reports_->setObjectName("tabReports");
  pages_->addTab(tab_reports_, QString());
  CreateMenusAndToolBar();
  CreateShiftActions();
  InitReports();
  struct {
    QLabel** label;
    int width;
    const char* hint;
  } panels[] = {{&current_work_, 300, "Текущая фоновая задача"},
                {&agent_balance_, 140, kBalanceHint},
                {&kkm_db_diff_, 150, kShiftDiffHint},
                {&cash_diff_, 150, kCashDiffHint},
                {&pays_to_send_, 40, "Количество платежей в очереди"}};
  // Each label gets its fixed width and hint. The background-task label is then reconfigured
  // below.
  for (auto& p : panels) {
    *p.label = new QLabel(this);
    (*p.label)->setFixedWidth(p.width);
    (*p.label)->setToolTip(QString::fromUtf8(p.hint));
    statusBar()->addWidget(*p.label);
  }
  // The background task's text gives way on a narrow window, so the figures
  // keep their panels.
  current_work_->setMinimumWidth(40);
  current_work_->setMaximumWidth(300);
  // The Ignored horizontal policy lets the label shrink below its text width between the 40 and
  // 300 pixel bounds.
  current_work_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusBar()->removeWidget(current_work_);
  // It is re-inserted first with stretch 1 so it takes the spare room. show() is needed because
  // removeWidget hid it.
  statusBar()->insertWidget(0, current_work_, 1);
  current_work_->show();
  auto* last_panel = new QLabel(this);
  last_panel->setFixedWidth(50);
  statusBar()->addWidget(last_panel);

  // A 10 ms single shot that hands control to the controller's StartTimer. It is started by the
  // first showEvent and again whenever the controller calls RearmStart.
  tmr_start_ = new QTimer(this);
  tmr_start_->setSingleShot(true);
  tmr_start_->setInterval(10);

  TMainController::Hooks hooks;
  hooks.ShowLogin = [this] {
    // Without a login form, the login counts as refused.
    if (!login_) return false;
    bool ok = login_->Execute();
    // Called after every login showing, but the settings are read only once.
    ReadTerminalSettings();
    // The engine starts once the cashier is in, before the exchange and the
    // register: one that cannot run ends the program as a refused login does.
    if (ok && !browser_engine_started_ && browser_engine_start_) ok = browser_engine_started_ = browser_engine_start_();
    return ok;
  };
  // Posted, so the window closes after the controller's current step returns, not in the middle of
  // it.
  hooks.CloseWindow = [this] { QTimer::singleShot(0, this, [this] { close(); }); };
  hooks.AfterLogin = [this] {
    // The person's permissions and name come from the login form's controller once it has
    // accepted.
    ctl_->PersonPermissions = login_->Controller().Permissions();
    UpdateCaption(login_->Controller().PersonName);
    emit PaymentsUpdated();
  };
  hooks.InitRegister = [this](int index) {
    return InitRegister(TFiscalPluginConnector::GetInstance(), index, desk_.Cashier.CashierName);
  };
  hooks.InitCashSession = [this] {
    InitCashSession();
    emit ServicesUpdated();  // the services tree built anew
  };
  hooks.CheckUnfinishedPays = [this] { CheckUnfinishedPays(nullptr); };
  // Without a sender, the sender counts as started.
  hooks.SenderStarted = [this] { return !sender_ || sender_->SenderStarted(); };
  hooks.WireSender = [this] {
    if (sender_) WireSenderEvents();
  };
  hooks.StartSender = [this] { sender_->StartSender(); };
  hooks.StopSender = [this] {
    if (sender_) sender_->StopSender();
  };
  // Without a cash processor, no shift counts as open.
  hooks.ShiftOpened = [this] { return cash_ && cash_->ShiftOpened(); };
  hooks.ArchiveRunning = [] { return DBSplitManager && !DBSplitManager->Finished(); };
  {
    TWaitHooks wait = WaitHooks();
    hooks.ShowWait = std::move(wait.ShowWait);
    hooks.HideWait = std::move(wait.HideWait);
  }
  // Handles what arrives for a few milliseconds: a waiting loop does not spin.
  hooks.Pump = [] {
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  };
  // Forwarded to the platform helper, which starts the program detached with the given arguments.
  hooks.StartProgram = [](const std::vector<std::string>& argv) { return platform::StartDetached(argv); };
  hooks.RunInProgress = [this] { return pay_run_ && pay_run_->Running(); };
  hooks.RearmStart = [this] { tmr_start_->start(); };
  hooks.ShowNeedUpdate = [this] { ShowNeedUpdate(true); };
  hooks.CloseShift = [this] { emit CloseShiftRequested(); };
  ctl_ = std::make_unique<TMainController>(desk_, std::move(hooks), platform::CommandLineArgs());
  connect(tmr_start_, &QTimer::timeout, this, [this] { ctl_->StartTimer(); });

  auto& fiscal = TFiscalPluginConnector::GetInstance();
  fiscal.SetInteractive(true);
  // The register plug-in's own window asks the same rights as the desk.
  SetFiscalPermissionHandler([this](const std::string& permission) { return CheckPermission(permission, true); });
  UpdateCaption("");

  // The database check runs only when the certificate passes. Either failure sets FatalClose, and
  // construction continues so the controller can close the window.
  if (!CheckCertificate()) {
    ctl_->FatalClose = true;
  } else if (!CheckAndSplitDB()) {
    if (IUIServices* ui = UIServices())
      ui->Notify(
          "Произошла ошибка проверки целостности базы данных!\r\nПрограмма будет закрыта.\r\nПопробуйте открыть "
          "программу еще раз.\r\nПри повторении данной ошибки, прекратите работу с программой и сообщите в службу "
          "поддержки о проблеме",
          "Ошибка проверки целостности БД", kMbOk | kMbIconError);
    ctl_->FatalClose = true;
  }
  // The remaining parts are built even on a fatal start, so later code can use them.
  backup_ = std::make_unique<TBackupDBProcessor>();
  InitPaymentsQueue();
  InitServicesTree();
  InitBarcodeScanner();
  InitPayView();
  InitPayActions();
  CreateSettings();
  // The messages that send the cashier to the window of interrupted payments
  // can always be followed.
  act_unfinished_ = new QAction(QString::fromStdString(TReconcileController::Caption()), this);
  act_unfinished_->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F2));
  act_unfinished_->setShortcutContext(Qt::WindowShortcut);
  menu_actions_->addAction(act_unfinished_);
  connect(act_unfinished_, &QAction::triggered, this, [this] { CheckUnfinishedPays(nullptr, true); });
  menu_actions_->addSeparator();
  // Exit is appended after every other item, so it stays at the bottom of the menu.
  menu_actions_->addAction(act_exit_);
}

TMainForm::~TMainForm() {
  // Cleared first so the plug-in cannot call back into a window that is being destroyed.
  SetFiscalPermissionHandler(nullptr);
  // Pages hidden while the controllers they use still live.
  hide();
  delete pop_pays_actions_;
  // Returns at once when closeEvent has already run it.
  FinalCleanup();
  // The report module outlives the window and its grids.
  TDModule& dm = DModule();
  dm.ClearReport();
  dm.PayViewGrid = nullptr;
  dm.ShowPaysToSend = nullptr;
}

void TMainForm::InitPaymentsQueue() {
  // The queue works on the cashier's shared variables held in the desk context.
  pay_queue_ = std::make_unique<TPaymentQueue>(desk_.Cashier);
  // The queue over the recent payments (added by InitPayView).
  auto* right = new QSplitter(Qt::Vertical, payments_splitter_);
  right->setObjectName("pPaymentsRight");
  queue_view_ = new TPaymentsQueueView(*pay_queue_, right);
  right->addWidget(queue_view_);
  payments_splitter_->addWidget(right);
  // Stretch factor 1 gives the right-hand column the extra width when the splitter grows.
  payments_splitter_->setStretchFactor(payments_splitter_->indexOf(right), 1);
  queue_view_->OnSendPays = [this] { SendPays(); };
  // The queue's keys work on every page of the window.
  addActions({queue_view_->DellCurrentPayAction(), queue_view_->SendPaysAction(), queue_view_->ClearPaysAction()});
  change_help_ = new TChangeHelpForm(this);
  // The card-fee scale: at the cash session's start and on fee updates.
  connect(this, &TMainForm::AccuringParamNeeded, this, [this] {
    pay_queue_->LoadAccuringParam(desk_.Files.FeeDB, desk_.Files.CashDB);
    queue_view_->Refresh();
  });
}

void TMainForm::SendPays() {
  // A run in progress keeps its object: the second call is refused there.
  if (!pay_run_ || !pay_run_->Running()) {
    TPaymentRun::Hooks h;
    // During a run, the central widget, menus and tool bars are disabled. The queue view is only
    // locked, because its actions stay reachable on the window.
    h.EnableWindow = [this](bool on) {
      centralWidget()->setEnabled(on);
      menuBar()->setEnabled(on);
      for (QToolBar* bar : findChildren<QToolBar*>()) bar->setEnabled(on);
      // The queue's keys belong to the window itself, which stays enabled.
      queue_view_->SetLocked(!on);
    };
    h.ShowChangeForm = [this](const TPaySumm& sums, bool digital, TChangeChoice* choice) {
      std::optional<Money> drawer;
      // The drawer's cash is passed only when the cash info can be read; otherwise the change form
      // gets nullopt.
      if (cash_ && cash_->ReadCashInfo()) drawer = cash_->TotalCashInfo().EndCashSumm;
      return ShowChangeForm(this, sums, digital, choice, drawer);
    };
    h.ShowChangeHelp = [this](Money amount, Money change, int mode, int receipts) {
      change_help_->Amount = amount;
      change_help_->Change = change;
      change_help_->PayMode = mode;
      change_help_->ReceiptCount = receipts;
      change_help_->ShowFigures();
    };
    h.IncReceipt = [this] { change_help_->IncReceipt(); };
    h.HideChangeHelp = [this] { change_help_->hide(); };
    h.EnableSendAction = [this](bool on) { queue_view_->SendPaysAction()->setEnabled(on); };
    // Hooks are bound when the run object is made, so card payment follows card_pay_enable_ as it
    // was at that moment.
    if (card_pay_enable_)
      h.CardPay = [](Money amount, std::int64_t op, const nlohmann::json& ids, nlohmann::json& info, std::string* msg) {
        TPayCardProcessor& card = TPayCardProcessor::GetInstance();
        const bool ok = card.Pay(amount, ids, info, op);
        *msg = card.LastMsg();
        return ok;
      };
    h.UpdateCashSumm = [this](const nlohmann::json& x) {
      // The run's X report replaces the stored one before the figures are recomputed, and the two
      // shift sums are returned already formatted.
      small_x_report_ = x;
      UpdateCashSumm();
      return std::make_pair(FormatCurrency(shift_figures_.SummInShift), FormatCurrency(shift_figures_.SummInShiftKKM));
    };
    h.QueueSendPays = [this] {
      if (sender_) sender_->AddCommand(stSendPays, "");
    };
    h.StartDBBackup = [this] { StartDBBackup(); };
    h.Reconciled = [this](const TPayReconciler::TOutcome& o) { CheckUnfinishedPays(&o); };
    pay_run_ = std::make_unique<TPaymentRun>(*pay_queue_, TFiscalPluginConnector::GetInstance(), cash_.get(),
                                             std::move(h), desk_);
  }
  // Called whether the run was just made or reused.
  pay_run_->Execute();
  queue_view_->Refresh();
  emit PaymentsUpdated();  // the recent payments show what the run stored
}

// With an outcome, that outcome is shown; otherwise the reconciler runs its own check. The window
// opens when an outcome was given, when always is set, or when the controller says it is needed.
// The menu action passes always, so the window opens even with nothing to reconcile.
void TMainForm::CheckUnfinishedPays(const TPayReconciler::TOutcome* made, bool always) {
  TPayReconciler reconciler(TFiscalPluginConnector::GetInstance(), cash_.get(), desk_.Files.DatabasePath);
  TReconcileController ctl(reconciler);
  ctl.SetCheckPermission([this](const std::string& permission) { return CheckPermission(permission, true); });
  // Refunds ask for a permission only when the pay-actions settings require it for deleting a
  // broken payment.
  ctl.SetRefundNeedsPermission(TPayActions::ReadSettings(desk_).CheckDeleteBrokenPay);
  ctl.SetOnlineRequest([](const nlohmann::json& request) {
    // Events are processed while the online request waits, so the window keeps repainting.
    return OnlineRequest(request, [] { QApplication::processEvents(); });
  });
  // Before a run the check has just been made: only its list is read.
  if (made)
    ctl.Show(*made);
  else
    ctl.Check();
  if (!made && !always && !ctl.NeedsWindow()) return;
  TReconcileForm form(ctl, this);
  form.exec();
}

void TMainForm::CreateMenusAndToolBar() {
  menu_actions_ = menuBar()->addMenu(QString::fromUtf8("Действия"));
  menu_register_ = menuBar()->addMenu(QString::fromUtf8("Фискальный регистратор"));
  menu_money_ = menuBar()->addMenu(QString::fromUtf8("Денежные средства"));
  menu_card_ = menuBar()->addMenu(QString::fromUtf8("Терминал карт оплаты"));
  // The card-terminal menu starts hidden.
  menu_card_->menuAction()->setVisible(false);

  auto* bar = addToolBar(QString::fromUtf8("Панель"));
  bar->setObjectName("ToolBar");
  bar->setMovable(false);
  bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  // Picture buttons without captions; the hint names them.
  auto make = [this, bar](QStyle::StandardPixmap icon, const char* hint, bool toggle) {
    auto* b = new QToolButton(bar);
    b->setIcon(style()->standardIcon(icon));
    b->setIconSize(QSize(32, 32));
    // All buttons share one fixed size, whether they show an icon or text.
    b->setFixedSize(103, 38);
    b->setToolTip(QString::fromUtf8(hint));
    b->setCheckable(toggle);
    // Checkable, auto-exclusive siblings on the bar behave like radio buttons: checking one page
    // button unchecks the others. The non-checkable exit and update buttons are not part of this.
    b->setAutoExclusive(toggle);
    bar->addWidget(b);
    return b;
  };
  struct {
    Page page;
    QStyle::StandardPixmap icon;
    const char* hint;
  } page_buttons[] = {{Page::Shift, QStyle::SP_ComputerIcon, "Смена"},
                      {Page::Payments, QStyle::SP_DialogApplyButton, "Платежи"},
                      {Page::Reports, QStyle::SP_FileDialogDetailedView, "Отчеты"},
                      {Page::PayView, QStyle::SP_FileDialogContentsView, "Просмотр платежей"}};
  for (const auto& pb : page_buttons) {
    QToolButton* b = make(pb.icon, pb.hint, true);
    // page_buttons_ is indexed by the Page value, which PageButton and ShowPage rely on.
    page_buttons_[static_cast<int>(pb.page)] = b;
    const Page page = pb.page;
    connect(b, &QToolButton::clicked, this, [this, page] { ShowPage(page); });
  }
  bar->addSeparator();
  // "Выход" of the menu "Действия" (added last, under the other items) and
  // the tool button close the window the same way.
  act_exit_ = new QAction(QString::fromUtf8("Выход"), this);
  act_exit_->setObjectName("actExit");
  connect(act_exit_, &QAction::triggered, this, [this] { close(); });
  exit_button_ = make(QStyle::SP_DialogCloseButton, "Выход", false);
  // The tool button triggers the same action as the menu item, so both go through close() and
  // closeEvent.
  connect(exit_button_, &QToolButton::clicked, act_exit_, &QAction::trigger);
  bt_need_update_ = make(QStyle::SP_BrowserReload, "Необходимо обновление", false);
  bt_need_update_->setText(QString::fromUtf8("Необходимо"));
  bt_need_update_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The need-update button also just closes the window.
  connect(bt_need_update_, &QToolButton::clicked, this, [this] { close(); });
  // A tool bar hides a widget through its action.
  need_update_action_ = bar->actions().back();
  need_update_action_->setVisible(false);
  // cash_ is still empty here, so the shift page shows a closed shift.
  ShowPage(Page::Shift);
}

void TMainForm::CreateShiftActions() {
  auto action = [this](const char* caption, QMenu* menu) {
    auto* a = new QAction(QString::fromUtf8(caption), this);
    // Actions made with a null menu sit in no menu; they are reached through the shift page's
    // buttons.
    if (menu) menu->addAction(a);
    return a;
  };
  act_open_shift_ = action("Открыть смену", nullptr);
  act_close_shift_ = action("Закрыть смену", nullptr);
  act_cancel_pay_report_ = action("Акт отмены", nullptr);
  connect(act_open_shift_, &QAction::triggered, this, [this] { OpenShift(); });
  connect(act_close_shift_, &QAction::triggered, this, [this] { emit CloseShiftRequested(); });
  connect(act_cancel_pay_report_, &QAction::triggered, this, [this] { emit CancelPayReportRequested(); });
  connect(shift_page_->OpenShiftButton(), &QPushButton::clicked, act_open_shift_, &QAction::trigger);
  connect(shift_page_->CloseShiftButton(), &QPushButton::clicked, act_close_shift_, &QAction::trigger);
  connect(shift_page_->CancelPayReportButton(), &QPushButton::clicked, act_cancel_pay_report_, &QAction::trigger);

  // The exchange's work on demand.
  auto queue = [this](TSendType type, const char* params) {
    // Each call returns a handler that queues one command. params point to string literals, so
    // they outlive the handler.
    return [this, type, params] {
      if (sender_) sender_->AddCommand(type, params);
    };
  };
  connect(action("Обработать платежи в очереди", menu_actions_), &QAction::triggered, this, queue(stSendPays, ""));
  connect(action("Перезапустить отправку", menu_actions_), &QAction::triggered, this, [this] {
    if (sender_) sender_->RestartSender();
  });
  // An update whose profile cannot be pulled is refused with its reason
  // rather than queued to fail in the log only.
  auto update = [this](const char* params, const char* caption) {
    return [this, params, caption] {
      // An empty reason means the update can be queued.
      const std::string reason = TTillupdate::UnusableReason(params);
      if (reason.empty()) {
        if (sender_) sender_->AddCommand(stStartUpdate, params);
      } else if (IUIServices* ui = UIServices()) {
        ui->Notify("Обновление невозможно: " + reason, caption, kMbOk | kMbIconWarning);
      }
    };
  };
  connect(action("Обновить программу", menu_actions_), &QAction::triggered, this,
          update("binaries=", "Обновить программу"));
  connect(action("Обновить шаблоны платежей", menu_actions_), &QAction::triggered, this,
          update("resources=", "Обновить шаблоны платежей"));
  act_setup_date_time_ = action("Установить сис. время в ККМ", menu_register_);
  // Hidden at start.
  act_setup_date_time_->setVisible(false);
  connect(act_setup_date_time_, &QAction::triggered, this, [this] { SetKKMDateTime(); });
  CreateCashActions();
  CreateRegisterActions();
  // Runs after the cash and register actions exist, since it enables and disables them. It also
  // switches to the shift page.
  ShiftEnableButtons(false);

  // The pages over the hidden status panel, which holds the backup progress.
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  // The command-queue panel under the pages, closed at first.
  send_queue_splitter_ = new QSplitter(Qt::Vertical, central);
  // The pages become the first pane of the vertical splitter; the queue panel goes under them.
  send_queue_splitter_->addWidget(pages_);
  column->addWidget(send_queue_splitter_, 1);
  hidden_status_bar_ = new QWidget(central);
  hidden_status_bar_->setObjectName("pHiddenStatusBar");
  auto* status_row = new QHBoxLayout(hidden_status_bar_);
  status_row->setContentsMargins(0, 0, 0, 0);
  backup_panel_ = new QWidget(hidden_status_bar_);
  backup_panel_->setObjectName("pBackupBD");
  auto* backup_row = new QHBoxLayout(backup_panel_);
  backup_row->setContentsMargins(0, 0, 0, 0);
  backup_row->addWidget(new QLabel(QString::fromUtf8("Бэкап БД"), backup_panel_));
  backup_progress_ = new QProgressBar(backup_panel_);
  backup_progress_->setRange(0, 100);
  backup_row->addWidget(backup_progress_, 1);
  status_row->addWidget(backup_panel_, 1);
  column->addWidget(hidden_status_bar_);
  setCentralWidget(central);
  // The backup bar starts hidden until a backup reports its start.
  BackupStopped();
}

void TMainForm::ShiftEnableButtons(bool opened) {
  act_close_shift_->setEnabled(opened);
  act_open_shift_->setEnabled(!opened);
  shift_page_->EnableShiftButtons(opened);
  // Null slots in cash_actions_ are skipped.
  for (QAction* a : cash_actions_)
    if (a) a->setEnabled(opened);
  UpdateRegisterActions();
  if (QToolButton* b = PageButton(Page::Payments)) b->setEnabled(opened);
  // A closed shift always sends the window back to the shift page.
  if (!opened) ShowPage(Page::Shift);
}

// Unlike the login form's wait, showing the wait does not process events here; callers use Pump
// for that.
TWaitHooks TMainForm::WaitHooks() {
  TWaitHooks h;
  h.ShowWait = [this](const std::string& text) {
    if (!wait_) return;
    wait_->SetText(text);
    wait_->Show();
  };
  h.HideWait = [this] {
    if (wait_) wait_->Hide();
  };
  h.Pump = [] { QApplication::processEvents(); };
  return h;
}

void TMainForm::SetKKMDateTime() { tp::SetKKMDateTime(desk_, WaitHooks()); }

void TMainForm::StartDBBackup() {
  // The callbacks are set again before every start, so each backup reports to this window.
  backup_->OnStartBackup = [this](TBackupDBProcessor&) { BackupStarted(); };
  backup_->OnStopBackup = [this](TBackupDBProcessor&) { BackupStopped(); };
  backup_->OnChangeProgress = [this](TBackupDBProcessor&) { BackupProgress(); };
  try {
    backup_->Start();
  } catch (const std::exception& e) {
    // A failing start is only logged; the backup bar stays as it was.
    TLog::GetInstance().Add("[TMainForm.StartDBBackup] [" + std::string(e.what()) + "]", lmError);
  }
}

void TMainForm::BackupStarted() {
  backup_panel_->show();
  backup_progress_->setValue(0);
  hidden_status_bar_->setVisible(true);
}

void TMainForm::BackupStopped() {
  backup_panel_->hide();
  backup_progress_->setValue(0);
  hidden_status_bar_->setVisible(false);
}

void TMainForm::BackupProgress() {
  backup_progress_->setValue(backup_->CurrentBackupProgress());
  // The tool tip shows only the file name of the current backup, not its folder.
  backup_progress_->setToolTip(
      QString::fromStdString(std::filesystem::path(backup_->CurrentBackupName()).filename().string()));
}

void TMainForm::ShowPage(Page page) {
  // The shift page refreshes its open time each time it is shown.
  if (page == Page::Shift) UpdateLabelShiftOpenTime();
  pages_->setCurrentWidget(PageWidget(page));
  // Checking the page's button unchecks the others through auto-exclusivity.
  if (QToolButton* b = page_buttons_[static_cast<int>(page)]) b->setChecked(true);
}

TMainForm::Page TMainForm::CurrentPage() const {
  for (Page p : {Page::Shift, Page::Payments, Page::PayView, Page::Reports})
    if (pages_->currentWidget() == PageWidget(p)) return p;
  // A current widget matching no page reads as the shift page.
  return Page::Shift;
}

QWidget* TMainForm::PageWidget(Page page) const {
  switch (page) {
    case Page::Shift:
      return shift_page_;
    case Page::Payments:
      return payments_splitter_;
    case Page::PayView:
      return tab_pay_view_;
    case Page::Reports:
      return tab_reports_;
  }
  // Reached only by a Page value outside the switch.
  return shift_page_;
}

void TMainForm::ShowNeedUpdate(bool visible) { need_update_action_->setVisible(visible); }

QToolButton* TMainForm::PageButton(Page page) const { return page_buttons_[static_cast<int>(page)]; }

QMenu* TMainForm::Menu(const QString& title) const {
  for (QMenu* m : {menu_actions_, menu_register_, menu_money_, menu_card_})
    if (m->title() == title) return m;
  return nullptr;
}

bool TMainForm::CheckCertificate() { return tp::CheckCertificate(desk_.Files); }

void TMainForm::SetForms(TWaitForm* wait, TLoginForm* login) {
  wait_ = wait;
  login_ = login;
  if (wait_) wait_->SetMainWindow(this);
  if (login_) {
    login_->OnSettings = [this] { ShowSettings(false); };
    // FirstShown reads the terminal settings when the login dialog first paints, unless the start
    // is already fatal.
    connect(login_, &TLoginForm::FirstShown, this, [this] {
      if (!ctl_->FatalClose) ReadTerminalSettings();
    });
  }
}

void TMainForm::UpdateCaption(const std::string& person_name) {
  const auto& vars = desk_.Cashier;
  // The version and, in brackets, the point number, then the person's name when one is given. An
  // empty name leaves the caption without the person part.
  std::string caption = kCaption + vars.AppVersion + " [" + std::to_string(vars.PointNum) + "]";
  if (!person_name.empty()) caption += " персона: " + person_name;
  setWindowTitle(QString::fromStdString(caption));
}

void TMainForm::ReadTerminalSettings() {
  // Guarded so the settings are read only once, whichever of the login, first paint or show
  // arrives first.
  if (terminal_settings_read_) return;
  terminal_settings_read_ = true;
  tp::ReadTerminalSettings(desk_.Cashier, desk_.Files.TerminalIni);
  shift_page_->SetSeparatedBalance(SeparatedBalanceShown(desk_.Files));
}

bool TMainForm::EnsureBrowserEngine() {
  // Counts as ready when the engine is already started or when no starter is set.
  if (browser_engine_started_ || !browser_engine_start_) return true;
  // No start is tried while the program is closing.
  if (ctl_->FatalClose || ctl_->ShuttingDown) return false;
  browser_engine_started_ = browser_engine_start_();
  if (!browser_engine_started_) {
    // A failed start ends the program: FatalClose is set and close is posted.
    ctl_->FatalClose = true;
    QTimer::singleShot(0, this, [this] { close(); });
  }
  return browser_engine_started_;
}

TPaymentBrowserForm* TMainForm::PaymentForm() {
  // Created on first use, and only once the engine runs; otherwise nullptr is returned.
  if (!payment_form_ && EnsureBrowserEngine()) payment_form_ = std::make_unique<TPaymentBrowserForm>(*pay_queue_, this);
  return payment_form_.get();
}

void TMainForm::InitCashSession() {
  auto& vars = desk_.Cashier;
  UpdateSrv406Enable(desk_);
  // KKM info is loaded only when the program works with a fiscal register.
  if (!ctl_->NoFr()) LoadKKMInfo(&kkm_info_, &small_x_report_);
  // Any previous cash processor is released before a new one is made. An exception leaves cash_
  // null, and the steps below then show no open shift.
  cash_.reset();
  try {
    cash_ = std::make_unique<TCashProcessor>(vars.PersonID, &kkm_info_);
    // When the processor reads an open shift, the shift page's time and buttons follow.
    cash_->OnShiftRead = [this] {
      UpdateLabelShiftOpenTime();
      ShiftEnableButtons(true);
    };
    if (!cash_->Init()) TLog::GetInstance().Add("[TMainForm.InitCashSession] Касса не инициализирована", lmError);
  } catch (const std::exception& e) {
    TLog::GetInstance().Add("[TMainForm.InitCashSession] " + std::string(e.what()), lmError);
    cash_.reset();
  }
  UpdateLabelShiftOpenTime();
  // The buttons are set from the shift state after Init, whether or not OnShiftRead fired.
  ShiftEnableButtons(cash_ && cash_->ShiftOpened());
  UpdateCashSumm();
  ChangeGUI();
  CardPayEnable(CardPayConfigured(desk_.Files));
  // The fee scale is loaded last, once the cash session exists.
  emit AccuringParamNeeded();
}

void TMainForm::WireSenderEvents() {
  sender_->OnNeedAuth = [this](const std::string& msg) { ctl_->NeedAuth(msg); };
  sender_->OnUpdateNeedRestart = [this] { ctl_->UpdateNeedRestart(); };
  sender_->OnSetWorkMsg = [this](const std::string& msg) { current_work_->setText(QString::fromStdString(msg)); };
  // Catalogue updates rebuild the services tree through ServicesUpdated.
  sender_->OnServicesUpdated = [this](TDMSender*) { emit ServicesUpdated(); };
  // A fee update reloads the fee scale and rebuilds the tree as well, since the services depend on
  // fees.
  sender_->OnFeeUpdated = [this](TDMSender*) {
    emit AccuringParamNeeded();
    emit ServicesUpdated();
  };
  sender_->OnUserUpdated = [](TDMSender*) {};
  sender_->OnPointParamUpdated = [this](TDMSender*) {
    UpdateCaption(login_ ? login_->Controller().PersonName : std::string());  // the point's number
    UpdateSrv406Enable(desk_);
    ShowAgentBalance();
    if (cash_) cash_->ReadReferences();
  };
  sender_->OnPaymentUpdated = [this](TDMSender*) { emit PaymentsUpdated(); };
  sender_->OnBalanceUpdated = [this](TDMSender*) { ShowAgentBalance(); };
}

void TMainForm::UpdateLabelShiftOpenTime() {
  const bool opened = cash_ && cash_->ShiftOpened();
  const std::string when = opened ? ShiftOpenTimeText(cash_->ShiftOpenTime()) : std::string();
  shift_page_->ShowShiftState(opened, when);
}

void TMainForm::UpdateSmallKKMXReport() {
  if (!ctl_->NoFr()) tp::UpdateSmallKKMXReport(&small_x_report_);
}

void TMainForm::UpdatePays() {
  // Without a cash processor, the shift page gets an empty list.
  shift_page_->ShowPays(cash_ ? ReadShiftPays(desk_.Files.CashDB, cash_->ShiftID()) : std::vector<TPayRow>());
}

// Refreshes the shift's payments, recomputes the figures from the cash processor, X report and
// files, then shows them on the shift page and status bar. The log line is written only when a
// cash processor exists.
void TMainForm::UpdateCashSumm() {
  UpdatePays();
  const TShiftInputs in = GatherShiftInputs(cash_.get(), small_x_report_, desk_.Files);
  shift_figures_ = ComputeShiftFigures(in);
  const TShiftFigures& f = shift_figures_;
  shift_page_->ShowFigures(f);
  ShowStatusDifferences(f);
  if (cash_) TLog::GetInstance().Add(f.LogLine, "Cash");
  UpdateOFDStatus();
  ShowAgentBalance();
  // Events are processed so the panels repaint during long runs.
  QApplication::processEvents();
}

namespace {

// A figure panel of the status bar: the longest of its texts that fits the
// panel (the last, shortest one in any case); the tool tip keeps the panel's
// hint and the first text in full.
void ShowFitting(QLabel* label, const char* hint, const std::vector<QString>& texts) {
  const QFontMetrics metrics(label->font());
  // The room is the label's maximum width; for the fixed-width panels that equals their width.
  const int room = label->maximumWidth() - 2 * label->margin();
  QString text;
  for (const QString& t : texts) {
    text = t;
    // Texts are tried longest first, and the first that fits is kept. When none fits, the loop
    // ends on the last one, which is shown anyway. The tool tip reads texts.front(), so texts must
    // never be empty.
    if (metrics.horizontalAdvance(text) <= room) break;
  }
  label->setText(text);
  label->setToolTip(QString::fromUtf8(hint) + "\n" + texts.front());
}

// A difference panel: its figure under the longest caption that fits.
void ShowDifference(QLabel* label, const char* hint, std::initializer_list<const char*> captions, Money amount) {
  const QString figure = QString::fromStdString(FormatCurrency(amount));
  std::vector<QString> texts;
  for (const char* caption : captions) texts.push_back(QString::fromUtf8(caption) + figure);
  ShowFitting(label, hint, texts);
}

}  // namespace

void TMainForm::ShowStatusDifferences(const TShiftFigures& f) {
  ShowDifference(kkm_db_diff_, kShiftDiffHint,
                 {"Расхождение смены БД/ККМ: ", "Расхождение смены: ", "Разница смены: ", "Разн. смены: ",
                  "Δ смены: ", "Δ "},
                 f.KKMBDDiff);
  // The panel turns red when the figures flag the difference.
  kkm_db_diff_->setStyleSheet(f.ShiftDiffRed ? "color: red" : "");
  ShowDifference(cash_diff_, kCashDiffHint,
                 {"Расхождение кассы БД/ККМ: ", "Расхождение кассы: ", "Разница кассы: ", "Разн. кассы: ",
                  "Δ кассы: ", "Δ "},
                 f.CashBDKKMDiff);
  cash_diff_->setStyleSheet(f.CashDiffRed ? "color: red" : "");
}

void TMainForm::UpdateOFDStatus() {
  shift_page_->ShowOFDStatus(
      ReadOFDStatus(TFiscalPluginConnector::GetInstance(), ctl_->NoFr(), std::chrono::system_clock::now()));
}

void TMainForm::OpenShift() {
  // Refused while the shift is already open, which the close action's enabled state shows, or when
  // there is no cash processor.
  if (act_close_shift_->isEnabled() || !cash_) return;
  // Fiscal steps are skipped when there is no fiscal register.
  OpenShiftSteps(desk_, *cash_, &small_x_report_, !ctl_->NoFr(), WaitHooks());
  UpdateLabelShiftOpenTime();
  ShiftEnableButtons(cash_->ShiftOpened());
  UpdateCashSumm();
}

void TMainForm::ShowAgentBalance() {
  const TAgentBalanceView v = ReadAgentBalance();
  shift_page_->ShowAgentBalance(v);
  // The upper agent's shortage is a long text: shorter forms for the panel.
  const std::vector<std::string> summaries =
      v.UpperAgentShort ? std::vector<std::string>{v.SummaryText, "Недостаток средств", "Недостаток"}
                        : std::vector<std::string>{v.SummaryText};
  std::vector<QString> texts;
  // Candidates are ordered by caption, then by summary, so the summary shortens under the longest
  // caption first. With a shortage there are 3 × 3 = 9 candidates.
  for (const char* caption : {"Баланс: ", "Бал.: ", "Б: "})
    for (const std::string& s : summaries) texts.push_back(QString::fromUtf8(caption) + QString::fromStdString(s));
  ShowFitting(agent_balance_, kBalanceHint, texts);
  agent_balance_->setStyleSheet(v.Red ? "color: red" : "color: black");
}

void TMainForm::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Only the first show starts the startup timer.
  if (shown_once_) return;
  shown_once_ = true;
  // With a login form, the settings are read after login instead.
  if (!ctl_->FatalClose && !login_) ReadTerminalSettings();
  tmr_start_->start();
}

void TMainForm::closeEvent(QCloseEvent* e) {
  // A second close after cleanup is accepted at once.
  if (closing_done_) {
    e->accept();
    return;
  }
  // The controller can veto the close; the window then stays open.
  if (!ctl_->CloseQuery()) {
    e->ignore();
    return;
  }
  // Without a login form, empty credentials are passed.
  ctl_->Shutdown(login_ ? login_->Controller().LoggedLogin : "", login_ ? login_->Controller().LoggedPassword : "");
  FinalCleanup();
  closing_done_ = true;
  e->accept();
  // Quits the application even if other top-level windows remain open.
  QApplication::quit();
}

void TMainForm::FinalCleanup() {
  // closing_done_ makes the cleanup run once, whether it is reached from closeEvent or from the
  // destructor.
  if (closing_done_) return;
  closing_done_ = true;
  DBSplitManager.reset();
  // SetCardPayEnable returns the new state, which is stored.
  if (card_pay_enable_) card_pay_enable_ = SetCardPayEnable(desk_, false, true);
  TFiscalPluginConnector::DestroyInstance();
  cash_.reset();
  // Old logs are deleted according to the settings, using the current time.
  DeleteOldLogsBySettings(desk_.Files, std::chrono::system_clock::now());
  const auto& vars = desk_.Cashier;
  TLog::GetInstance().Add("=========Заверешение программы «Зарвекс-Кассир» вер. " + vars.AppVersion + " [" +
                          vars.AppCompiledTime + "]=========\r\n\r\n",
                          lmClear);
}

// The services tree on the payments page, rebuilt after the login and after
// each catalogue or fee update; a double click opens the payment window.
void TMainForm::InitServicesTree() {
  QTabWidget* tabs = CreateServicesTabs();
  services_tree_ = new TServicesTreeView(tabs);
  tabs->addTab(services_tree_, QString::fromUtf8("Все сервисы"));
  tabs->setCurrentWidget(services_tree_);
  // Adding to favourites opens the quick-access editor for that service.
  services_tree_->AddToFavourites = [this](std::int64_t id) { express_view_->EditService(id); };
  // A payment can start only while a cash processor exists and reports a correct shift.
  services_tree_->ShiftIsCorrect = [this] { return cash_ && cash_->ShiftIsCorrect(); };
  services_tree_->OpenPaymentPage = [this](std::int64_t id) { OpenPaymentPage(id, std::string()); };
  connect(this, &TMainForm::ServicesUpdated, services_tree_, &TServicesTreeView::FillServicesTree);
}

void TMainForm::OpenPaymentPage(std::int64_t ServiceID, const std::string& PayID) {
  // Refused while a payment run has disabled the central widget, since isEnabled also reflects the
  // parents' state.
  if (!payments_splitter_->isEnabled()) return;
  // Nothing opens when the browser engine cannot start.
  if (!PaymentForm()) return;
  // The form calls back to re-enable the scanner when it is done with the port.
  payment_form_->OnEnableBarcodeScanner = [this] { scanner_->EnableBarcodeScanner(); };
  // The barcode window of the page may use the same port.
  scanner_->DisableBarcodeScanner();
  payment_form_->SetServiceID(ServiceID);
  payment_form_->SetPayID(PayID);
  payment_form_->exec();
  // The queue view is refreshed after the form closes, to show any payment it added.
  queue_view_->Refresh();
}

}  // namespace tp
