// The favourites' tab beside the services tree on the payments page.
#include <QSplitter>
#include <QTabWidget>

#include "ui_qt/express_services_view.h"
#include "ui_qt/main_form.h"

namespace tp {

QTabWidget* TMainForm::CreateServicesTabs() {
  services_tabs_ = new QTabWidget(payments_splitter_);
  services_tabs_->setObjectName("pcServices");
  services_tabs_->setTabPosition(QTabWidget::South);
  services_tabs_->setDocumentMode(true);
  payments_splitter_->insertWidget(0, services_tabs_);
  express_view_ = new TExpressServicesView(this, services_tabs_);
  services_tabs_->addTab(express_view_, QString::fromUtf8("Избранное"));
  express_view_->OpenPaymentPage = [this](std::int64_t id) { OpenPaymentPage(id, std::string()); };
  // The buttons and their shortcuts follow the catalogue from the login on.
  connect(this, &TMainForm::ServicesUpdated, express_view_, &TExpressServicesView::LoadExpressServices);
  return services_tabs_;
}

}  // namespace tp
