#pragma once
// The local receipt queue "Printgate.db": stores receipt documents, sends
// them to the fiscal server, follows its pushes, fetches the rendered
// receipts and prints them on the configured printer. A thread with a 50 ms loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "printgate/abstract_printer.h"
#include "printgate/receipt_db.h"
#include "printgate/receipt_status.h"

namespace tp {
class TLog;
}

namespace tp::printgate {

class TTCPClient;
class TNamedEvent;

inline constexpr const char* kReceiptsTableSQL =
    "CREATE TABLE [receipts] (\r\n [id] VARCHAR(36) NOT NULL, \r\n [commands] TEXT NOT NULL, \r\n "
    "[status] INT NOT NULL, \r\n [result] TEXT, \r\n [raw_receipt] BLOB, \r\n [raw_length] INT NOT NULL DEFAULT 0, "
    "\r\n [raw_type] VARCHAR(10), \r\n [server_work_id] INT NOT NULL DEFAULT 0, \r\n [date_insert] TIMESTAMP NOT "
    "NULL DEFAULT current_timestamp, \r\n [date_result] TIMESTAMP, \r\n [date_print] TIMESTAMP, \r\n [print_count] "
    "INT NOT NULL DEFAULT 0, \r\n [close_receipt_result] TEXT, \r\nCONSTRAINT [] PRIMARY KEY ([id]));\r\n\r\n";

// Numbers of the stored receipts: one row per receipt, numbers never reused.
inline constexpr const char* kDocCounterTableSQL =
    "CREATE TABLE [doc_counter] ([doc_number] INTEGER PRIMARY KEY AUTOINCREMENT, [id] VARCHAR(36) NOT NULL, "
    "[amount] REAL NOT NULL DEFAULT 0, [operation] INT NOT NULL DEFAULT 0, "
    "[date_insert] TIMESTAMP NOT NULL DEFAULT current_timestamp)";

// How often the server refused each receipt, its last reason, whether the
// cashier was told of the refusal, and whether a send of it went out
// without an answer (the server may have it: a refusal is then no proof).
inline constexpr const char* kRefusalsTableSQL =
    "CREATE TABLE [refusals] ([id] VARCHAR(36) NOT NULL PRIMARY KEY, [count] INT NOT NULL DEFAULT 0, "
    "[msg] TEXT, [reported] INT NOT NULL DEFAULT 0, [unanswered] INT NOT NULL DEFAULT 0)";
// [unanswered] of a held receipt the cashier sent: an earlier send of it
// may have reached the server, so the server is asked for it first; once
// the server answers without it, it is a receipt like any other (0). A send
// without an answer marks 1, which stays until the receipt is delivered.
inline constexpr int kAskFirst = 2;

// Refused this often (once at least on its own), a receipt is told to the cashier.
inline constexpr int kRefusalsTold = 2;
// Refused (or held without an answer for the whole wait) this often while
// the server answers otherwise, the question about a receipt sent without
// an answer is given up and the receipt goes again.
inline constexpr int kAskTries = 2;
// The longest wait between two sends of a refused receipt.
inline constexpr std::chrono::minutes kMaxRetryInterval{10};

// The last numbered receipt.
struct TLastDoc {
  std::int64_t Number = 0;
  double Amount = 0;
  int Operation = 0;
  // False when the document under that number is no fiscal receipt: it was
  // found invalid or the server refused it.
  bool Receipt = true;
};

// A receipt the server refused that is still to be sent, or a given-up one.
struct TRefusal {
  std::string Id;
  std::int64_t Number = 0;
  double Amount = 0;
  std::string Msg;
  std::string Date;  // stored, local time "dd.mm.yyyy hh:mm" (held receipts)
};

// The cashier's answer for a held receipt.
enum class THeldAnswer {
  Send,    // its payment was not taken again: it goes to the server now
  NotSent  // its payment was taken again on another receipt or removed
};
enum class TSettled {
  Settled,
  NotHeld,  // no longer held (settled meanwhile, or never held): nothing changed
  Failed    // not written: nothing changed
};

// How the server has answered a receipt so far.
enum class TAnswer {
  None,      // not yet: not sent, under way, taken and not rendered yet, or refused with its packet only
  Rendered,  // fiscalised and rendered
  Refused    // refused on its own (the cashier is told of it); it goes again later
};

// Receipts the server has not taken yet (new, held, or sent without an
// answer), and the reason of the latest refusal among them; apart, the
// receipts an earlier form of the queue gave up, which are not sent.
struct TUnsent {
  std::int64_t Count = 0;
  std::string LastRefusal;
  std::vector<TRefusal> GivenUp;
};

class TReceiptProcessor {
 public:
  using ms = std::chrono::milliseconds;

  // Opens "Printgate.db" in the database folder (created when missing; a
  // damaged file is set aside first), checks the table, hooks the client's
  // pushes and starts the thread. Raises std::runtime_error
  // "Не удалось инициализировать таблицы" when the table cannot be had.
  // printer_sleep, when given, replaces the printers' fixed waits.
  TReceiptProcessor(TTCPClient* client, TBytePortFactory port_factory,
                    TAbstractPrinter::TSleep printer_sleep = nullptr);
  // Terminates and waits for the thread, disconnects the printer.
  ~TReceiptProcessor();
  TReceiptProcessor(const TReceiptProcessor&) = delete;
  TReceiptProcessor& operator=(const TReceiptProcessor&) = delete;

  void Terminate();
  void WaitFor();

  // Stores, numbers and sends one receipt; false when it was not stored or
  // not answered.
  bool AddNewReceipt(nlohmann::json receipt);
  bool AddNewReceiptsPocket(nlohmann::json& packet);
  // Stores and numbers one receipt durably, held for its packet or in
  // flight; its id, nothing when it could not be stored. One stored in
  // flight is the caller's to send with SendStored: no other send takes it
  // before that send has ended.
  std::optional<std::string> StoreReceipt(const nlohmann::json& receipt, TReceiptStatus status);
  // Sends a receipt stored in flight; true when the server accepted it.
  bool SendStored(const std::string& id, nlohmann::json receipt);
  // The packet's held receipts, as they are now, go to the send pass.
  bool ReleaseHeld(const std::vector<std::pair<std::string, nlohmann::json>>& receipts);
  // The last numbered receipt; nothing when the queue cannot be read.
  std::optional<TLastDoc> LastDoc();
  // Refused receipts still to be sent that nobody was told of yet, until
  // each is marked told.
  std::vector<TRefusal> PendingRefusals();
  // Receipts an earlier form of the queue gave up (held, never sent) that
  // nobody was told of yet, until each is marked told.
  std::vector<TRefusal> PendingGivenUp();
  bool RefusalTold(const std::string& id);
  // Every held receipt, by number, for the cashier to settle; nothing when
  // the queue cannot be read.
  std::optional<std::vector<TRefusal>> HeldReceipts();
  // Settles one held receipt by the cashier's answer, in one transaction;
  // a row no longer held is left as it is.
  TSettled SettleHeld(const std::string& id, THeldAnswer answer);
  // Nothing when the queue cannot be read.
  std::optional<TUnsent> Unsent();
  // The server's answer to each of these receipts so far; nothing when the
  // queue cannot be read. The event "PrintgateReceiveReceipt" is set each
  // time an answer of the server is stored.
  std::optional<std::map<std::string, TAnswer>> Answers(const std::vector<std::string>& ids);
  // How long a send without an answer counts as under way, from the end of
  // that send: 180 s, or the environment's TILLPOST_PRINTGATE_RESEND_AFTER_MS
  // (tests). Before it goes again the server is asked whether it has it
  // (kAskTries failed questions at most).
  std::chrono::milliseconds ResendAfter() const { return FResendAfter; }
  // The wait before the next send of a receipt refused `refusals` times in
  // a row: none after its first refusal (it may have been another receipt's
  // in its packet), then the resend time-out, doubled with each further
  // refusal up to eight times the time-out, never beyond kMaxRetryInterval
  // and never below the time-out itself. Once the server takes a receipt,
  // every refused one waits at most the time-out from its last refusal.
  std::chrono::milliseconds RetryInterval(std::int64_t refusals) const;
  bool PrintNonFiscal(const nlohmann::json& document);

  bool Connect();
  bool Disconnect();
  bool Reload();
  bool IsReady();

  // Pushed messages of the fiscal server (the client's thread).
  void OnServerRequest(const nlohmann::json& message);

  int PendingFetches() const { return FGetReceipts; }
  // Receipts the queue keeps in memory: sends without an answer, waits of
  // refused ones, failed questions (tests).
  std::size_t Tracked();
  // Runs the settings pass's damage check now (tests).
  void CheckDamage();
  // Send and print passes ended since the start (tests wait for them).
  std::uint64_t SendPasses() const { return FSendPasses; }
  std::uint64_t PrintPasses() const { return FPrintPasses; }

 private:
  void Execute();
  bool CheckDB();
  void ClearDB();
  bool RecreateDB();
  bool OpenDatabases();
  void LoadPrinterSettings();
  void CheckForPrinting();
  bool PrintReceipt(const std::string& bytes);
  // How a send or a question to the server ended.
  enum class TSent { Answered, Refused, Silent };
  void SendNewReceipts();
  TSent SendPacket(const std::vector<const TRow*>& rows);
  // Asks the server for receipts it may have from a send without an answer;
  // stores what it has, leaves in `rows` what it has not.
  TSent AskSentBefore(std::vector<const TRow*>& rows);
  // A question about these receipts was refused or had no answer.
  void AskFailed(const std::vector<std::string>& ids);
  // Whether the server answers a question in the protocol's own form.
  bool ServerAnswers();
  nlohmann::json ReceiptsRequest();
  void Refused(const std::vector<std::string>& ids, const std::string& msg);
  void Unanswered(const std::vector<std::string>& ids);
  void Delivered();
  // An answer of the server is stored: the packet's close looks again.
  void AnswerStored();
  void RequestRenderedReceipts();
  bool ReceiveReceipt(const nlohmann::json& receipt, bool fetched);
  void MarkProcessedReceipts(const nlohmann::json& message);
  std::string NewReceiptId();
  void SentNow(const std::string& id);
  void Answered(const std::string& id);
  // Under FInFlightLock.
  bool SendDue(const std::string& id);
  bool RetryDue(const std::string& id);
  void Release(const std::vector<std::string>& ids);
  void BackToNew(const std::vector<std::string>& ids);

  mutable std::shared_mutex FLock;  // shared for use, exclusive for re-creation
  TTCPClient* FTCPClient;
  std::string FFile;
  std::unique_ptr<TReceiptDB> FDB;
  std::unique_ptr<TReceiptDB> FDBPrint;
  TLog* FLog;
  std::atomic<int> FGetReceipts{0};
  std::recursive_mutex FPrinterLock;
  std::unique_ptr<TAbstractPrinter> FPrinter;
  TBytePortFactory FPortFactory;
  TAbstractPrinter::TSleep FPrinterSleep;
  std::atomic<int> FMaxPrintCount{1};
  TPrinterSettings FSettings;
  std::atomic<int> FPrinterType{0};
  std::chrono::system_clock::time_point FSettingsLoadTime{};
  std::shared_ptr<TNamedEvent> FReceiveReceiptEvent;
  std::atomic<bool> FNewReceipt{false};
  std::atomic<bool> FNewReceiptsToSend{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<std::uint64_t> FSendPasses{0}, FPrintPasses{0};
  std::chrono::milliseconds FResendAfter{180000};
  std::mutex FInFlightLock;
  std::set<std::string> FSending;  // ids a send or a question of any thread has under way
  std::map<std::string, std::chrono::steady_clock::time_point> FInFlight;  // id -> end of its unanswered send
  struct TRetry {
    std::chrono::steady_clock::time_point At;  // the last refusal
    std::int64_t Refusals = 0;                 // in a row, since the server last took a receipt
  };
  std::map<std::string, TRetry> FRetry;
  std::map<std::string, int> FAskFailed;  // id -> failed questions while the server answered otherwise
  std::set<std::string> FMissedPrint;                                       // rendered receipts reported unprinted
  std::thread FThread;
};

}  // namespace tp::printgate
