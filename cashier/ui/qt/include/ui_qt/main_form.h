#pragma once
// The workstation's main window: start-up, the login, shutdown.
#include <QMainWindow>
#include <functional>
#include <memory>
#include <optional>

#include "ui_core/cash_forms.h"
#include "ui_core/main_controller.h"
#include "ui_core/register_actions.h"
#include "ui_core/zreport_form.h"
#include "ui_core/shift_page.h"
#include "ui_core/pay_actions.h"
#include "ui_core/pay_reconciler.h"
#include "ui_core/payment_queue.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QSplitter;
class QTabWidget;
class QTimer;
class QToolButton;

namespace tp {

class TBackupDBProcessor;
class TCashProcessor;
class TChangeHelpForm;
class TPaymentQueue;
class TPaymentRun;
class TReportsPanel;
class TPaymentsQueueView;
class TPayViewController;
class TPayViewGrid;
class TPayViewPage;
class TDMSender;
class TEncasFormView;
class TLoginForm;
class TMainScanner;
class TPaymentBrowserForm;
class TServicesTreeView;
class TSettingsForm;
class TExpressServicesView;
class TShiftPage;
class TWaitForm;

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  // What the context refers to outlives the window.
  explicit TMainForm(const TDeskContext& desk, QWidget* parent = nullptr);
  ~TMainForm() override;

  // The other windows, set once they exist.
  void SetForms(TWaitForm* wait, TLoginForm* login);
  // The exchange module, created after the windows.
  void SetSender(TDMSender* sender) { sender_ = sender; }
  // Starts the browser engine of the payment pages; false: it cannot run
  // (the program then ends as after a refused login). Called once, when the
  // first login is accepted and before anything else starts.
  void SetBrowserEngineStart(std::function<bool()> start) { browser_engine_start_ = std::move(start); }
  bool BrowserEngineStarted() const { return browser_engine_started_; }
  TMainController& Controller() { return *ctl_; }
  void UpdateCaption(const std::string& person_name);
  bool FatalClose() const { return ctl_->FatalClose; }
  // Delay of the start step (tests shorten nothing; the window arms it on show).
  QTimer* StartTimer() const { return tmr_start_; }
  TShiftPage* ShiftPage() const { return shift_page_; }

  // Pages of the main page control, chosen by the tool bar and by the code.
  enum class Page { Shift, Payments, PayView, Reports };
  void ShowPage(Page page);
  Page CurrentPage() const;
  QWidget* PageWidget(Page page) const;
  QToolButton* PageButton(Page page) const;
  // The payments page: services tree on the left, payment queue on the right.
  QSplitter* PaymentsSplitter() const { return payments_splitter_; }
  // Menus of the menu bar by caption: "Действия", "Фискальный регистратор",
  // "Денежные средства", "Терминал карт оплаты".
  QMenu* Menu(const QString& title) const;
  QToolButton* NeedUpdateButton() const { return bt_need_update_; }
  // "Выход": the last item of "Действия" and the tool button beside the pages.
  QAction* ExitAction() const { return act_exit_; }
  QToolButton* ExitButton() const { return exit_button_; }
  void ShowNeedUpdate(bool visible);
  // Opens the shift in the register and in the cash database.
  void OpenShift();
  TCashProcessor* CashProcessor() const { return cash_.get(); }
  const nlohmann::json& KKMInfo() const { return kkm_info_; }
  const nlohmann::json& SmallKKMXReport() const { return small_x_report_; }
  // The payment queue, its view on the payments page and its run.
  TPaymentQueue& PaymentQueue() const { return *pay_queue_; }
  TPaymentsQueueView* PaymentsQueueView() const { return queue_view_; }

  // What the shift page shows, refreshed by the dialogs that change it.
  void UpdateSmallKKMXReport();
  void UpdateCashSumm();
  // The status bar's shift and cash differences between the books and the register.
  void ShowStatusDifferences(const TShiftFigures& f);
  void UpdatePays();
  void ShowAgentBalance();
  void UpdateOFDStatus();
  void UpdateLabelShiftOpenTime();
  // Actions that need an open shift enabled, open shift only without one;
  // a closed shift brings the shift page to the front.
  void ShiftEnableButtons(bool opened);
  // Sets the register clock from the time server.
  void SetKKMDateTime();
  // A guarded action's permission: a fresh login that carries it (unless
  // OnlyOnline is off and the logged person has it).
  bool CheckPermission(const std::string& Permission, bool OnlyOnline = true);
  // The cash in and out actions of the "Денежные средства" menu.
  void CashAction(TCashAction Action);
  QAction* CashActionItem(TCashAction Action) const { return cash_actions_[static_cast<int>(Action)]; }
  TEncasFormView* EncashForm() const { return encash_form_; }
  // The shift closing form over the given reports (none: their buttons do nothing).
  void ShowZReportForm(IShiftReports* Reports);
  // The closing form's reports, served by the report module.
  IShiftReports& ShiftReports();
  // The register menu's and the card-terminal menu's steps.
  TRegisterActions RegisterActions();
  TCardActions CardActions();
  // Captions and visibility of the register actions by the register's state.
  void UpdateRegisterActions();
  QAction* DisableKKMAction() const { return act_disable_kkm_; }
  QAction* OpenCashBoxAction() const { return act_open_cash_box_; }
  QAction* RemoveDifferenceAction() const { return act_remove_difference_; }
  QAction* OpenShiftAction() const { return act_open_shift_; }
  QAction* CloseShiftAction() const { return act_close_shift_; }
  QAction* SetupSystemDateTimeAction() const { return act_setup_date_time_; }

  // One backup of the money databases at a time, its progress under the pages.
  void StartDBBackup();
  QWidget* BackupPanel() const { return backup_panel_; }

  // Services tree and payment window.
  TServicesTreeView* ServicesTree() const { return services_tree_; }
  // The tabs "Избранное" and "Все сервисы" on the payments page.
  QTabWidget* ServicesTabs() const { return services_tabs_; }
  TExpressServicesView* ExpressServices() const { return express_view_; }
  // The reports tab.
  TReportsPanel* ReportsPanel() const { return reports_panel_; }
  // Opens the payment window for one service and returns when it has closed.
  void OpenPaymentPage(std::int64_t ServiceID, const std::string& PayID);
  // The serial barcode scanner of the payments page.
  TMainScanner* BarcodeScanner() const { return scanner_; }

  // The payments view page, the recent payments of the payments page, the
  // command-queue panel under the pages, and the view's controller.
  TPayViewPage* PayViewPage() const { return pay_view_page_; }
  TPayViewGrid* RecentPaysGrid() const { return recent_pays_; }
  QSplitter* SendQueueSplitter() const { return send_queue_splitter_; }
  QWidget* SendQueueGrid() const;
  TPayViewController& PayViewController() const { return *pay_view_ctl_; }
  // The grids reloaded after a payment action.
  void RefreshAfterPaymentAction();
  // The label of payments to send.
  QLabel* PaysToSendLabel() const { return pays_to_send_; }
  // The payment grids' pop-up menu, set up for a row as it opens, and its actions.
  QMenu* PayActionsMenu();
  void PreparePayPopup(const TPayViewRow& row);
  TPayActions PayActions();
  // The settings window, from the action "Настройки" (FromMain) or the login window.
  void ShowSettings(bool FromMain);
  TSettingsForm* SettingsForm() const { return settings_form_; }
  QAction* SettingsAction() const { return act_settings_; }
  // "Незавершённые платежи" of the menu "Действия", key Shift+F2: the window
  // of interrupted payments whenever the cashier wants it (empty, it says
  // there is nothing to answer).
  QAction* UnfinishedPaysAction() const { return act_unfinished_; }
  // The card terminal binding and the interface by the stored settings.
  void CardPayEnable(bool Value);
  void ChangeGUI();

 signals:
  // The exchange stored a new catalogue (also after new fees).
  void ServicesUpdated();
  // The card-fee parameters of the payment queue are to be read again.
  void AccuringParamNeeded();
  // The exchange changed stored payments.
  void PaymentsUpdated();
  // The shift closing form; a close of the window with an open shift asks it too.
  void CloseShiftRequested();
  // The cancel act of the newest shift.
  void CancelPayReportRequested();

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  // The point's client certificate; without it a message (and the
  // enrolment program when it is installed) and the program ends.
  bool CheckCertificate();
  // The point's settings, read once: after the login window shows, or at the
  // latest when it closes (at once without a login window).
  void ReadTerminalSettings();
  bool EnsureBrowserEngine();
  // The payment window, made on first use; none when the engine cannot run.
  TPaymentBrowserForm* PaymentForm();
  void InitCashSession();
  // The check of receipts of interrupted payments and its window; `made`:
  // a check just made before a queue run, whose outcome is shown; `always`:
  // the window opens also when nothing waits for the cashier.
  void CheckUnfinishedPays(const TPayReconciler::TOutcome* made, bool always = false);
  void WireSenderEvents();
  void FinalCleanup();
  void CreateMenusAndToolBar();
  // The shift actions, the exchange's menu actions and the backup panel.
  void CreateShiftActions();
  void CreateCashActions();
  void CreateRegisterActions();
  void BackupStarted();
  void BackupStopped();
  void BackupProgress();
  TWaitHooks WaitHooks();
  void InitServicesTree();
  // The tabs of the services on the payments page with the favourites' tab.
  QTabWidget* CreateServicesTabs();
  // The report module's sources, the shift documents' buttons, the reports tab.
  void InitReports();
  void InitPaymentsQueue();
  void InitBarcodeScanner();
  // The payments view, the recent payments, the server refresh actions and
  // the command-queue panel.
  void InitPayView();
  void SendQueueResized();
  void InitPayActions();
  void CreateSettings();
  void SendPays();

  // Handed to every controller the window makes.
  const TDeskContext desk_;
  std::unique_ptr<TMainController> ctl_;
  TWaitForm* wait_ = nullptr;
  TLoginForm* login_ = nullptr;
  QTimer* tmr_start_;
  std::unique_ptr<TBackupDBProcessor> backup_;
  std::unique_ptr<TCashProcessor> cash_;
  TDMSender* sender_ = nullptr;
  QLabel *current_work_, *agent_balance_, *kkm_db_diff_, *cash_diff_, *pays_to_send_;
  TShiftPage* shift_page_;
  QTabWidget* pages_;
  QSplitter* payments_splitter_;
  QWidget *tab_pay_view_, *tab_reports_;
  QToolButton* page_buttons_[4] = {};
  QToolButton* bt_need_update_ = nullptr;
  QAction* act_exit_ = nullptr;
  QToolButton* exit_button_ = nullptr;
  QAction* need_update_action_ = nullptr;
  QMenu *menu_actions_, *menu_register_, *menu_money_, *menu_card_;
  QAction *act_open_shift_ = nullptr, *act_close_shift_ = nullptr, *act_cancel_pay_report_ = nullptr;
  QAction* act_setup_date_time_ = nullptr;
  QAction* cash_actions_[4] = {};
  TEncasFormView* encash_form_ = nullptr;
  QAction *act_disable_kkm_ = nullptr, *act_open_cash_box_ = nullptr, *act_remove_difference_ = nullptr;
  QWidget* hidden_status_bar_ = nullptr;
  QWidget* backup_panel_ = nullptr;
  QProgressBar* backup_progress_ = nullptr;
  bool closing_done_ = false;
  bool shown_once_ = false;
  bool terminal_settings_read_ = false;
  std::function<bool()> browser_engine_start_;
  bool browser_engine_started_ = false;
  bool card_pay_enable_ = false;
  nlohmann::json kkm_info_ = nlohmann::json::object();
  nlohmann::json small_x_report_ = nlohmann::json::object();
  TShiftFigures shift_figures_;  // as UpdateCashSumm last showed them
  TServicesTreeView* services_tree_ = nullptr;
  QTabWidget* services_tabs_ = nullptr;
  TExpressServicesView* express_view_ = nullptr;
  std::unique_ptr<TPaymentBrowserForm> payment_form_;
  std::unique_ptr<TPaymentQueue> pay_queue_;
  std::unique_ptr<TPaymentRun> pay_run_;
  TPaymentsQueueView* queue_view_ = nullptr;
  TChangeHelpForm* change_help_ = nullptr;
  TReportsPanel* reports_panel_ = nullptr;
  TMainScanner* scanner_ = nullptr;
  std::unique_ptr<TPayViewController> pay_view_ctl_;
  TPayViewPage* pay_view_page_ = nullptr;
  TPayViewGrid* recent_pays_ = nullptr;
  QSplitter* send_queue_splitter_ = nullptr;
  class TSendQueueGrid* send_queue_grid_ = nullptr;
  QMenu* pop_pays_actions_ = nullptr;
  QAction *act_dublicat_pay_ = nullptr, *act_copy_data_pay_ = nullptr, *act_delete_pay_ = nullptr,
          *act_carry_out_pay_ = nullptr, *act_copy_receipt_ = nullptr, *act_copy_fiscal_receipt_ = nullptr,
          *act_update_pay_status_ = nullptr, *act_cancel_pay_server_ = nullptr;
  std::optional<TPayViewRow> popup_row_;  // the row the menu was opened on
  TSettingsForm* settings_form_ = nullptr;
  QAction* act_settings_ = nullptr;
  QAction* act_unfinished_ = nullptr;
};

}  // namespace tp
