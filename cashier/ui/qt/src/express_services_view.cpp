/*
 * A tab of quick-access service buttons: each list row is drawn as a button with an optional logo
 * and a wrapped caption, and it is paired with a QAction at the same position that carries the
 * service id, its enable flag and its keyboard shortcut. LoadExpressServices rebuilds rows and
 * actions together from services.db in the database folder. Clicks, shortcuts and the context menu
 * all act through those actions, and dragging a row reorders the actions and stores the new order.
 * An editor dialog changes a button's caption and shortcut through its controller, and a
 * successful edit reloads the tab. Logos are read as PNG, scaled to 40 by 40 and kept without
 * alpha.
 */
#include "ui_qt/express_services_view.h"

#include <cstring>
#include <filesystem>

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/global_vars.h"
#include "foundation/log.h"
#include "foundation/str_utils.h"
#include "operations/ui_services.h"

namespace tp {

namespace {

// Side of a logo in pixels, used both when scaling the image and when drawing and sizing icons.
constexpr int kLogoSide = 40;
// The service id stored on each row; StoreOrder matches rows to actions by it.
constexpr int kIdRole = Qt::UserRole;
// Marks rows that received a logo, so the delegate knows to draw it and shift the caption right.
constexpr int kHasImageRole = Qt::UserRole + 1;

QString ServicesQ(const std::string& s) { return QString::fromStdString(s); }
// Turns CRLF line ends into LF, so a caption or hint breaks once per line in Qt.
QString Lines(const std::string& s) { return ServicesQ(s).replace("\r\n", "\n"); }

// Plain concatenation, so DatabasePath has to end with a separator for the file name to land
// inside that folder.
std::string ServicesDB() { return GlobalVars().DatabasePath + "services.db"; }

// The image's pixels packed row by row: RGB stays RGB, every other kind
// becomes RGBA.
TPngImage ToPng(const QImage& source) {
  // The three formats without alpha are packed as RGB888; any other format, including indexed and
  // alpha formats, becomes RGBA8888.
  TPngImage png;
  QImage img;
  switch (source.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_RGB888:
    case QImage::Format_RGBX8888:
      img = source.convertToFormat(QImage::Format_RGB888);
      png.ColorType = TPngColorType::RGB;
      break;
    default:
      img = source.convertToFormat(QImage::Format_RGBA8888);
      png.ColorType = TPngColorType::RGBA;
      break;
  }
  const int channels = png.ColorType == TPngColorType::RGB ? 3 : 4;
  png.Width = img.width();
  png.Height = img.height();
  // Each row copies exactly width × channels bytes and skips the padding Qt adds at line ends. For
  // example, a 10-pixel RGB image copies 30 bytes per row from a 32-byte scanline.
  const size_t row = static_cast<size_t>(png.Width) * static_cast<size_t>(channels);
  png.Pixels.resize(row * static_cast<size_t>(png.Height));
  for (int y = 0; y < png.Height; ++y) std::memcpy(&png.Pixels[row * static_cast<size_t>(y)], img.constScanLine(y), row);
  return png;
}

// Draws the group's button, then the caption beside the logo: word wrap,
// an ellipsis when it does not fit.
class TExpressButtonDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Every row is 50 pixels high and as wide as the view offers.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), 50};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionButton button;
    // The 1-pixel inset keeps the bevels of neighbouring buttons from touching.
    button.rect = option.rect.adjusted(1, 1, -1, -1);
    button.state = QStyle::State_Enabled | QStyle::State_Raised;
    // Hover is only reported because the view turns on mouse tracking.
    if (option.state & QStyle::State_MouseOver) button.state |= QStyle::State_MouseOver;
    if (option.state & QStyle::State_HasFocus) button.state |= QStyle::State_HasFocus;
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : nullptr;
    // Without a widget there is no style, so only the selection tint and the caption get drawn.
    if (style) style->drawControl(QStyle::CE_PushButtonBevel, &button, p, w);
    if (option.state & QStyle::State_Selected) {
      p->save();
      QColor c = option.palette.highlight().color();
      // Selection shows as a translucent highlight over the bevel rather than as a pressed button.
      c.setAlpha(60);
      p->fillRect(button.rect, c);
      p->restore();
    }

    QRect text = option.rect.adjusted(4, 4, -4, -4);
    if (index.data(kHasImageRole).toBool()) {
      const QPixmap logo = index.data(Qt::DecorationRole).value<QIcon>().pixmap(kLogoSide, kLogoSide);
      // The logo is centred vertically in the full row. The caption then starts 50 pixels further
      // right: 40 for the logo plus a gap.
      p->drawPixmap(text.left(), option.rect.top() + (option.rect.height() - kLogoSide) / 2, logo);
      text.setLeft(text.left() + 50);
    }
    DrawCaption(p, text, index.data(Qt::DisplayRole).toString(), option);
  }

 private:
  static void DrawCaption(QPainter* p, const QRect& r, const QString& caption, const QStyleOptionViewItem& option) {
    const QFontMetrics fm(option.font);
    QTextLayout layout(caption, option.font);
    QTextOption to;
    to.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(to);
    std::vector<std::pair<int, int>> lines;  // start, length
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(r.width());
      lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // Integer division: with a 42-pixel area and 16-pixel spacing, fit is 2.
    const int fit = std::max(1, r.height() / fm.lineSpacing());
    QStringList shown;
    for (size_t i = 0; i < lines.size() && static_cast<int>(i) < fit; ++i) {
      // This line counts as the last one only when lines beyond fit exist; otherwise every line
      // shows as laid out.
      const bool last = static_cast<int>(i) == fit - 1 && lines.size() > static_cast<size_t>(fit);
      QString t = caption.mid(lines[i].first, last ? -1 : lines[i].second).trimmed();
      // A kept line can still be wider than the rect when a single word did not wrap, so it is
      // elided as well.
      if (last || fm.horizontalAdvance(t) > r.width()) t = fm.elidedText(t, Qt::ElideRight, r.width());
      shown << t;
    }
    p->save();
    p->setFont(option.font);
    p->setPen(option.palette.color(QPalette::ButtonText));
    // The kept lines are joined by newlines and drawn as one block, vertically centred beside the
    // logo.
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, shown.join('\n'));
    p->restore();
  }
};

}  // namespace

// Any failure, whether an unreadable file or an exception from conversion or resizing, is logged
// as two warnings and yields a null image, which callers test with isNull.
QImage LoadExpressLogo(const std::string& path) {
  TLog& log = TLog::GetInstance();
  try {
    QImage source;
    if (!source.load(ServicesQ(path), "PNG") || source.isNull()) throw std::runtime_error("Не удалось прочитать PNG");
    TPngImage png = ToPng(source);
    // The copy below indexes the buffer as kLogoSide rows of kLogoSide pixels, so it relies on the
    // resize leaving exactly that size.
    ResizePngImage(png, kLogoSide, kLogoSide);
    // The picture without its alpha channel.
    QImage out(kLogoSide, kLogoSide, QImage::Format_RGB888);
    const int channels = png.ColorType == TPngColorType::RGB ? 3 : 4;
    for (int y = 0; y < kLogoSide; ++y) {
      uchar* line = out.scanLine(y);
      for (int x = 0; x < kLogoSide; ++x) {
        const size_t i = (static_cast<size_t>(y) * kLogoSide + static_cast<size_t>(x)) * static_cast<size_t>(channels);
        // Only the first three bytes of each pixel are copied while the index steps by channels,
        // so an RGBA pixel loses its alpha byte.
        std::memcpy(line + x * 3, &png.Pixels[i], 3);
      }
    }
    return out;
  } catch (const std::exception& e) {
    log.Add("[TMainForm.LoadExpressServices LoadImage] [" + std::string(e.what()) + "]", lmWarning);
    log.Add("Не удалось загрузить логотип [" + path + "]", lmWarning);
    return QImage();
  }
}

// ---- Editor

TExpressServiceEditorForm::TExpressServiceEditorForm(QWidget* parent)
    : QDialog(parent), ctl_(ServicesDB()) {
  setWindowTitle(QString::fromUtf8("Редактор быстрого доступа"));
  setObjectName("ExpressServiceEditorForm");
  auto* column = new QVBoxLayout(this);
  column->addWidget(new QLabel(QString::fromUtf8("Редактирование кнопки быстрого доступа для сервиса:"), this));
  lb_service_name_ = new QLabel(this);
  lb_service_name_->setObjectName("lbServiceName");
  lb_service_name_->setWordWrap(true);
  QFont bold = lb_service_name_->font();
  bold.setBold(true);
  lb_service_name_->setFont(bold);
  column->addWidget(lb_service_name_);

  auto* alt_label = new QLabel(QString::fromUtf8("Наименование кнопки"), this);
  column->addWidget(alt_label);
  ed_alt_name_ = new QLineEdit(this);
  ed_alt_name_->setObjectName("edAltName");
  // The alternative name is capped at 100 characters in the field itself.
  ed_alt_name_->setMaxLength(100);
  alt_label->setBuddy(ed_alt_name_);
  column->addWidget(ed_alt_name_);
  column->addWidget(new QLabel(
      QString::fromUtf8("(Если данное поле не заполнено, \r\nто кнопка будет названа по имени сервиса)").replace("\r\n", "\n"),
      this));

  auto* key_label = new QLabel(QString::fromUtf8("Горячая клавиша"), this);
  column->addWidget(key_label);
  cb_short_cut_ = new QComboBox(this);
  cb_short_cut_->setObjectName("cbShortCut");
  // The combo's row index is what the controller receives and returns as the shortcut choice, so
  // the rows follow the order of ExpressShortCuts.
  for (const std::string& s : ExpressShortCuts()) cb_short_cut_->addItem(ServicesQ(s));
  cb_short_cut_->setMaxVisibleItems(20);
  key_label->setBuddy(cb_short_cut_);
  column->addWidget(cb_short_cut_);

  auto* buttons = new QDialogButtonBox(this);
  bt_ok_ = buttons->addButton(QString::fromUtf8("Ок"), QDialogButtonBox::AcceptRole);
  bt_ok_->setObjectName("btOk");
  bt_ok_->setDefault(true);
  QPushButton* cancel = buttons->addButton(QString::fromUtf8("Отмена"), QDialogButtonBox::RejectRole);
  cancel->setObjectName("btCancel");
  column->addWidget(buttons);
  setTabOrder(ed_alt_name_, cb_short_cut_);
  setTabOrder(cb_short_cut_, bt_ok_);
  setTabOrder(bt_ok_, cancel);

  // When loading fails, this fires reject 100 ms after Execute starts it, so the dialog closes by
  // itself instead of staying open empty.
  tmr_error_close_ = new QTimer(this);
  tmr_error_close_->setObjectName("tmrErrorClose");
  tmr_error_close_->setSingleShot(true);
  tmr_error_close_->setInterval(100);
  connect(tmr_error_close_, &QTimer::timeout, this, &QDialog::reject);
  connect(cb_short_cut_, &QComboBox::currentIndexChanged, this, &TExpressServiceEditorForm::ShortCutChanged);
  connect(bt_ok_, &QPushButton::clicked, this, &TExpressServiceEditorForm::OkClicked);
  // Cancel lets the controller drop its edits before the dialog is rejected.
  connect(cancel, &QPushButton::clicked, this, [this] {
    ctl_.Cancel();
    reject();
  });
  setMinimumWidth(420);
}

// Sets the service id on the controller, lets FormShow load that service, then fills the shortcut
// index, alternative name and service label from the controller. The result is the controller's
// FUpdateSuccess, not exec()'s return value.
bool TExpressServiceEditorForm::Execute(std::int64_t ServiceID) {
  ctl_.FServiceID = ServiceID;
  const bool loaded = ctl_.FormShow();
  {
    // Blocked so the loaded index is not sent to ShortCutChange as if the user had picked it.
    const QSignalBlocker block(cb_short_cut_);
    cb_short_cut_->setCurrentIndex(ctl_.FcbItemIndex);
  }
  ed_alt_name_->setText(ServicesQ(ctl_.AltName));
  lb_service_name_->setText(ServicesQ(ctl_.ServiceLabel));
  ed_alt_name_->setFocus();
  // The single-shot timer is started before exec and fires inside exec's event loop.
  if (!loaded) tmr_error_close_->start();
  exec();
  // Stopped in case the dialog closed before the timer fired, so it cannot reject the next
  // showing.
  tmr_error_close_->stop();
  ctl_.FormHide();
  return ctl_.FUpdateSuccess;
}

// The controller answers with the index that should be shown. When that differs from the pick, the
// combo is set back with signals blocked, so the correction does not re-enter this handler.
void TExpressServiceEditorForm::ShortCutChanged(int index) {
  const int shown = ctl_.ShortCutChange(index);
  if (shown != index) {
    const QSignalBlocker block(cb_short_cut_);
    cb_short_cut_->setCurrentIndex(shown);
  }
}

void TExpressServiceEditorForm::OkClicked() {
  // The dialog closes only when the controller's Ok takes the name and shortcut index; otherwise
  // it stays open for another try.
  if (ctl_.Ok(ed_alt_name_->text().toStdString(), cb_short_cut_->currentIndex())) accept();
}

// ---- The tab

TExpressServicesView::TExpressServicesView(QWidget* shortcut_host, QWidget* parent)
    : QWidget(parent), shortcut_host_(shortcut_host) {
  setObjectName("tabExpressServices");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  buttons_ = new QListWidget(this);
  buttons_->setObjectName("bgExpressServices");
  buttons_->setItemDelegate(new TExpressButtonDelegate(buttons_));
  // InternalMove lets rows be dragged to new positions; the model's rowsMoved then triggers
  // StoreOrder.
  buttons_->setDragDropMode(QAbstractItemView::InternalMove);
  buttons_->setDefaultDropAction(Qt::MoveAction);
  buttons_->setSelectionMode(QAbstractItemView::SingleSelection);
  buttons_->setIconSize(QSize(kLogoSide, kLogoSide));
  buttons_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Mouse tracking gives the delegate hover state for the button bevel.
  buttons_->setMouseTracking(true);
  buttons_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(buttons_);

  // Rows and actions_ share positions, so the clicked row's action is triggered. The range check
  // covers a row that has no action.
  connect(buttons_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const int row = buttons_->row(item);
    if (row >= 0 && row < static_cast<int>(actions_.size())) actions_[static_cast<size_t>(row)]->trigger();
  });
  connect(buttons_->model(), &QAbstractItemModel::rowsMoved, this, [this] { StoreOrder(); });
  connect(buttons_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // The menu opens only over a row. Its row number, taken before the menu runs, is checked again
    // by EditAt and DeleteAt.
    const QModelIndex at = buttons_->indexAt(pos);
    if (!at.isValid()) return;
    QMenu menu(this);
    QAction* edit = menu.addAction(QString::fromUtf8("Изменить"));
    QAction* del = menu.addAction(QString::fromUtf8("Удалить"));
    QAction* chosen = menu.exec(buttons_->viewport()->mapToGlobal(pos));
    if (chosen == edit) EditAt(at.row());
    if (chosen == del) DeleteAt(at.row());
  });
}

// Created on first use and kept for later edits. It is parented to the shortcut host when one is
// given, otherwise to this tab's top window.
TExpressServiceEditorForm* TExpressServicesView::Editor() {
  if (!editor_) editor_ = new TExpressServiceEditorForm(shortcut_host_ ? shortcut_host_ : window());
  return editor_;
}

// The buttons are reloaded each time the tab is shown, so edits made elsewhere appear.
void TExpressServicesView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  LoadExpressServices();
}

// Rows are cleared and old actions deleted first, after removing them from the shortcut host so
// their shortcuts stop working. If loading fails, the tab stays empty. Each service then gets a
// row and an action in the same order, which keeps row i paired with actions_[i].
void TExpressServicesView::LoadExpressServices() {
  buttons_->clear();
  for (QAction* a : actions_) {
    if (shortcut_host_) shortcut_host_->removeAction(a);
    delete a;
  }
  actions_.clear();
  std::vector<TExpressService> list;
  if (!tp::LoadExpressServices(ServicesDB(), &list)) return;
  const std::string site = GlobalVars().SitePath;
  for (const TExpressService& s : list) {
    auto* item = new QListWidgetItem(buttons_);
    // The action lives on the shortcut host when there is one, so its shortcut belongs to the
    // host's window.
    auto* action = new QAction(Lines(s.Caption()), shortcut_host_ ? static_cast<QObject*>(shortcut_host_) : this);
    action->setData(static_cast<qlonglong>(s.Id));
    action->setProperty("enable", s.Enable);
    const std::string logo = s.LogoPath(site);
    std::error_code ec;
    // The error_code overload makes an unreadable path count as missing instead of throwing.
    if (!logo.empty() && std::filesystem::exists(logo, ec)) {
      const QImage img = LoadExpressLogo(logo);
      if (!img.isNull()) {
        const QIcon icon(QPixmap::fromImage(img));
        action->setIcon(icon);
        item->setIcon(icon);
        item->setData(kHasImageRole, true);
      }
    }
    item->setText(Lines(s.Caption()));
    item->setToolTip(Lines(s.Hint()));
    item->setData(kIdRole, static_cast<qlonglong>(s.Id));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    const std::string key = TrimText(s.ShortCut);
    // The trimmed text is parsed in portable form; an empty text leaves the action without a
    // shortcut.
    if (!key.empty()) action->setShortcut(QKeySequence::fromString(ServicesQ(key), QKeySequence::PortableText));
    action->setShortcutContext(Qt::WindowShortcut);
    action->setToolTip(Lines(s.Hint()));
    // The slot receives the action itself, and Execute reads the id and enable flag stored on it.
    connect(action, &QAction::triggered, this, [this, action] { Execute(action); });
    if (shortcut_host_) shortcut_host_->addAction(action);
    actions_.push_back(action);
  }
}

// ExpressServiceExecute decides from the enable flag and the id. OpenPayment goes through the
// OpenPaymentPage callback when one is set, NotAvailable shows an error only when a UI service
// exists, and Nothing does nothing.
void TExpressServicesView::Execute(QAction* action) {
  const std::int64_t id = action->data().toLongLong();
  switch (ExpressServiceExecute(action->property("enable").toBool(), id)) {
    case TExpressExecute::OpenPayment:
      if (OpenPaymentPage) OpenPaymentPage(id);
      break;
    case TExpressExecute::NotAvailable:
      if (IUIServices* ui = UIServices()) ui->Notify(kExpressNotAvailable, kExpressNotAvailableCaption, kMbOk | kMbIconError);
      break;
    case TExpressExecute::Nothing:
      break;
  }
}

// For each row, the first action with the row's id is taken, so actions_ and the id list passed to
// ReorderExpressServices follow the rows' new order. The search costs rows × actions comparisons.
void TExpressServicesView::StoreOrder() {
  // The actions follow the buttons' new order.
  std::vector<QAction*> ordered;
  std::vector<std::int64_t> ids;
  for (int row = 0; row < buttons_->count(); ++row) {
    const std::int64_t id = buttons_->item(row)->data(kIdRole).toLongLong();
    for (QAction* a : actions_)
      if (a->data().toLongLong() == id) {
        ordered.push_back(a);
        ids.push_back(id);
        break;
      }
  }
  actions_ = ordered;
  ReorderExpressServices(ids);
}

void TExpressServicesView::EditService(std::int64_t ServiceID) {
  // The list is reloaded only when the editor reports a successful update.
  if (Editor()->Execute(ServiceID)) LoadExpressServices();
}

void TExpressServicesView::EditAt(int row) {
  if (row < 0 || row >= static_cast<int>(actions_.size())) return;
  EditService(actions_[static_cast<size_t>(row)]->data().toLongLong());
}

void TExpressServicesView::DeleteAt(int row) {
  if (row < 0 || row >= static_cast<int>(actions_.size())) return;
  const std::int64_t id = actions_[static_cast<size_t>(row)]->data().toLongLong();
  // The row's caption is read here to name the button in the confirmation question.
  const std::string caption = buttons_->item(row)->text().toStdString();
  IUIServices* ui = UIServices();
  // Deletion requires both a UI service and a Yes answer; without UIServices nothing is deleted.
  if (!ui || ui->Notify(ExpressDeleteQuestion(caption), kExpressDeleteCaption, kMbYesNo | kMbIconQuestion) != kIdYes)
    return;
  DeleteExpressService(id);
  LoadExpressServices();
}

}  // namespace tp
