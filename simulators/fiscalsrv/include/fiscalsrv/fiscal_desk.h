#pragma once
// The fiscal server's work behind the stand-in: it accepts receipt
// documents ("print_receipt", "print_receipts_packet"), gives each a work
// number, announces the processed ones on the notification connection
// ("processed_receipts") and renders them on request ("get_receipts") as
// ESC/POS bytes (CP866 text, large lines for bold) or as rich text.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fiscalsrv/fiscal_server.h"

namespace tp::sim {

class FiscalDesk {
 public:
  // Installs itself as the server's handler. Processed receipts are
  // announced `announce_after` after they were accepted; a negative delay
  // announces nothing until Announce() is called.
  // A receipt delivered again within `resend_window` of its last delivery
  // is a violation (the client sent it while an answer could still come);
  // later, it is the client's repeat of a send that got no answer: answered
  // as the first time, fiscalised once, and listed in Resends(). A repeat
  // the server refuses (SetRefusal) counts the same. "get_receipts" finds
  // a receipt by its point_work_id; its "work_id" is 0 when the client has
  // none yet, else the receipt's own.
  explicit FiscalDesk(FiscalServer& server,
                      std::chrono::milliseconds announce_after = std::chrono::milliseconds(100),
                      std::chrono::milliseconds resend_window = std::chrono::milliseconds(180000));
  ~FiscalDesk();
  FiscalDesk(const FiscalDesk&) = delete;
  FiscalDesk& operator=(const FiscalDesk&) = delete;

  nlohmann::json Handle(const nlohmann::json& request);
  // Announces every accepted receipt not yet announced.
  void Announce();
  // While a reason is set, every request is refused with it ("rc" 0 and
  // "msg"): nothing is fiscalised, rendered or listed, as a server under
  // maintenance answers.
  void SetRefusal(std::optional<std::string> msg);
  // The same for receipt documents alone ("print_receipt" and
  // "print_receipts_packet"); every other request is answered, as a server
  // that takes no receipts (no shift open) still answers "get_receipts".
  void SetReceiptRefusal(std::optional<std::string> msg);
  // Receipt documents refused so far (each delivery counted).
  std::size_t RefusedDeliveries() const;
  // Strict mode, as a server that holds to the protocol's positive work ids:
  // a "get_receipts" naming a work id of 0 or less is refused as a whole,
  // and only receipts already announced processed are rendered.
  void SetStrict(bool strict);
  // The window of the repeat check above, from now on.
  void SetResendWindow(std::chrono::milliseconds window);
  // Requests refused for a work id of 0 or less (strict mode).
  std::size_t RefusedQuestions() const;

  // point_work_id of every repeat after the window, in order.
  std::vector<std::string> Resends() const;
  // Accepted receipt documents, in order.
  std::vector<nlohmann::json> Receipts() const;
  bool WaitReceipts(std::size_t count, std::chrono::milliseconds timeout) const;
  // Sum of the closed sale receipts (type 1) less returns (type 3), and each apart.
  double Sales() const;
  double Returns() const;
  // The receipt as the fiscal server renders it: its lines (UTF-8), a bold flag each.
  static std::vector<std::pair<std::string, bool>> RenderLines(const nlohmann::json& receipt, int fd);

 private:
  void AnnounceLoop();

  FiscalServer& server_;
  std::chrono::milliseconds announce_after_;
  std::chrono::milliseconds resend_window_;
  std::map<std::string, std::chrono::steady_clock::time_point> delivered_;  // last delivery
  std::vector<std::string> resends_;
  std::optional<std::string> refusal_;
  bool receipts_only_ = false;  // refusal_ is of receipt documents alone
  std::size_t refused_ = 0;
  bool strict_ = false;
  std::size_t refused_questions_ = 0;
  std::set<std::string> processed_;  // announced processed
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int next_work_ = 1000;
  std::map<std::string, int> works_;  // point_work_id -> work id
  std::map<std::string, nlohmann::json> documents_;
  std::vector<nlohmann::json> receipts_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pending_;
  bool stopping_ = false;
  std::thread announcer_;
};

}  // namespace tp::sim
