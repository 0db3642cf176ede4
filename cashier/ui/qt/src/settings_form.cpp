/*
 * Settings dialog whose four tabs edit one TSettingsValues kept by the controller ctl_. Handlers
 * bound while the pages are built write each change straight into a field of ctl_.Values(),
 * through pointers captured then, or through controller calls. ToControls, RegisterToControls and
 * CashlessToControls copy the values back into the widgets with loading_ set, so those handlers
 * ignore the signals this raises. ApplyEnablement turns SettingsEnablement's verdict into enabled
 * and visible states. Execute runs the controller's FormShow and ToControls before exec; Apply and
 * Cancel end in ctl_.Accept and ctl_.Cancel.
 */
#include "ui_qt/settings_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace tp {
namespace {

QString SettingsQ(const std::string& s) { return QString::fromStdString(s); }
// One overload for std::string, one for UTF-8 string literals.
QString SettingsQ(const char* s) { return QString::fromUtf8(s); }

QCheckBox* Check(const char* name, const char* caption, QWidget* parent) {
  auto* c = new QCheckBox(SettingsQ(caption), parent);
  c->setObjectName(name);
  return c;
}

QSpinBox* Spin(const char* name, int min, int max, QWidget* parent) {
  auto* s = new QSpinBox(parent);
  s->setObjectName(name);
  s->setRange(min, max);
  return s;
}

// Items keep the vector's order, so a combo index is a position in that vector.
QComboBox* List(const char* name, const std::vector<std::string>& items, QWidget* parent) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  for (const std::string& i : items) c->addItem(SettingsQ(i));
  return c;
}

QLineEdit* Edit(const char* name, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  return e;
}

// A combo box showing a text that may be missing from its items.
void SetComboText(QComboBox* box, const std::string& text) {
  // A listed text is selected; an editable box shows an unlisted text as edit text; otherwise the
  // box is left with no selection.
  const int i = box->findText(SettingsQ(text));
  if (i >= 0)
    box->setCurrentIndex(i);
  else if (box->isEditable())
    box->setEditText(SettingsQ(text));
  else
    box->setCurrentIndex(-1);
}

}  // namespace

TSettingsForm::TSettingsForm(TFiscalPluginConnector& Fiscal, const TDeskContext& Ctx, TSettingsController::Hooks H,
                             QWidget* parent)
    : QDialog(parent), ctx_(Ctx), ctl_(Fiscal, Ctx, std::move(H)) {
  setWindowTitle(SettingsQ("Настройки"));
  setObjectName("SettingsForm");
  pages_ = new QTabWidget(this);
  page_general_ = CreateGeneralPage();
  page_scanner_ = CreateScannerPage();
  page_register_ = CreateRegisterPage();
  page_payment_ = CreatePaymentPage();
  pages_->addTab(page_general_, SettingsQ("Общие"));
  pages_->addTab(page_scanner_, SettingsQ("Сканер штрих кода"));
  pages_->addTab(page_register_, SettingsQ("Фискальный регистратор"));
  pages_->addTab(page_payment_, SettingsQ("Безналичный расчет"));
  // The register tab is made current before PageChanged is connected, so building the tabs never
  // runs it.
  pages_->setCurrentWidget(page_register_);
  connect(pages_, &QTabWidget::currentChanged, this, &TSettingsForm::PageChanged);

  auto* accept = new QPushButton(SettingsQ("Применить"), this);
  accept->setObjectName("btAccept");
  auto* cancel = new QPushButton(SettingsQ("Отмена"), this);
  cancel->setObjectName("btCancel");
  connect(accept, &QPushButton::clicked, this, &TSettingsForm::Accept);
  // Bound to the reject override, so Cancel also reaches the controller.
  connect(cancel, &QPushButton::clicked, this, &TSettingsForm::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(accept);
  buttons->addWidget(cancel);
  auto* column = new QVBoxLayout(this);
  column->addWidget(pages_, 1);
  column->addLayout(buttons);
  // Enablement from the values as they stand; the widgets are filled later by ToControls.
  ApplyEnablement();
}

QWidget* TSettingsForm::CreateGeneralPage() {
  auto* page = new QWidget(this);
  // The bound handlers keep pointers into this object, so they rely on Values() returning the same
  // object for the dialog's life.
  TSettingsValues& v = ctl_.Values();
  separated_balance_ = Check("SeparatedBalance", "Отображение раздельного баланса и кредита", page);
  confirm_z_ = Check("ConfirmZReport", "Подтверждение при снятии Z-отчёта и сверки итогов", page);
  logs_auto_deleted_ = Check("LogsAutoDeleted", "Автоматическое удаление логов после", page);
  logs_day_ = Spin("LogsDaySpinEdit", 1, 3650, page);
  view_num_ = Check("ViewNumServise", "Отображение номеров сервисов", page);
  check_bad_pays_ = Check("CheckBadPays", "Проверка не обработанных платежей", page);
  auto_cancel_ =
      Check("AutoActCancelClosed", "При возврате или отмене безналичного платежа, запрашивать возврат на карту ", page);
  backup_ = new QGroupBox(SettingsQ("Бэкап базы данных"), page);
  backup_->setObjectName("gbBackup");
  backup_->setCheckable(true);
  const char* options[3] = {"При открытии смены", "При закрытии смены", "После каждых"};
  auto* backup_column = new QVBoxLayout(backup_);
  for (int i = 0; i < 3; ++i) {
    backup_options_[i] = new QRadioButton(SettingsQ(options[i]), backup_);
    backup_options_[i]->setObjectName(QString("rbBackup%1").arg(i));
    if (i < 2) backup_column->addWidget(backup_options_[i]);
  }
  backup_count_ = Spin("seBackupCount", 1, 50, backup_);
  // A checkable group starts checked; these start from the built-in states.
  backup_->setChecked(v.Backup);
  // BackupOption indexes the three-button array and must be 0, 1 or 2.
  backup_options_[v.BackupOption]->setChecked(true);
  backup_count_->setValue(v.BackupCount);
  auto* count_row = new QHBoxLayout;
  count_row->addWidget(backup_options_[2]);
  count_row->addWidget(backup_count_);
  count_row->addWidget(new QLabel(SettingsQ("палтежей"), backup_));
  count_row->addStretch();
  backup_column->addLayout(count_row);

  auto* days_row = new QHBoxLayout;
  days_row->addWidget(logs_auto_deleted_);
  days_row->addWidget(logs_day_);
  days_row->addStretch();
  auto* column = new QVBoxLayout(page);
  column->addWidget(separated_balance_);
  column->addWidget(confirm_z_);
  column->addLayout(days_row);
  column->addWidget(view_num_);
  column->addWidget(check_bad_pays_);
  column->addWidget(auto_cancel_);
  column->addWidget(backup_);
  column->addStretch();

  connect(separated_balance_, &QCheckBox::toggled, this, [this](bool on) {
    // Goes through the controller, not a field write; reject reads the value back into the box
    // after ctl_.Cancel.
    if (!loading_) ctl_.SetSeparatedBalance(on);
  });
  // Binds a box to a bool field and refreshes enablement, since some boxes gate other controls.
  auto bind = [this](QCheckBox* box, bool* value) {
    connect(box, &QCheckBox::toggled, this, [this, value](bool on) {
      if (loading_) return;
      *value = on;
      ApplyEnablement();
    });
  };
  bind(confirm_z_, &v.ConfirmZReport);
  bind(logs_auto_deleted_, &v.LogsAutoDeleted);
  bind(view_num_, &v.ViewNumServise);
  bind(check_bad_pays_, &v.CheckBadPays);
  bind(auto_cancel_, &v.AutoActCancelClosed);
  connect(logs_day_, &QSpinBox::valueChanged, this, [this](int d) {
    if (!loading_) ctl_.Values().LogsDay = d;
  });
  // ToControls never sets the backup widgets, so these handlers need no loading_ check.
  connect(backup_, &QGroupBox::toggled, this, [this](bool on) {
    ctl_.Values().Backup = on;
    ApplyEnablement();
  });
  for (int i = 0; i < 3; ++i)
    connect(backup_options_[i], &QRadioButton::toggled, this, [this, i](bool on) {
      // toggled fires for the button losing the check too; only the newly checked one stores its
      // index.
      if (!on) return;
      ctl_.Values().BackupOption = i;
      ApplyEnablement();
    });
  connect(backup_count_, &QSpinBox::valueChanged, this, [this](int n) { ctl_.Values().BackupCount = n; });
  return page;
}

QWidget* TSettingsForm::CreateScannerPage() {
  auto* page = new QWidget(this);
  scanner_ = new QGroupBox(SettingsQ("Использовать сканаер штрих-кодов"), page);
  scanner_->setObjectName("gbBarScannerSettings");
  scanner_->setCheckable(true);
  protocol_ = new QGroupBox(SettingsQ("Протокол работы сканера"), scanner_);
  protocol_->setObjectName("rgBarProtocol");
  auto* protocol_column = new QVBoxLayout(protocol_);
  const char* items[2] = {"RS232 (Подключен через COM порт или эмулирует COM порт)", "HID (Эмулирует клавитауру)"};
  for (int i = 0; i < 2; ++i) {
    protocol_items_[i] = new QRadioButton(SettingsQ(items[i]), protocol_);
    protocol_column->addWidget(protocol_items_[i]);
  }
  com_group_ = new QGroupBox(SettingsQ("Настройки COM-порта сканера"), scanner_);
  com_group_->setObjectName("gbComPort");
  port_ = new QComboBox(com_group_);
  port_->setObjectName("cbPort");
  // Editable so a stored port missing from the detected list can still be shown and typed.
  port_->setEditable(true);
  baud_ = List("cbBaudRate", kSettingsBaudRates, com_group_);
  parity_ = List("cbParity", kSettingsParity, com_group_);
  data_bits_ = List("cbDataBits", kSettingsDataBits, com_group_);
  stop_bits_ = List("cbStopBits", kSettingsStopBits, com_group_);
  flow_ = List("cbFlowControl", kSettingsFlowControl, com_group_);
  auto* form = new QFormLayout(com_group_);
  form->addRow(SettingsQ("Порт"), port_);
  form->addRow(SettingsQ("Скорость"), baud_);
  form->addRow(SettingsQ("Четность"), parity_);
  form->addRow(SettingsQ("Биты данных"), data_bits_);
  form->addRow(SettingsQ("Стоп-биты"), stop_bits_);
  form->addRow(SettingsQ("Управление потоком"), flow_);
  auto* inner = new QVBoxLayout(scanner_);
  inner->addWidget(protocol_);
  inner->addWidget(com_group_);
  auto* column = new QVBoxLayout(page);
  column->addWidget(scanner_);
  column->addStretch();

  connect(scanner_, &QGroupBox::toggled, this, [this](bool on) {
    if (loading_) return;
    ctl_.Values().EnableScanner = on;
    ApplyEnablement();
  });
  for (int i = 0; i < 2; ++i)
    connect(protocol_items_[i], &QRadioButton::toggled, this, [this, i](bool on) {
      if (loading_ || !on) return;
      ctl_.Values().Protocol = i;
      ApplyEnablement();
    });
  connect(port_, &QComboBox::currentTextChanged, this, [this](const QString& t) {
    if (!loading_) ctl_.Values().Port = t.toStdString();
  });
  auto bind = [this](QComboBox* box, int* value) {
    connect(box, &QComboBox::currentIndexChanged, this, [this, value](int i) {
      // Index -1, raised when a box is cleared or left empty, never overwrites the stored value.
      if (!loading_ && i >= 0) *value = i;
    });
  };
  TSettingsValues& v = ctl_.Values();
  bind(baud_, &v.BaudRate);
  bind(parity_, &v.Parity);
  bind(data_bits_, &v.DataBits);
  bind(stop_bits_, &v.StopBits);
  bind(flow_, &v.FlowControl);
  return page;
}

QWidget* TSettingsForm::CreateRegisterPage() {
  auto* page = new QWidget(this);
  plugin_ = new QComboBox(page);
  plugin_->setObjectName("cbFRPlugin");
  line_feed_ = Spin("edFRLineFeed", 0, 99, page);
  left_margin_ = Spin("edFRLeftMargin", 0, 99, page);
  admin_pass_ = Edit("edFRAdminPass", page);
  admin_pass_->setEchoMode(QLineEdit::Password);
  paper_width_ = Spin("edFRPaperWidth", 1, 999, page);
  department_ = Spin("edFRDepartment", 0, 99, page);
  cut_after_close_ = Check("cbFRCutAfterCloseReceipt", "Автоматическая отрезка чека", page);
  cashier_pass_ = Edit("edKKMCashierPass", page);
  cashier_pass_->setEchoMode(QLineEdit::Password);
  test_ = new QPushButton(SettingsQ("Тест"), page);
  test_->setObjectName("btTest");
  cash_box_ = Check("cbCashBoxEnable", "Установлен денежный ящик", page);
  auto_open_cash_box_ = Check("cbAutoOpenCashBox", "Автооткрытие денежного ящика", page);
  receipt_timeout_ = Spin("edReceiptTimeout", 0, 9999, page);
  cut_data_ = Check("CutDatachk", "Сокращенные данные ККМ", page);
  kkm_settings_ = new QPushButton(SettingsQ("Настройки ККМ"), page);
  kkm_settings_->setObjectName("btKKMSettings");
  digital_receipt_ = Check("cbSendDigitalReceiptEnable", "Отправлять электронные чеки", page);
  tax_ = new QComboBox(page);
  tax_->setObjectName("cbTaxValue");

  auto* form = new QFormLayout(page);
  form->addRow(SettingsQ("Тип фискального регистратора"), plugin_);
  form->addRow(SettingsQ("Количество линий в конце чека"), line_feed_);
  form->addRow(SettingsQ("Отступ слева"), left_margin_);
  form->addRow(SettingsQ("Пароль администратора ККМ"), admin_pass_);
  form->addRow(SettingsQ("Ширина чека"), paper_width_);
  form->addRow(SettingsQ("Секция ККМ"), department_);
  form->addRow(cut_after_close_);
  form->addRow(SettingsQ("Пароль кассира ККМ"), cashier_pass_);
  form->addRow(cash_box_);
  form->addRow(auto_open_cash_box_);
  form->addRow(SettingsQ("Таймаут после печати чека, мсек"), receipt_timeout_);
  form->addRow(cut_data_);
  form->addRow(digital_receipt_);
  form->addRow(SettingsQ("Ставка НДС"), tax_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(test_);
  buttons->addWidget(kkm_settings_);
  buttons->addStretch();
  form->addRow(buttons);

  // A new plugin may change several register values, so every control is reloaded; ToControls
  // holds loading_ while it refills this combo, so this handler does not run again.
  connect(plugin_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (loading_ || i < 0) return;
    ctl_.ChangePlugin(i);
    ToControls();
  });
  TRegisterSettings& r = ctl_.Values().Register;
  auto spin = [this](QSpinBox* s, int* value) {
    connect(s, &QSpinBox::valueChanged, this, [this, value](int n) {
      if (loading_) return;
      *value = n;
      ctl_.RegisterChanged();
    });
  };
  spin(line_feed_, &r.LineFeed);
  spin(left_margin_, &r.LeftMargin);
  spin(paper_width_, &r.PaperWidth);
  spin(department_, &r.Department);
  spin(receipt_timeout_, &r.ReceiptTimeout);
  auto edit = [this](QLineEdit* e, std::string* value) {
    // textEdited fires only on the user's edits, not on setText in RegisterToControls, so no
    // loading_ check is needed.
    connect(e, &QLineEdit::textEdited, this, [this, value](const QString& t) {
      *value = t.toStdString();
      ctl_.RegisterChanged();
    });
  };
  edit(admin_pass_, &r.AdminPass);
  edit(cashier_pass_, &r.CashierPass);
  auto check = [this](QCheckBox* c, bool* value) {
    connect(c, &QCheckBox::toggled, this, [this, value](bool on) {
      if (loading_) return;
      *value = on;
      ctl_.RegisterChanged();
      // Enablement follows each box, and can uncheck auto-open when it is no longer allowed.
      ApplyEnablement();
    });
  };
  check(cut_after_close_, &r.CutAfterCloseReceipt);
  check(cash_box_, &r.CashBoxEnable);
  check(auto_open_cash_box_, &r.AutoOpenCashBox);
  check(cut_data_, &r.CutData);
  check(digital_receipt_, &r.SendDigitalReceiptEnable);
  connect(tax_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (!loading_) ctl_.Values().TaxLine = i;
  });
  connect(test_, &QPushButton::clicked, this, [this] { ctl_.TestRegister(); });
  connect(kkm_settings_, &QPushButton::clicked, this, [this] {
    // The controller shows the register's own properties, which may change its values, so the
    // register controls are reloaded after.
    ctl_.ShowRegisterProperties();
    RegisterToControls();
  });
  return page;
}

QWidget* TSettingsForm::CreatePaymentPage() {
  auto* page = new QWidget(this);
  cashless_ = new QGroupBox(SettingsQ("Разрешить безналичный расчет"), page);
  cashless_->setObjectName("gbUseCashlessPayments");
  cashless_->setCheckable(true);
  auto* means_group = new QGroupBox(SettingsQ("Использовать платежные средства для расчета"), cashless_);
  means_ = new QListWidget(means_group);
  means_->setObjectName("lvCashlessMeans");
  update_cashless_ = new QPushButton(SettingsQ("Обновить"), means_group);
  update_cashless_->setObjectName("btUpdateCashless");
  auto* means_column = new QVBoxLayout(means_group);
  means_column->addWidget(
      new QLabel(SettingsQ("Наименования платежных средств беруться из настроек ККМ"), means_group));
  means_column->addWidget(means_);
  means_column->addWidget(update_cashless_, 0, Qt::AlignLeft);
  radio_pay_means_ = Check("cbUseRadioPayMeans", "Использовать радио панель при выборе средства оплаты", cashless_);
  default_mean_ = new QComboBox(cashless_);
  default_mean_->setObjectName("cbDefaultPayMean");
  pinpad_type_ = List("cbPinpadConnectionType", kPinpadTypes, cashless_);
  // The placeholder shows while no terminal type is chosen (index -1).
  pinpad_type_->setPlaceholderText(SettingsQ("Выберите тип терминала"));
  pinpad_number_row_ = new QWidget(cashless_);
  pinpad_number_ = Edit("edPinpadNumber", pinpad_number_row_);
  auto* number_form = new QFormLayout(pinpad_number_row_);
  number_form->setContentsMargins(0, 0, 0, 0);
  number_form->addRow(SettingsQ("Номер пинпада/POS-терминала"), pinpad_number_);

  dc_panel_ = new QWidget(cashless_);
  dc_panel_->setObjectName("pnlDualConnector");
  dc_port_ = new QComboBox(dc_panel_);
  dc_port_->setObjectName("cbDCPort");
  dc_port_->setEditable(true);
  dc_baud_ = List("cbDCBaud", kTerminalBauds, dc_panel_);
  auto* dc_form = new QFormLayout(dc_panel_);
  dc_form->setContentsMargins(0, 0, 0, 0);
  dc_form->addRow(SettingsQ("Порт"), dc_port_);
  dc_form->addRow(SettingsQ("Скорость"), dc_baud_);

  ucs_panel_ = new QWidget(cashless_);
  ucs_panel_->setObjectName("pnlUCS");
  mm_path_ = Edit("edUCSMMPath", ucs_panel_);
  select_mm_path_ = new QPushButton(SettingsQ("..."), ucs_panel_);
  select_mm_path_->setObjectName("btSelectMMPath");
  auto* path_row = new QHBoxLayout;
  path_row->addWidget(mm_path_, 1);
  path_row->addWidget(select_mm_path_);
  ucs_link_ = List("cbUCSConnectionType", kUCSConnectionTypes, ucs_panel_);
  ucs_tcp_ = new QWidget(ucs_panel_);
  ucs_tcp_->setObjectName("pnlUCSTcp");
  ucs_ip_ = Edit("edUCSIp", ucs_tcp_);
  ucs_tcp_port_ = Edit("edUCSTcpPort", ucs_tcp_);
  auto* tcp_form = new QFormLayout(ucs_tcp_);
  tcp_form->setContentsMargins(0, 0, 0, 0);
  tcp_form->addRow(SettingsQ("IP адрес терминала"), ucs_ip_);
  tcp_form->addRow(SettingsQ("Порт"), ucs_tcp_port_);
  ucs_com_ = new QWidget(ucs_panel_);
  ucs_com_->setObjectName("pnlUCSCom");
  ucs_port_ = new QComboBox(ucs_com_);
  ucs_port_->setObjectName("cbUCSPort");
  ucs_port_->setEditable(true);
  ucs_baud_ = List("cbUCSBaud", kTerminalBauds, ucs_com_);
  auto* com_form = new QFormLayout(ucs_com_);
  com_form->setContentsMargins(0, 0, 0, 0);
  com_form->addRow(SettingsQ("Порт"), ucs_port_);
  com_form->addRow(SettingsQ("Скорость"), ucs_baud_);
  auto* ucs_form = new QFormLayout(ucs_panel_);
  ucs_form->setContentsMargins(0, 0, 0, 0);
  // The long caption goes above the path, which keeps room for a whole path.
  ucs_form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  mm_path_->setMinimumWidth(300);
  ucs_form->addRow(SettingsQ("Путь к директории установки МикроМодуля"), path_row);
  ucs_form->addRow(SettingsQ("Тип подключения"), ucs_link_);
  ucs_form->addRow(ucs_tcp_);
  ucs_form->addRow(ucs_com_);

  auto* form = new QFormLayout(cashless_);
  form->addRow(means_group);
  form->addRow(radio_pay_means_);
  form->addRow(SettingsQ("Средство оплаты по умолчанию"), default_mean_);
  form->addRow(SettingsQ("Тип пинпада/POS-терминала"), pinpad_type_);
  form->addRow(pinpad_number_row_);
  form->addRow(dc_panel_);
  form->addRow(ucs_panel_);
  auto* column = new QVBoxLayout(page);
  column->addWidget(cashless_);
  column->addStretch();

  TSettingsValues& v = ctl_.Values();
  connect(cashless_, &QGroupBox::toggled, this, [this](bool on) {
    if (!loading_) ctl_.Values().UseCashless = on;
  });
  connect(means_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    if (loading_) return;
    const int row = means_->row(item);
    auto& list = ctl_.Values().Cashless;
    // Row i is entry i of Cashless, because CashlessToControls adds items in that order; a row
    // outside the list is ignored.
    if (row >= 0 && row < static_cast<int>(list.size())) list[row].Checked = item->checkState() == Qt::Checked;
    // The default-mean choices are rebuilt, as they follow which means are checked.
    FillDefaultMeans();
  });
  connect(update_cashless_, &QPushButton::clicked, this, [this] {
    // The controller reloads the means, and the whole cashless part of the form is refilled from
    // it.
    ctl_.UpdateCashless();
    CashlessToControls();
  });
  connect(radio_pay_means_, &QCheckBox::toggled, this, [this](bool on) {
    if (!loading_) ctl_.Values().UseRadioPayMeans = on;
  });
  connect(default_mean_, &QComboBox::currentIndexChanged, this, [this](int i) {
    // Passes the combo index; the controller maps it to a mean.
    if (!loading_) ctl_.SelectDefaultMean(i);
  });
  connect(pinpad_type_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (loading_) return;
    ctl_.Values().PinpadType = i;
    ApplyEnablement();
  });
  connect(ucs_link_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (loading_) return;
    ctl_.Values().UCSConnectionType = i;
    ApplyEnablement();
  });
  auto text = [this](QLineEdit* e, std::string* value) {
    connect(e, &QLineEdit::textChanged, this, [this, value](const QString& t) {
      // textChanged also fires on setText, so this one does need the loading_ check.
      if (!loading_) *value = t.toStdString();
    });
  };
  text(pinpad_number_, &v.TerminalID);
  text(mm_path_, &v.MMPath);
  text(ucs_ip_, &v.UCSIp);
  text(ucs_tcp_port_, &v.UCSTcpPort);
  auto combo_text = [this](QComboBox* c, std::string* value) {
    connect(c, &QComboBox::currentTextChanged, this, [this, value](const QString& t) {
      if (!loading_) *value = t.toStdString();
    });
  };
  combo_text(dc_port_, &v.DCPort);
  combo_text(dc_baud_, &v.DCBaud);
  combo_text(ucs_port_, &v.UCSPort);
  combo_text(ucs_baud_, &v.UCSBaud);
  connect(select_mm_path_, &QPushButton::clicked, this, &TSettingsForm::SelectMMPath);
  return page;
}

void TSettingsForm::FillPorts(QComboBox* box, const std::string& stored) {
  // clear() and addItem raise currentTextChanged, so callers hold loading_ around this.
  box->clear();
  for (const std::string& p : TSettingsController::PortList(stored)) box->addItem(SettingsQ(p));
  SetComboText(box, stored);
}

void TSettingsForm::ToControls() {
  loading_ = true;
  const TSettingsValues& v = ctl_.Values();
  separated_balance_->setChecked(v.SeparatedBalance);
  confirm_z_->setChecked(v.ConfirmZReport);
  logs_auto_deleted_->setChecked(v.LogsAutoDeleted);
  logs_day_->setValue(v.LogsDay);
  view_num_->setChecked(v.ViewNumServise);
  check_bad_pays_->setChecked(v.CheckBadPays);
  auto_cancel_->setChecked(v.AutoActCancelClosed);

  scanner_->setChecked(v.EnableScanner);
  // Any protocol other than 1 shows as the first button.
  protocol_items_[v.Protocol == 1 ? 1 : 0]->setChecked(true);
  FillPorts(port_, v.Port);
  baud_->setCurrentIndex(v.BaudRate);
  parity_->setCurrentIndex(v.Parity);
  data_bits_->setCurrentIndex(v.DataBits);
  stop_bits_->setCurrentIndex(v.StopBits);
  flow_->setCurrentIndex(v.FlowControl);

  plugin_->clear();
  for (const std::string& name : ctl_.FRList()) plugin_->addItem(SettingsQ(name));
  plugin_->setCurrentIndex(v.FRPlugin);
  // loading_ is a plain flag, not a count: each helper sets and clears it itself, so it is cleared
  // here before they run.
  loading_ = false;
  RegisterToControls();
  CashlessToControls();
}

void TSettingsForm::RegisterToControls() {
  loading_ = true;
  const TRegisterSettings& r = ctl_.Values().Register;
  line_feed_->setValue(r.LineFeed);
  left_margin_->setValue(r.LeftMargin);
  admin_pass_->setText(SettingsQ(r.AdminPass));
  paper_width_->setValue(r.PaperWidth);
  department_->setValue(r.Department);
  cut_after_close_->setChecked(r.CutAfterCloseReceipt);
  cashier_pass_->setText(SettingsQ(r.CashierPass));
  cash_box_->setChecked(r.CashBoxEnable);
  auto_open_cash_box_->setChecked(r.AutoOpenCashBox);
  receipt_timeout_->setValue(r.ReceiptTimeout);
  cut_data_->setChecked(r.CutData);
  digital_receipt_->setChecked(r.SendDigitalReceiptEnable);
  tax_->clear();
  // The tax list is rebuilt on every reload, since a plugin change may change it.
  for (const std::string& name : ctl_.TaxNames()) tax_->addItem(SettingsQ(name));
  tax_->setCurrentIndex(ctl_.Values().TaxLine);
  loading_ = false;
  ApplyEnablement();
}

void TSettingsForm::CashlessToControls() {
  loading_ = true;
  const TSettingsValues& v = ctl_.Values();
  cashless_->setChecked(v.UseCashless);
  means_->clear();
  for (const TCashlessMean& m : v.Cashless) {
    auto* item = new QListWidgetItem(SettingsQ(m.Name), means_);
    // The mean's Id rides along as item data under Qt::UserRole.
    item->setData(Qt::UserRole, m.Id);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(m.Checked ? Qt::Checked : Qt::Unchecked);
  }
  radio_pay_means_->setChecked(v.UseRadioPayMeans);
  pinpad_type_->setCurrentIndex(v.PinpadType);
  pinpad_number_->setText(SettingsQ(v.TerminalID));
  FillPorts(dc_port_, v.DCPort);
  SetComboText(dc_baud_, v.DCBaud);
  mm_path_->setText(SettingsQ(v.MMPath));
  ucs_link_->setCurrentIndex(v.UCSConnectionType);
  ucs_ip_->setText(SettingsQ(v.UCSIp));
  ucs_tcp_port_->setText(SettingsQ(v.UCSTcpPort));
  FillPorts(ucs_port_, v.UCSPort);
  SetComboText(ucs_baud_, v.UCSBaud);
  loading_ = false;
  // Called after loading_ is cleared, since it sets and clears the flag itself.
  FillDefaultMeans();
  ApplyEnablement();
}

void TSettingsForm::FillDefaultMeans() {
  // clear() raises currentIndexChanged(-1); the flag keeps SelectDefaultMean from running on that.
  loading_ = true;
  default_mean_->clear();
  for (const TDefaultMean& m : ctl_.DefaultMeans()) default_mean_->addItem(SettingsQ(m.Caption), m.Id);
  default_mean_->setCurrentIndex(ctl_.DefaultMeanIndex());
  loading_ = false;
}

void TSettingsForm::ApplyEnablement() {
  TSettingsValues& v = ctl_.Values();
  const TSettingsEnablement e = SettingsEnablement(v);
  logs_day_->setEnabled(e.LogsDay);
  backup_count_->setEnabled(e.BackupCount);
  com_group_->setEnabled(e.ScannerPortGroup);
  auto_open_cash_box_->setEnabled(e.AutoOpenCashBox);
  // When auto-open is not allowed but stored as on, the value is turned off and the box unchecked
  // silently, without a second RegisterChanged.
  if (!e.AutoOpenCashBox && v.Register.AutoOpenCashBox) {
    v.Register.AutoOpenCashBox = false;
    // Restores the flag as it was, since this may run inside a reload.
    const bool was = loading_;
    loading_ = true;
    auto_open_cash_box_->setChecked(false);
    loading_ = was;
  }
  // Terminal panels are shown or hidden, not disabled, so only the chosen terminal type's fields
  // take up room.
  pinpad_number_row_->setVisible(e.PinpadNumber);
  dc_panel_->setVisible(e.DCPortAndBaud);
  ucs_panel_->setVisible(e.UCSGroup);
  ucs_tcp_->setVisible(e.UCSTcp);
  ucs_com_->setVisible(e.UCSCom);
}

void TSettingsForm::PageChanged(int index) {
  QWidget* page = pages_->widget(index);
  // The port list is read again on each visit to the scanner tab, keeping the stored port shown.
  if (page == page_scanner_) {
    loading_ = true;
    FillPorts(port_, ctl_.Values().Port);
    loading_ = false;
  } else if (page == page_payment_) {
    // The controller prepares its payment settings first, then the cashless controls are reloaded
    // from them.
    ctl_.PaymentSettingsShow();
    CashlessToControls();
  }
}

void TSettingsForm::SelectMMPath() {
  const QString folder = QFileDialog::getExistingDirectory(this, SettingsQ("Путь установки Микро Модуля"),
                                                           SettingsQ(TSettingsController::DefaultMMPath(ctx_)));
  // An empty result means the folder dialog was cancelled.
  if (folder.isEmpty()) return;
  if (ctl_.SelectMMPath(folder.toStdString())) {
    loading_ = true;
    // Shows the path as the controller stored it, with loading_ keeping the text handler from
    // writing it back.
    mm_path_->setText(SettingsQ(ctl_.Values().MMPath));
    loading_ = false;
  }
}

void TSettingsForm::FormShow() {
  // The controller loads its values before ToControls copies them into the widgets.
  ctl_.FormShow();
  ToControls();
}

bool TSettingsForm::Execute() {
  FormShow();
  return exec() == QDialog::Accepted;
}

void TSettingsForm::Accept() {
  // The dialog closes only when the controller accepts; otherwise it stays open.
  if (ctl_.Accept()) {
    accept();
    return;
  }
  // A refused apply may have unchecked the cashless group.
  loading_ = true;
  cashless_->setChecked(ctl_.Values().UseCashless);
  loading_ = false;
}

// Same path as the Cancel button and Escape: the reject override.
void TSettingsForm::Cancel() { reject(); }

void TSettingsForm::reject() {
  // The controller's Cancel may change the separated-balance value, so its box is set again before
  // closing.
  ctl_.Cancel();
  loading_ = true;
  separated_balance_->setChecked(ctl_.Values().SeparatedBalance);
  loading_ = false;
  QDialog::reject();
}

}  // namespace tp
