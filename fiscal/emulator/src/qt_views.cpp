// The emulator's windows: the preview window and the settings dialog.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPdfWriter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "emulator/print_preview.h"
#include "emulator/receipt_output.h"
#include "emulator/rtf_document.h"

namespace tp {
namespace {

// The length is passed explicitly, so the whole byte range is converted, including any embedded
// null bytes.
QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QFont ReceiptFont() {
  // The monospace hint and fixed pitch let Qt substitute another fixed-width font when this family
  // is not installed.
  QFont f(QStringLiteral("Consolas"));
  f.setStyleHint(QFont::Monospace);
  f.setFixedPitch(true);
  return f;
}

// The document's lines with their weight and size.
void FillDocument(const std::string& rtf, QTextDocument& doc) {
  doc.clear();
  doc.setDocumentMargin(2);
  QTextCursor cursor(&doc);
  QTextBlockFormat block;
  block.setTopMargin(0);
  block.setBottomMargin(0);
  bool first = true;
  for (const TRtfParagraph& p : ParseRtf(rtf)) {
    // A new block is opened before each paragraph except the first, so the document has no leading
    // empty line.
    if (!first) cursor.insertBlock(block);
    first = false;
    cursor.setBlockFormat(block);
    for (const TRtfRun& r : p.Runs) {
      QTextCharFormat f;
      QFont font = ReceiptFont();
      // Sizes are stored in half-points: a run with 20 half-points becomes a 10-point font.
      font.setPointSizeF(r.HalfPoints / 2.0);
      font.setBold(r.Bold);
      f.setFont(font);
      cursor.insertText(QString::fromUtf16(r.Text.data(), static_cast<qsizetype>(r.Text.size())), f);
    }
  }
}

class TPreviewWindow : public QDialog {
 public:
  TPreviewWindow() {
    setWindowTitle(QStringLiteral("Пердварительный просмотр"));
    // The customize hint combined with only the title hint gives a title bar with no close,
    // minimize or maximize buttons.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setSizeGripEnabled(true);
    FPreview = new QTextEdit(this);
    FPreview->setReadOnly(true);
    FPreview->setLineWrapMode(QTextEdit::NoWrap);
    FPreview->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    FPreview->setFont(ReceiptFont());
    FOk = new QPushButton(QStringLiteral("Печать"), this);
    FOk->setDefault(true);
    FNoPrint = new QPushButton(QStringLiteral("Без печати"), this);
    FSave = new QPushButton(QStringLiteral("Сохранить"), this);
    // The save button is created but hidden, so the row shows only the print and no-print buttons.
    FSave->setVisible(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(FSave);
    buttons->addWidget(FOk);
    buttons->addWidget(FNoPrint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(FPreview, 1);
    layout->addLayout(buttons);
    resize(277, 413);
    // Accepting the dialog means print; rejecting it means the receipt is not printed.
    connect(FOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(FNoPrint, &QPushButton::clicked, this, &QDialog::reject);
  }

  // Loads the document and sizes the window to it, centred in the work area.
  void LoadDocument(const std::string& rtf) {
    FillDocument(rtf, *FPreview->document());
    // A width of -1 lets the document lay out at its natural width, so idealWidth and size below
    // reflect the receipt itself rather than the box.
    FPreview->document()->setTextWidth(-1);
    // The box's cursor followed the inserted text to its end; the view opens
    // at the first line and column.
    FPreview->moveCursor(QTextCursor::Start);
    const int content = static_cast<int>(FPreview->document()->size().height());
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, a 1024×768 area is assumed.
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    TPreviewSize size = ComputePreviewSize(content, area.height());
    // The window widens to the receipt's widest line, up to the work area.
    int needed = static_cast<int>(std::ceil(FPreview->document()->idealWidth())) + 2 * FPreview->frameWidth() +
                 layout()->contentsMargins().left() + layout()->contentsMargins().right() + 4;
    // The height reaching the work area means the text will scroll, so room is made for the
    // vertical scroll bar.
    if (size.Height >= area.height()) needed += FPreview->verticalScrollBar()->sizeHint().width();
    // The width is at least the computed default and at most the work area's width.
    size.Width = std::min(std::max(size.Width, needed), area.width());
    resize(size.Width, size.Height);
    move(area.x() + (area.width() - size.Width) / 2, area.y() + (area.height() - size.Height) / 2);
    FPreview->viewport()->update();
    FOk->setFocus();
  }

  QTextEdit* Preview() const { return FPreview; }

 private:
  QTextEdit* FPreview;
  QPushButton* FOk;
  QPushButton* FNoPrint;
  QPushButton* FSave;
};

class TWindowReceiptOutput : public IReceiptOutput {
 public:
  bool ShowPreview(const std::string& Rtf) override {
    FWindow.LoadDocument(Rtf);
    // The call is modal: it returns true only when the print button closed the window.
    return FWindow.exec() == QDialog::Accepted;
  }
  void HidePreview() override {
    FWindow.Preview()->clear();
    FWindow.hide();
  }
  bool PrintDocument(const std::string& Rtf, const std::string& Printer, const std::string& Title,
                     std::string* Error) override {
    QTemporaryFile pdf(QDir::tempPath() + QStringLiteral("/mockreg-XXXXXX.pdf"));
    if (!pdf.open()) {
      if (Error) *Error = "the document could not be written";
      return false;
    }
    // The temporary file is opened only to reserve a unique name. It is closed so the PDF writer
    // can write to that path, and QTemporaryFile deletes it when pdf goes out of scope.
    pdf.close();
    {
      // The writer is scoped so the PDF is complete and closed before the file is handed to the
      // spooler.
      QPdfWriter writer(pdf.fileName());
      writer.setTitle(Q(Title));
      QTextDocument doc;
      FillDocument(Rtf, doc);
      doc.print(&writer);
    }
    return TCupsSpooler::PrintFile(Printer, pdf.fileName().toStdString(), Title, Error);
  }
  void ShowPrintFailure(const std::string& Text) override {
    QString text = Q(Text);
    // CRLF breaks are turned into plain newlines for the message box.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Печать"), text.replace("\r\n", "\n"), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
  }
  std::vector<std::string> Printers() override { return TCupsSpooler::Printers(); }
  int DefaultPrinterIndex() override {
    const std::string def = TCupsSpooler::DefaultPrinter();
    const std::vector<std::string> all = Printers();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == def) return static_cast<int>(i);
    // -1 means the default printer is not in the list, which leaves the combo box with no
    // selection unless a saved printer matches.
    return -1;
  }

 private:
  TPreviewWindow FWindow;
};

class TSettingsDialog : public QDialog {
 public:
  TSettingsDialog(const std::string& db_file, IReceiptOutput& output) : FDBFile(db_file) {
    setWindowTitle(QStringLiteral("SettingsForm"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Принтер для печати по умолчанию"), this));
    FPrinter = new QComboBox(this);
    layout->addWidget(FPrinter);
    auto* group = new QGroupBox(QStringLiteral("Способ печати"), this);
    auto* radios = new QVBoxLayout(group);
    FTypes = new QButtonGroup(this);
    const char* items[] = {"Показывать предпросмотр чека", "Печатать все чеки на указанный принтер", "Без печати чека"};
    for (int i = 0; i < 3; ++i) {
      auto* r = new QRadioButton(QString::fromUtf8(items[i]), group);
      radios->addWidget(r);
      // Button ids 0 to 2 are the values stored as print_type, in the order listed.
      FTypes->addButton(r, i);
    }
    layout->addWidget(group);
    FSimple = new QCheckBox(QStringLiteral("Использовать простой вид при печати сумм"), this);
    layout->addWidget(FSimple);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* save = new QPushButton(QStringLiteral("Сохранить"), this);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    resize(312, 228);
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    TSettingsFormData data;
    // The system default printer is the starting choice; LoadSettingsForm replaces it with the
    // saved printer when that name is listed.
    LoadSettingsForm(FDBFile, output.Printers(), output.DefaultPrinterIndex(), data);
    for (const auto& p : data.Printers) FPrinter->addItem(Q(p));
    FPrinter->setCurrentIndex(data.PrinterIndex);
    FTypes->button(data.PrintType)->setChecked(true);
    FSimple->setChecked(data.SimpleAmountStyle);
  }

 private:
  void Save() {
    const std::string error = SaveSettingsForm(FDBFile, FPrinter->currentText().toStdString(),
                                               std::max(FTypes->checkedId(), 0), FSimple->isChecked());
    if (!error.empty())
      QMessageBox::critical(this, QStringLiteral("Ошибка сохранения"),
                            QStringLiteral("Не удалось сохранить настройки\r\n") + Q(error));
    // The dialog is accepted even after a save error, so ShowSettingsDialog returns true in that
    // case as well.
    accept();
  }

  std::string FDBFile;
  QComboBox* FPrinter;
  QButtonGroup* FTypes;
  QCheckBox* FSimple;
};

}  // namespace

// True only when the running application object is a QApplication, which widgets need. It is false
// when there is no application object or when it is a plain core or GUI application.
bool HostHasWindows() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

std::unique_ptr<IReceiptOutput> MakeWindowReceiptOutput() { return std::make_unique<TWindowReceiptOutput>(); }

bool ShowSettingsDialog(const std::string& DBFile, IReceiptOutput& Output) {
  TSettingsDialog dialog(DBFile, Output);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace tp
