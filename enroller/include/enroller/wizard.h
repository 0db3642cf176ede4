#pragma once
// The enrolment wizard without its widgets: the pages and their steps, the
// enrolment requests to the server ("/reg/"), the key and certificate
// request, the certificate file and "Sender.ini", and the settings the
// settings dialog edits. A view (the Qt window, or the console of an
// unattended run) shows what it asks.
//
// The server: the settings dialog's host, at start "Sender.ini" [main]
// "DefaultHost1" (the workstation's built-in host) or the built-in default;
// a host may carry its own port, else [main] "GatePort" (10543). The
// server's certificate is checked against the network's authority, as the
// workstation's exchange reads it (ReadServerTrust).
#include <string>

#include <nlohmann/json.hpp>

#include "enroller/key_request.h"
#include "exchange/connect.h"

namespace tp {

enum class TWizardPage { pWelcome, pPointInfo, pWait, pFinish };
using TEnrolProxyType = TProxyType;

class IEnrolView {
 public:
  virtual ~IEnrolView() = default;
  // A modal box with the error icon.
  virtual void ShowError(const std::string& text, const std::string& caption) = 0;
  // The wizard moved to a page.
  virtual void PageChanged(TWizardPage page) = 0;
  // Handles pending window events between the steps of a run.
  virtual void ProcessMessages() {}
  // True once the operator cancelled: a run stops after its current step.
  virtual bool Cancelled() const { return false; }
};

// What the finish page shows.
struct TFinishInfo {
  std::string PointAddress, PointId, AgentName, PointName, AgentDoc;
  std::string Notice;    // the confirmation notice
  std::string Subtitle;  // the page's subtitle
  bool Failed = false;   // notice and subtitle in red
};

// The values of the settings dialog.
struct TEnrolSettings {
  std::string ServerHost, ConfigName;
  bool UseProxy = false;
  TEnrolProxyType ProxyKind = TEnrolProxyType::pHttp;  // the radio group
  std::string ProxyHost, ProxyPort, ProxyUser, ProxyPass;
};

class TEnrolWizard {
 public:
  explicit TEnrolWizard(IEnrolView* view);

  // The two fields of the point data page.
  std::string PointLogin, TempPassword;

  TWizardPage Page() const { return page_; }
  void Next();
  void Back();
  // The work of the wait page; the view runs it once the page shows.
  void RunEnrolment();
  bool EnrolResult() const { return enrol_result_; }
  const TFinishInfo& Finish() const { return finish_; }
  std::string Caption() const;

  // Settings dialog: what it shows, and its "Ок" (the proxy is written to
  // "Sender.ini" [proxy], the password enciphered; with the proxy box
  // checked the proxy is an HTTP proxy whatever the radio group shows).
  TEnrolSettings Settings() const;
  void ApplySettings(const TEnrolSettings& s);
  TEnrolProxyType ProxyType() const { return proxy_type_; }

  // The steps, one request each (also used by tests).
  bool RequestPointParams();
  bool GenerateKeyAndCsr();
  bool RegisterPoint();
  // Sends the request text kept in the window; true for HTTP 200 and an
  // "rc" of 0 or 1 (or none).
  bool PostRegRequest();

  int StatusCode() const { return status_code_; }
  const std::string& ReplyText() const { return reply_text_; }
  const std::string& RequestText() const { return request_text_; }
  const TCertSubject& Subject() const { return subject_; }
  const std::string& CertSerial() const { return cert_serial_; }
  const std::string& PeriodBegin() const { return period_begin_; }
  const std::string& PeriodEnd() const { return period_end_; }
  std::string ServerUrl() const;
  // The certificate file this run writes.
  std::string CertFile() const;

 private:
  std::string RequestJson(const std::string& type, const std::string& csr) const;
  void SetPage(TWizardPage page);
  bool WriteCertificateAndLogin(const std::string& cert_text);

  IEnrolView* view_;
  TWizardPage page_ = TWizardPage::pWelcome;
  bool enrol_result_ = true;
  TFinishInfo finish_;
  std::string request_text_, reply_text_;
  int status_code_ = -1;
  TCertSubject subject_;
  std::string csr_pem_, key_pem_;  // the key is encrypted; kept in memory only
  std::string certificate_, cert_serial_, period_begin_, period_end_;
  bool wrote_certificate_ = false;
  std::string server_host_, config_name_ = "ru";
  TEnrolProxyType proxy_type_ = TEnrolProxyType::pNone;
  std::string proxy_host_, proxy_port_, proxy_user_, proxy_pass_;
  int gate_port_ = 10543;
  TServerTrust trust_;
};

// The texts shown with an "rc" other than 0 and 1.
std::string RegErrorText(int rc);

}  // namespace tp
