/*
 * Builds Qt dialogs over two controllers, TSettingsForm and TFindPrinterForm, which keep all the
 * state. Each widget action copies the widgets into the controller, calls the controller's handler
 * and then rewrites the widgets from the controller's fields, so the dialog only shows what the
 * controller holds. While a search runs, the search window asks its controller every 100 ms.
 * ShowSettingsView runs the settings dialog modally, and only under a QApplication. RenderRtfToPdf
 * lays the parsed rich-text paragraphs out in a fixed-pitch font and writes them to a PDF page 80
 * mm wide.
 */
#include "printgate_views.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/serial_port.h"
#include "print/rtf_document.h"
#include "printgate/printer_search.h"
#include "printgate/settings_form.h"

namespace tp::printgate {
namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

QComboBox* Combo(const char* name, const std::vector<std::string>& items, bool editable = false) {
  // The combo box has no parent; the widget whose layout receives it takes ownership.
  auto* c = new QComboBox;
  c->setObjectName(name);
  c->setEditable(editable);
  for (const auto& i : items) c->addItem(Q(i));
  return c;
}

// Shows the rows of the search window.
void FillRows(QTreeWidget* list, const TFindPrinterForm& Form) {
  // Clearing first keeps a refill from duplicating rows, and tree row i stays Form.Rows[i], which
  // take_checks and the search timer rely on.
  list->clear();
  for (const TPortRow& r : Form.Rows) {
    auto* item = new QTreeWidgetItem(list, {Q(r.Port), Q(r.Baud), Q(r.Status)});
    item->setCheckState(0, r.Checked ? Qt::Checked : Qt::Unchecked);
  }
}

}  // namespace

// All widgets and the timer belong to the dialog through their parents. Form is captured by
// reference, so it must outlive the returned dialog.
std::unique_ptr<QDialog> MakeFindPrinterView(TFindPrinterForm& Form) {
  auto dlg = std::make_unique<QDialog>();
  QDialog* d = dlg.get();
  d->setWindowTitle(Q(TFindPrinterForm::kCaption));
  auto* list = new QTreeWidget;
  list->setObjectName("lComList");
  list->setHeaderLabels({QStringLiteral("Порт"), QStringLiteral("Cкорость"), QStringLiteral("Статус")});
  list->setRootIsDecorated(false);
  auto* find = new QPushButton(QStringLiteral("Поиск принтера"));
  find->setObjectName("btFind");
  auto* refill = new QPushButton(QStringLiteral("Обновить список портов"));
  refill->setObjectName("btComReFill");
  auto* save = new QPushButton(QStringLiteral("Сохранить"));
  save->setObjectName("btSave");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(find);
  buttons->addWidget(refill);
  buttons->addStretch(1);
  buttons->addWidget(save);
  auto* layout = new QVBoxLayout(d);
  layout->addWidget(list, 1);
  layout->addLayout(buttons);
  d->resize(460, 300);
  // The timer belongs to the dialog and starts only after a Find click.
  auto* timer = new QTimer(d);
  timer->setInterval(100);
  // Copies the controller's enable flags onto the widgets. setWindowFlag hides a visible window,
  // so once Find has set "shown" the dialog is shown again.
  auto sync = [=, &Form] {
    find->setEnabled(Form.btFindEnabled);
    refill->setEnabled(Form.btComReFillEnabled);
    save->setEnabled(Form.btSaveEnabled);
    list->setEnabled(Form.ListEnabled);
    d->setWindowFlag(Qt::WindowCloseButtonHint, Form.BorderIcons);
    if (!d->isVisible() && d->property("shown").toBool()) d->show();
  };
  // Copies each tick box into Form.Rows by index, stopping at the shorter of the two counts so a
  // size mismatch never indexes past either one.
  auto take_checks = [=, &Form] {
    for (int i = 0; i < list->topLevelItemCount() && i < static_cast<int>(Form.Rows.size()); ++i)
      Form.Rows[static_cast<std::size_t>(i)].Checked = list->topLevelItem(i)->checkState(0) == Qt::Checked;
  };
  Form.FillPortList();
  FillRows(list, Form);
  sync();
  QObject::connect(refill, &QPushButton::clicked, d, [=, &Form] {
    Form.FillPortList();
    FillRows(list, Form);
    sync();
  });
  QObject::connect(find, &QPushButton::clicked, d, [=, &Form] {
    // The ticks are taken before btFindClick so the search runs over the ports the user ticked.
    take_checks();
    Form.btFindClick();
    d->setProperty("shown", true);
    sync();
    timer->start();
  });
  QObject::connect(timer, &QTimer::timeout, d, [=, &Form] {
    // tmrCheckThreadsTimer reports whether the search is still running. Rows are refreshed on
    // every tick, including the last, before the timer stops.
    const bool running = Form.tmrCheckThreadsTimer();
    for (int i = 0; i < list->topLevelItemCount() && i < static_cast<int>(Form.Rows.size()); ++i) {
      const TPortRow& r = Form.Rows[static_cast<std::size_t>(i)];
      list->topLevelItem(i)->setText(1, Q(r.Baud));
      list->topLevelItem(i)->setText(2, Q(r.Status));
    }
    if (!running) timer->stop();
    sync();
  });
  QObject::connect(list, &QTreeWidget::currentItemChanged, d, [=, &Form](QTreeWidgetItem* item) {
    // With no current item the controller gets -1.
    Form.lComListChange(item ? list->indexOfTopLevelItem(item) : -1);
    sync();
  });
  QObject::connect(save, &QPushButton::clicked, d, [=, &Form] {
    // The dialog closes, with the controller's ModalResult, only when btSaveClick accepts. With no
    // current item the index passed is -1.
    if (Form.btSaveClick(list->indexOfTopLevelItem(list->currentItem()))) d->done(Form.ModalResult);
  });
  return dlg;
}

// Builds the dialog the same way as the search window: Form must outlive the dialog. Its flags
// keep it on top and give it a title bar without a close button.
std::unique_ptr<QDialog> MakeSettingsView(TSettingsForm& Form) {
  auto dlg = std::make_unique<QDialog>();
  QDialog* d = dlg.get();
  d->setWindowTitle(Q(TSettingsForm::kCaption));
  d->setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

  // Column 0 is a narrow spacer; hosts live in column 1, the only column take reads.
  auto* servers = new QTableWidget(0, 2);
  servers->setObjectName("edServers");
  servers->horizontalHeader()->setVisible(false);
  servers->verticalHeader()->setVisible(false);
  servers->setColumnWidth(0, 10);
  servers->setColumnWidth(1, 170);
  auto* add = new QPushButton(QStringLiteral("Добавить"));
  add->setObjectName("btAddServerHost");
  auto* remove = new QPushButton(QStringLiteral("Удалить"));
  remove->setObjectName("btRemoveServerHost");
  auto* mainPort = new QSpinBox;
  mainPort->setObjectName("edMainPort");
  mainPort->setRange(0, 65535);
  auto* notifyPort = new QSpinBox;
  notifyPort->setObjectName("edNotifyPort");
  notifyPort->setRange(0, 65535);
  auto* type = Combo("cbPrinterType", PrinterTypeNames());

  auto* portGroup = new QGroupBox(QStringLiteral("Настройки принтера"));
  portGroup->setObjectName("gbPortSettings");
  auto* portName = new QComboBox;
  portName->setObjectName("cbPortName");
  portName->setEditable(true);
  for (const auto& p : platform::ListSerialPorts()) portName->addItem(Q(p));
  auto* baud = Combo("cbPortBaud", BaudNames(), true);
  auto* handshake = Combo("cbPortHandshake", HandshakeNames());
  auto* dataBits = Combo("cbPortDataBits", DataBitsNames());
  auto* stopBits = Combo("cbPortStopBits", StopBitsNames());
  // Kept with the settings, not offered: hidden and disabled.
  auto* parity = Combo("cbPortParity", ParityNames());
  parity->setEnabled(false);
  auto* parityLabel = new QLabel(QStringLiteral("Паритет"));
  parityLabel->setObjectName("lbPortParity");
  auto* margin = new QSpinBox;
  margin->setObjectName("edLeftMargin");
  margin->setRange(0, 1000);
  auto* findPrinter = new QPushButton(QStringLiteral("Поиск"));
  findPrinter->setObjectName("btFindPrinter");
  auto* portForm = new QFormLayout(portGroup);
  portForm->addRow(QStringLiteral("COM порт"), portName);
  portForm->addRow(QStringLiteral("Скорость"), baud);
  portForm->addRow(QStringLiteral("Управление потоком"), handshake);
  portForm->addRow(QStringLiteral("Биты данных"), dataBits);
  portForm->addRow(QStringLiteral("Стоп биты"), stopBits);
  portForm->addRow(parityLabel, parity);
  // Hides the parity label and combo together. The value still goes into Form.Parity.
  portForm->setRowVisible(parity, false);
  portForm->addRow(QStringLiteral("Отступ слева"), margin);
  portForm->addRow(findPrinter);

  auto* printerGroup = new QGroupBox(QStringLiteral("Принтер для печати по умолчанию"));
  printerGroup->setObjectName("gbChangePrinter");
  auto* printer = new QComboBox;
  printer->setObjectName("cbSelectPrinter");
  (new QVBoxLayout(printerGroup))->addWidget(printer);

  // Receipts an earlier form of the queue gave up: settled one by one, at once.
  auto* heldGroup = new QGroupBox(QStringLiteral("Чеки, не отправленные на фискальный сервер"));
  heldGroup->setObjectName("gbHeldReceipts");
  auto* held = new QTableWidget(0, 4);
  held->setObjectName("lvHeldReceipts");
  held->setHorizontalHeaderLabels(
      {QStringLiteral("Номер"), QStringLiteral("Сумма"), QStringLiteral("Причина отказа"), QStringLiteral("Дата")});
  held->verticalHeader()->setVisible(false);
  held->setSelectionBehavior(QAbstractItemView::SelectRows);
  held->setSelectionMode(QAbstractItemView::SingleSelection);
  held->setEditTriggers(QAbstractItemView::NoEditTriggers);
  held->horizontalHeader()->setStretchLastSection(true);
  auto* sendHeld = new QPushButton(QStringLiteral("Отправить на сервер"));
  sendHeld->setObjectName("btSendHeld");
  auto* keepHeld = new QPushButton(QStringLiteral("Не отправлять"));
  keepHeld->setObjectName("btKeepHeld");
  auto* heldState = new QLabel;
  heldState->setObjectName("lbHeldState");
  heldState->setWordWrap(true);
  auto* heldLayout = new QVBoxLayout(heldGroup);
  // The hint's CRLF line breaks become plain newlines for the label.
  auto* heldHint = new QLabel(Q(TSettingsForm::HeldHint()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  heldHint->setObjectName("lbHeldHint");
  heldHint->setWordWrap(true);
  heldLayout->addWidget(heldHint);
  heldLayout->addWidget(held);
  auto* heldButtons = new QHBoxLayout;
  heldButtons->addWidget(sendHeld);
  heldButtons->addWidget(keepHeld);
  heldButtons->addStretch(1);
  heldLayout->addLayout(heldButtons);
  heldLayout->addWidget(heldState);
  // A Confirm set by the controller's owner beforehand is kept. The default box has No as its
  // default button, so pressing Enter declines.
  if (!Form.Confirm)
    Form.Confirm = [d](const std::string& question) {
      QMessageBox box(QMessageBox::Question, QStringLiteral("Чеки, не отправленные на фискальный сервер"),
                      Q(question).replace(QStringLiteral("\r\n"), QStringLiteral("\n")),
                      QMessageBox::Yes | QMessageBox::No, d);
      box.setDefaultButton(QMessageBox::No);
      return box.exec() == QMessageBox::Yes;
    };

  auto* ok = new QPushButton(QStringLiteral("Сохранить"));
  ok->setObjectName("btOk");
  auto* cancel = new QPushButton(QStringLiteral("Отмена"));
  cancel->setObjectName("btCancel");

  auto* layout = new QVBoxLayout(d);
  layout->addWidget(new QLabel(QStringLiteral("Адреса фискального сервера")));
  layout->addWidget(servers);
  auto* hostButtons = new QHBoxLayout;
  hostButtons->addWidget(add);
  hostButtons->addWidget(remove);
  hostButtons->addStretch(1);
  layout->addLayout(hostButtons);
  auto* ports = new QFormLayout;
  ports->addRow(QStringLiteral("Основной порт"), mainPort);
  ports->addRow(QStringLiteral("Служебный порт"), notifyPort);
  ports->addRow(QStringLiteral("Тип принтера"), type);
  layout->addLayout(ports);
  layout->addWidget(portGroup);
  layout->addWidget(printerGroup);
  layout->addWidget(heldGroup);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  // Fields from the controller, and back.
  auto show = [=, &Form] {
    servers->setRowCount(static_cast<int>(Form.Hosts.size()));
    for (int i = 0; i < static_cast<int>(Form.Hosts.size()); ++i)
      servers->setItem(i, 1, new QTableWidgetItem(Q(Form.Hosts[static_cast<std::size_t>(i)])));
    mainPort->setValue(Form.MainPort);
    notifyPort->setValue(Form.NotifyPort);
    printer->clear();
    for (const auto& p : Form.Printers) printer->addItem(Q(p));
    printer->setCurrentIndex(Form.SelectedPrinter);
    // Blocks only the type combo's signals until the lambda returns. Without it, setting the index
    // from the controller would fire currentIndexChanged, which calls take and cbPrinterTypeChange
    // and then show again.
    QSignalBlocker block(type);
    type->setCurrentIndex(Form.PrinterType);
    portName->setCurrentText(Q(Form.PortName));
    baud->setCurrentText(Q(Form.PortBaud));
    dataBits->setCurrentIndex(Form.DataBits);
    stopBits->setCurrentIndex(Form.StopBits);
    handshake->setCurrentIndex(Form.Handshake);
    parity->setCurrentIndex(Form.Parity);
    margin->setValue(Form.LeftMargin);
    portGroup->setVisible(Form.PortGroupVisible);
    portGroup->setEnabled(Form.PortGroupEnabled);
    printerGroup->setVisible(Form.PrinterGroupVisible);
    printerGroup->setEnabled(Form.PrinterGroupEnabled);
    findPrinter->setEnabled(Form.FindPrinterEnabled);
  };
  auto take = [=, &Form] {
    Form.Hosts.clear();
    for (int i = 0; i < servers->rowCount(); ++i) {
      QTableWidgetItem* item = servers->item(i, 1);
      // An empty cell becomes an empty string, so Hosts keeps one entry per table row and row
      // indexes stay aligned.
      Form.Hosts.push_back(item ? item->text().trimmed().toStdString() : std::string());
    }
    // currentRow is -1 when no cell is current.
    Form.CurrentHostRow = servers->currentRow();
    Form.MainPort = mainPort->value();
    Form.NotifyPort = notifyPort->value();
    Form.PrinterType = type->currentIndex();
    Form.SelectedPrinter = printer->currentIndex();
    Form.PortName = portName->currentText().trimmed().toStdString();
    Form.PortBaud = baud->currentText().trimmed().toStdString();
    Form.DataBits = dataBits->currentIndex();
    Form.StopBits = stopBits->currentIndex();
    Form.Handshake = handshake->currentIndex();
    Form.Parity = parity->currentIndex();
    Form.LeftMargin = margin->value();
  };
  auto showHeld = [=, &Form] {
    // Blocking the table keeps selectRow from firing currentCellChanged, whose handler would call
    // showHeld again from inside itself.
    const QSignalBlocker block(held);
    held->setRowCount(static_cast<int>(Form.Held.size()));
    for (int i = 0; i < static_cast<int>(Form.Held.size()); ++i) {
      const TRefusal& r = Form.Held[static_cast<std::size_t>(i)];
      held->setItem(i, 0, new QTableWidgetItem(QString::number(r.Number)));
      held->setItem(i, 1, new QTableWidgetItem(QString::number(r.Amount, 'f', 2)));
      held->setItem(i, 2, new QTableWidgetItem(Q(r.Msg)));
      held->setItem(i, 3, new QTableWidgetItem(Q(r.Date)));
    }
    // Example: with two held receipts and CurrentHeldRow 2, the row is out of range, so the
    // selection is cleared and both buttons are disabled.
    const bool row = Form.CurrentHeldRow >= 0 && Form.CurrentHeldRow < static_cast<int>(Form.Held.size());
    if (row)
      held->selectRow(Form.CurrentHeldRow);
    else
      held->clearSelection();
    sendHeld->setEnabled(row);
    keepHeld->setEnabled(row);
    heldState->setText(Q(Form.HeldState));
    heldGroup->setVisible(Form.HeldGroupVisible);
  };
  show();
  showHeld();
  // The first argument of currentCellChanged is the new current row, -1 when there is none.
  QObject::connect(held, &QTableWidget::currentCellChanged, d, [=, &Form](int row) {
    Form.CurrentHeldRow = row;
    showHeld();
  });
  QObject::connect(sendHeld, &QPushButton::clicked, d, [=, &Form] {
    Form.btSendHeldClick();
    showHeld();
  });
  QObject::connect(keepHeld, &QPushButton::clicked, d, [=, &Form] {
    Form.btKeepHeldClick();
    showHeld();
  });
  // Every controller call follows this order: take, then the handler, then show. The handler reads
  // Form's fields, and without take, edits made since the last show would be lost when show
  // rewrites the widgets.
  QObject::connect(type, &QComboBox::currentIndexChanged, d, [=, &Form] {
    take();
    Form.cbPrinterTypeChange();
    show();
  });
  QObject::connect(add, &QPushButton::clicked, d, [=, &Form] {
    take();
    Form.btAddServerHostClick();
    show();
  });
  QObject::connect(remove, &QPushButton::clicked, d, [=, &Form] {
    take();
    Form.btRemoveServerHostClick();
    show();
  });
  QObject::connect(findPrinter, &QPushButton::clicked, d, [=, &Form] {
    take();
    // A fresh search controller and window are made for each search. The window is parented to the
    // settings dialog, and the lambda returns exec's result to the controller.
    Form.ShowSearch = [d] {
      TFindPrinterForm search;
      auto view = MakeFindPrinterView(search);
      view->setParent(d, Qt::Dialog);
      const int result = view->exec();
      return result;
    };
    // Staying on top is dropped while the search runs so the settings dialog cannot cover the
    // search window. It is then restored from Form.StayOnTop. Changing the flag hides the dialog,
    // which d->show() undoes.
    d->setWindowFlag(Qt::WindowStaysOnTopHint, false);
    Form.btFindPrinterClick();
    d->setWindowFlag(Qt::WindowStaysOnTopHint, Form.StayOnTop);
    d->show();
    show();
  });
  QObject::connect(ok, &QPushButton::clicked, d, [=, &Form] {
    take();
    // The dialog stays open when SaveSettings fails.
    if (Form.SaveSettings()) d->accept();
  });
  // Cancel does not call take, so unsaved field edits never reach the controller. Held receipts
  // have already been sent or dropped at once.
  QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  return dlg;
}

bool ShowSettingsView(TReceiptProcessor* Processor) {
  // Returns false without a widget application, for example under a bare QCoreApplication.
  // Otherwise returns true whatever the dialog's result.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  TSettingsForm form(Processor);
  form.CheckPermission = HostPermits;
  // FormShow runs before the view is built, so the widgets start from the controller's loaded
  // values.
  form.FormShow();
  auto dlg = MakeSettingsView(form);
  dlg->exec();
  return true;
}

bool RenderRtfToPdf(const std::string& Rtf, const std::string& PdfFile, std::string* Error) {
  // Font layout and PDF output need a GUI application.
  if (!QCoreApplication::instance() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (Error) *Error = "no display application for rendering";
    return false;
  }
  QTextDocument doc;
  doc.setDocumentMargin(2);
  QTextCursor cursor(&doc);
  QTextBlockFormat block;
  block.setTopMargin(0);
  block.setBottomMargin(0);
  // A block is inserted only between paragraphs: the document's first block takes the first
  // paragraph, so three paragraphs make three blocks and none is empty at the top.
  bool first = true;
  for (const TRtfParagraph& p : ParseRtf(Rtf)) {
    if (!first) cursor.insertBlock(block);
    first = false;
    cursor.setBlockFormat(block);
    for (const TRtfRun& r : p.Runs) {
      QTextCharFormat f;
      QFont font(QStringLiteral("VKP20cpi"));
      font.setStyleHint(QFont::Monospace);
      font.setFixedPitch(true);
      // The size is stored in half points: 20 becomes a 10 pt font.
      font.setPointSizeF(r.HalfPoints / 2.0);
      font.setBold(r.Bold);
      f.setFont(font);
      // Run text is UTF-16 code units, passed with an explicit length.
      cursor.insertText(QString::fromUtf16(r.Text.data(), static_cast<qsizetype>(r.Text.size())), f);
    }
  }
  QPdfWriter writer(QString::fromStdString(PdfFile));
  writer.setTitle(QStringLiteral("Фискальный чек"));
  // A receipt roll: 80 mm wide, as long as the text.
  writer.setPageSize(QPageSize(QSizeF(80, 297), QPageSize::Millimeter));
  writer.setPageMargins(QMarginsF(2, 2, 2, 2), QPageLayout::Millimeter);
  doc.print(&writer);
  return true;
}

}  // namespace tp::printgate
