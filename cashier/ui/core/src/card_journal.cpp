#include "ui_core/card_journal.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "card/statistics.h"
#include "foundation/json_writer.h"
#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/sqlite_transaction.h"
#include "operations/pay_lifecycle.h"

namespace tp {

namespace {

// A card file's amount for a log line; one past what Money holds (a corrupt
// file) is named in kopecks.
std::string KopecksText(std::int64_t kopecks) {
  try {
    return Money::FromKopecks(kopecks).ToString(2);
  } catch (const std::overflow_error&) {
    return std::to_string(kopecks) + " коп.";
  }
}

using nlohmann::json;

const char kColumns[] =
    "SELECT [op_id], [ref], [method], [amount], [state], [pay_keys], [reply], [resolved], [date_begin] "
    "FROM [card_ops] ";

void JournalLogError(const std::string& where, const std::string& what) {
  TLog::GetInstance().Add("[TCardJournal." + where + "] [" + what + "]", lmError);
}

std::int64_t LastRowId(TSQLiteDB& db) {
  TGConnection& c = db.Connect();
  return c.DBCDriver().SQLite3_API.last_insert_rowid(c.DBConn());
}

// Runs a statement inside the open transaction; throws on failure.
void JournalRun(TSQLiteDB& db, const std::string& sql, const TSQLParams& params) {
  if (!db.Connect().ExecSQL(sql, params)) throw std::runtime_error(db.LastError().empty() ? sql : db.LastError());
}

// The largest row id of the card operations file now, 0 when it has none;
// nothing when it cannot be read. Rows written after it have larger ids.
std::optional<std::int64_t> CardFileMark(const std::string& Folder) {
  const std::string file = Folder + "plastic_cards.db";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return ec ? std::nullopt : std::optional<std::int64_t>(0);
  try {
    TSQLiteDB db(file);
    if (!db.Select("SELECT COUNT(*) FROM [sqlite_master] WHERE [type] = 'table' AND [name] = 'payments';") ||
        db.Query().IsEmpty())
      return std::nullopt;
    if (db.Query().Fields(0).AsInteger() == 0) return 0;
    if (!db.Select("SELECT COALESCE(MAX([id]), 0) FROM [payments];") || db.Query().IsEmpty()) return std::nullopt;
    return db.Query().Fields(0).AsInteger();
  } catch (const std::exception& e) {
    JournalLogError("CardFileMark", e.what());
    return std::nullopt;
  }
}

TSQLParam MarkParam(const std::optional<std::int64_t>& Mark) {
  return Mark ? TSQLParam(*Mark) : TSQLParam(nullptr);
}

// On the card file's connection with the journal attached as [journal]:
// the approved refund rows of an amount (kopecks) that no other refund's
// tie holds. A tie holds a row only while the row's time is the one tied.
std::string FreeRefundRows(std::int64_t Op) {
  return std::string("SELECT [p].[id] FROM [payments] [p] WHERE ") + card::kApprovedRefundRow +
         " AND [p].[amount] = ? AND NOT EXISTS (SELECT 1 FROM [journal].[card_ops] [o] WHERE [o].[card_row] = "
         "[p].[id] AND [o].[card_row_time] = [p].[date_in_term] AND [o].[op_id] <> " +
         std::to_string(Op) + ")";
}

// The first mark of an operation after Op: the rows of Op lie before it.
const char kNextMark[] =
    "COALESCE((SELECT MIN([card_mark]) FROM [journal].[card_ops] WHERE [op_id] > ? AND [card_mark] IS NOT NULL), "
    "9223372036854775807)";

// On the card file's connection with the journal attached as [journal]: the
// first free approved refund row of any amount between the refund's mark
// and the next operation's (the terminal's answer whatever it gave back);
// 0 when there is none or the refund has no mark. *Given: the amount of the
// row (kopecks).
std::int64_t AnyRowInWindow(TSQLiteDB& db, const TCardOp& Op, std::int64_t* Given) {
  if (!db.Select("SELECT [card_mark] FROM [journal].[card_ops] WHERE [op_id] = ?;", {Op.Id}))
    throw std::runtime_error(db.LastError());
  // Sent by an older program, its rows are told by amount alone.
  if (db.Query().IsEmpty() || db.Query().Fields(0).IsNull()) return 0;
  const std::int64_t mark = db.Query().Fields(0).AsInteger();
  if (!db.Select(std::string("SELECT [p].[id], -[p].[amount] FROM [payments] [p] WHERE ") + card::kApprovedRefundRow +
                     " AND [p].[id] > ? AND [p].[id] <= " + kNextMark +
                     " AND NOT EXISTS (SELECT 1 FROM [journal].[card_ops] [o] WHERE [o].[card_row] = [p].[id] AND "
                     "[o].[card_row_time] = [p].[date_in_term] AND [o].[op_id] <> ?) ORDER BY [p].[id] LIMIT 1;",
                 {mark, Op.Id, Op.Id}))
    throw std::runtime_error(db.LastError());
  if (db.Query().IsEmpty()) return 0;
  *Given = db.Query().Fields(1).AsInteger();
  return db.Query().Fields(0).AsInteger();
}

// What the terminal's own answer, kept in the journal, gave of the
// operation: a row written from the cashier's answer carries no more.
card::TTerminalGave TerminalGave(const json& Reply) {
  card::TTerminalGave gave;
  if (!Reply.is_object()) return gave;
  auto text = [&Reply](const char* Key) {
    const auto it = Reply.find(Key);
    return it != Reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  gave.PAN = text("pan");
  gave.ReferenceNum = text("reference_number");
  gave.AuthCode = text("auth_code");
  return gave;
}

// The ties a refund holds from now on.
void Tie(TSQLiteDB& db, std::int64_t Op, std::int64_t Row) {
  JournalRun(db,
             "UPDATE [journal].[card_ops] SET [card_row] = ?, [card_row_time] = (SELECT [date_in_term] FROM [payments] "
             "WHERE [id] = ?) WHERE [op_id] = ?;",
             {Row, Row, Op});
}

}  // namespace

TCardJournal::TCardJournal(std::string DBFolder) : FFolder(std::move(DBFolder)) {}

std::int64_t TCardJournal::Prepare(const std::string& Ref, const std::string& Method, Money Amount,
                                   const json& PayKeys) {
  try {
    TSQLiteDB db(FFolder + "payments.db");
    if (!db.ExecSQL("INSERT INTO [card_ops] ([ref], [method], [amount], [state], [pay_keys], [date_begin]) "
                    "VALUES (?, ?, ?, ?, ?, DateTime('now', 'localtime'));",
                    {Ref, Method, Amount.ToString(2), std::int64_t{kCardOpPrepared},
                     JsonWrite(PayKeys.is_array() ? PayKeys : json::array(), JsonOrder::Name, false)})) {
      FLastError = db.LastError();
      JournalLogError("Prepare", FLastError);
      return 0;
    }
    return LastRowId(db);
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("Prepare", FLastError);
    return 0;
  }
}

bool TCardJournal::Abandon(std::int64_t Id) {
  try {
    TSQLiteDB db(FFolder + "payments.db");
    return db.ExecSQL("UPDATE [card_ops] SET [state] = ?, [resolved] = 1, [date_end] = DateTime('now', 'localtime') "
                      "WHERE [op_id] = ? AND [state] = ?;",
                      {std::int64_t{kCardOpRefused}, Id, std::int64_t{kCardOpPrepared}});
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("Abandon", FLastError);
    return false;
  }
}

bool TCardJournal::Confirm(std::int64_t Id, const json& CardInfo) {
  std::unique_ptr<TSQLiteDB> db;
  try {
    db = std::make_unique<TSQLiteDB>(FFolder + "payments.db");
    if (!db->ExecSQL("ATTACH DATABASE ? AS [param];", {FFolder + "payments_param.db"}))
      throw std::runtime_error(db->LastError());
    const std::optional<TCardOp> op = Get(Id);
    if (!op) throw std::runtime_error("Операция [" + std::to_string(Id) + "] не найдена");
    TSQLiteTransaction tx(*db);
    JournalRun(*db,
               "UPDATE [card_ops] SET [state] = ?, [reply] = COALESCE([reply], ?), [date_end] = COALESCE([date_end], "
               "DateTime('now', 'localtime')) WHERE [op_id] = ? AND [state] IN (?, ?);",
               {std::int64_t{kCardOpDone}, JsonWrite(CardInfo, JsonOrder::Name, false), Id,
                std::int64_t{kCardOpPrepared}, std::int64_t{kCardOpSent}});
    const std::string info = JsonWrite(CardInfo.is_object() ? CardInfo : json::object(), JsonOrder::Name, false);
    for (const json& k : op->PayKeys)
      if (k.is_array() && k.size() == 2)
        JournalRun(*db,
                   "UPDATE [param].[payments_param] SET [acc_param] = json_set(CASE WHEN json_valid([acc_param]) AND "
                   "json_type([acc_param]) = 'object' THEN [acc_param] ELSE '{}' END, '$.pay_card_info', json(?)) "
                   "WHERE [id] = ? AND [receipt] = ?;",
                   {info, k[0].get<std::string>(), k[1].get<std::string>()});
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("Confirm", FLastError);
    return false;
  }
}

std::int64_t TCardJournal::Begin(std::int64_t Prepared, const std::string& Method, Money Amount) {
  // A refund's row is found by its mark: without one it is not sent. A
  // charge's row is found by its mark too, where the file could be read.
  const bool refund = Method == "return" || Method == "cancel";
  std::optional<std::int64_t> mark;
  if (refund || Method == "pay") mark = CardFileMark(FFolder);
  if (refund && !mark) {
    FLastError = "Файл операций по картам \"" + FFolder + "plastic_cards.db\" не прочитан";
    JournalLogError("Begin", FLastError);
    return 0;
  }
  try {
    TSQLiteDB db(FFolder + "payments.db");
    TSQLiteTransaction tx(db);
    std::int64_t id = 0;
    if (Prepared > 0) {
      // The caller's record, still prepared and newer than every operation
      // sent: the journal's order is the order operations go to the terminal.
      JournalRun(db,
                 "UPDATE [card_ops] SET [state] = ?, [date_begin] = DateTime('now', 'localtime'), [card_mark] = ? "
                 "WHERE [op_id] = ? AND [state] = ? AND [method] = ? AND [amount] = ? AND [op_id] > "
                 "COALESCE((SELECT MAX([op_id]) FROM [card_ops] WHERE [state] <> ?), 0);",
                 {std::int64_t{kCardOpSent}, MarkParam(mark), Prepared, std::int64_t{kCardOpPrepared}, Method,
                  Amount.ToString(2), std::int64_t{kCardOpPrepared}});
      TGConnection& c = db.Connect();
      if (c.DBCDriver().SQLite3_API.changes(c.DBConn()) != 1) {
        FLastError = "Операция [" + std::to_string(Prepared) + "] не ожидает отправки в терминал";
        JournalLogError("Begin", FLastError);
        return 0;
      }
      id = Prepared;
    } else {
      // An emergency cancel refers to the last charge.
      std::string ref;
      if (Method == "emergencycancel") {
        if (!db.Select("SELECT [ref] FROM [card_ops] WHERE [method] = 'pay' ORDER BY [op_id] DESC LIMIT 1;"))
          throw std::runtime_error(db.LastError());
        if (!db.Query().IsEmpty()) ref = db.Query().Fields(0).AsString();
      }
      JournalRun(db,
                 "INSERT INTO [card_ops] ([ref], [method], [amount], [state], [date_begin], [card_mark]) "
                 "VALUES (?, ?, ?, ?, DateTime('now', 'localtime'), ?);",
                 {ref, Method, Amount.ToString(2), std::int64_t{kCardOpSent}, MarkParam(mark)});
      id = LastRowId(db);
    }
    tx.Commit();
    return id;
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("Begin", FLastError);
    return 0;
  }
}

void TCardJournal::End(std::int64_t Op, TCardOutcome Outcome, const json& Reply) {
  // An answer that does not tell keeps the operation sent: it stays open
  // until the terminal's record settles it.
  const int state = Outcome == TCardOutcome::Done      ? kCardOpDone
                    : Outcome == TCardOutcome::Refused ? kCardOpRefused
                                                       : kCardOpSent;
  try {
    TSQLiteDB db(FFolder + "payments.db");
    if (!db.ExecSQL("UPDATE [card_ops] SET [state] = ?, [reply] = ?, [date_end] = DateTime('now', 'localtime') "
                    "WHERE [op_id] = ?;",
                    {std::int64_t{state}, JsonWrite(Reply, JsonOrder::Name, false), Op}))
      JournalLogError("End", db.LastError());
  } catch (const std::exception& e) {
    JournalLogError("End", e.what());
  }
}

bool TCardJournal::ReadAll(const std::string& Where, const std::vector<std::string>& Params,
                           std::vector<TCardOp>* Ops) {
  Ops->clear();
  try {
    TSQLiteDB db(FFolder + "payments.db");
    TSQLParams params;
    for (const auto& p : Params) params.push_back(p);
    if (!db.Select(kColumns + Where, params)) {
      FLastError = db.LastError();
      return false;
    }
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      TCardOp op;
      op.Id = q.Fields(0).AsInteger();
      op.Ref = q.Fields(1).AsString();
      op.Method = q.Fields(2).AsString();
      op.Amount = Money::Parse(q.Fields(3).AsString());
      op.State = static_cast<int>(q.Fields(4).AsInteger());
      op.PayKeys = JsonParse(q.Fields(5).AsString());
      if (!op.PayKeys.is_array()) op.PayKeys = json::array();
      op.Reply = q.Fields(6).IsNull() ? json() : JsonParse(q.Fields(6).AsString());
      op.Resolved = q.Fields(7).AsInteger() != 0;
      op.DateBegin = q.Fields(8).AsString();
      Ops->push_back(std::move(op));
    }
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    return false;
  }
}

std::optional<TCardOp> TCardJournal::ReadOne(const std::string& Where, const std::vector<std::string>& Params,
                                             bool* Ok) {
  std::vector<TCardOp> ops;
  const bool read = ReadAll(Where, Params, &ops);
  if (Ok) *Ok = read;
  if (!read || ops.empty()) return std::nullopt;
  return std::move(ops.front());
}

std::optional<TCardOp> TCardJournal::Get(std::int64_t Id) {
  return ReadOne("WHERE [op_id] = ?;", {std::to_string(Id)});
}

std::optional<TCardOp> TCardJournal::Last(const std::string& Ref, const std::string& Method, bool* Ok) {
  return ReadOne("WHERE [ref] = ? AND [method] = ? ORDER BY [op_id] DESC LIMIT 1;", {Ref, Method}, Ok);
}

std::optional<Money> ApprovedAmount(const TCardOp& Charge) {
  if (Charge.State != kCardOpDone) return std::nullopt;
  const std::optional<std::int64_t> told = CardReplyKopecks(Charge.Reply);
  if (!told) return std::nullopt;
  return Money::FromKopecks(*told);
}

bool ApprovedOtherwise(const TCardOp& Charge) {
  if (Charge.Method != "pay" || Charge.State != kCardOpDone || !Charge.Reply.is_object() ||
      !Charge.Reply.contains("rc") || Charge.Reply.contains("cashier"))
    return false;
  return ApprovedAmount(Charge) != Charge.Amount;
}

Money ChargeTaken(const TCardOp& Charge) { return ApprovedAmount(Charge).value_or(Charge.Amount); }

bool TCardJournal::MoneyTaken(const TCardOp& Charge) {
  if (Charge.State != kCardOpSent && Charge.State != kCardOpDone) return false;
  // Taken unless an emergency cancel after it, before the next charge that
  // was sent, went through.
  try {
    TSQLiteDB db(FFolder + "payments.db");
    if (!db.Select("SELECT [reply], [amount] FROM [card_ops] WHERE [method] = 'emergencycancel' AND [op_id] > ? "
                   "AND [state] = ? AND [op_id] < COALESCE((SELECT MIN([op_id]) FROM [card_ops] WHERE [method] = "
                   "'pay' AND [op_id] > ? AND [state] <> ?), 9223372036854775807);",
                   {Charge.Id, std::int64_t{kCardOpDone}, Charge.Id, std::int64_t{kCardOpPrepared}}))
      return true;
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      const json reply = q.Fields(0).IsNull() ? json() : json::parse(q.Fields(0).AsString(), nullptr, false);
      // The cashier read the terminal's journal: the charge came back.
      if (JsonGetString(reply, "cashier") == "done") return false;
      const std::optional<std::int64_t> told = CardReplyKopecks(reply);
      if (Charge.State == kCardOpDone) {
        // A cancel naming another amount than the charge took undid
        // something else, or part of it.
        if (!told || Money::FromKopecks(*told) == ChargeTaken(Charge)) return false;
        continue;
      }
      // Of a charge whose outcome is not known: the cancel's amount is the
      // charge's (the one its answer names, else the one asked).
      const Money cancelled = told ? Money::FromKopecks(*told) : Money::Parse(q.Fields(1).AsString());
      if (cancelled == Charge.Amount) return false;
    }
    return true;
  } catch (const std::exception&) {
    return true;
  }
}

bool TCardJournal::DropRows(std::int64_t Id) {
  std::unique_ptr<TSQLiteDB> db;
  try {
    const std::optional<TCardOp> op = Get(Id);
    if (!op) throw std::runtime_error("Операция [" + std::to_string(Id) + "] не найдена");
    db = std::make_unique<TSQLiteDB>(FFolder + "payments.db");
    if (!db->ExecSQL("ATTACH DATABASE ? AS [param];", {FFolder + "payments_param.db"}))
      throw std::runtime_error(db->LastError());
    TSQLiteTransaction tx(*db);
    for (const json& k : op->PayKeys) {
      if (!k.is_array() || k.size() != 2) continue;
      const std::string id = k[0].get<std::string>(), receipt = k[1].get<std::string>();
      if (!TPayLifecycle(*db).DeleteUnprocessed(id, receipt)) continue;
      JournalRun(*db, "DELETE FROM [param].[payments_param] WHERE [id] = ? AND [receipt] = ?;", {id, receipt});
      JournalRun(*db, "DELETE FROM [pay_intents] WHERE [id] = ? AND [receipt] = ?;", {id, receipt});
    }
    JournalRun(*db, "UPDATE [card_ops] SET [resolved] = 1 WHERE [op_id] = ?;", {Id});
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("DropRows", FLastError);
    return false;
  }
}

void TCardJournal::CleanPrepared() {
  std::vector<std::pair<std::int64_t, int>> ops;
  try {
    TSQLiteDB db(FFolder + "payments.db");
    if (!db.Select("SELECT [op_id], [state] FROM [card_ops] WHERE [method] = 'pay' AND [resolved] = 0 AND "
                   "[state] IN (?, ?, ?, ?);",
                   {std::int64_t{kCardOpPrepared}, std::int64_t{kCardOpRefused}, std::int64_t{kCardOpDone},
                    std::int64_t{kCardOpSent}}))
      return;
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next())
      ops.emplace_back(q.Fields(0).AsInteger(), static_cast<int>(q.Fields(1).AsInteger()));
  } catch (const std::exception& e) {
    JournalLogError("CleanPrepared", e.what());
    return;
  }
  for (const auto& [id, state] : ops) {
    if (state == kCardOpDone || state == kCardOpSent) {
      // Taken (or maybe taken) and cancelled again: its rows paid for nothing.
      const std::optional<TCardOp> op = Get(id);
      if (!op || MoneyTaken(*op)) continue;
    }
    // Never sent, refused, or cancelled: the rows go.
    if (DropRows(id) && state == kCardOpPrepared) Abandon(id);
  }
  // Prepared refunds that were never sent.
  try {
    TSQLiteDB db(FFolder + "payments.db");
    db.ExecSQL("UPDATE [card_ops] SET [state] = ?, [resolved] = 1 WHERE [method] <> 'pay' AND [state] = ?;",
               {std::int64_t{kCardOpRefused}, std::int64_t{kCardOpPrepared}});
  } catch (const std::exception& e) {
    JournalLogError("CleanPrepared", e.what());
  }
}

std::vector<TCardOp> TCardJournal::Unresolved(bool* Ok) {
  std::vector<TCardOp> open;
  std::vector<std::int64_t> ids;
  if (Ok) *Ok = true;
  try {
    TSQLiteDB db(FFolder + "payments.db");
    if (!db.Select("SELECT [op_id] FROM [card_ops] WHERE [method] = 'pay' AND [resolved] = 0 AND [state] IN (?, ?);",
                   {std::int64_t{kCardOpSent}, std::int64_t{kCardOpDone}}))
      throw std::runtime_error(db.LastError());
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) ids.push_back(q.Fields(0).AsInteger());
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("Unresolved", FLastError);
    if (Ok) *Ok = false;
    return open;
  }
  for (std::int64_t id : ids) {
    bool read = true;
    std::optional<TCardOp> op = ReadOne("WHERE [op_id] = ?;", {std::to_string(id)}, &read);
    if (!read && Ok) *Ok = false;
    if (!op) continue;
    bool waiting = false;
    if (op->State == kCardOpDone) {
      // Done and cancelled, or done and not cancelled without a refused
      // cancel: nothing for the cashier to settle here.
      bool refused_cancel = false;
      try {
        TSQLiteDB db(FFolder + "payments.db");
        if (db.Select("SELECT 1 FROM [card_ops] WHERE [method] = 'emergencycancel' AND [ref] = ? AND [op_id] > ? "
                      "AND [state] IN (?, ?);",
                      {op->Ref, op->Id, std::int64_t{kCardOpSent}, std::int64_t{kCardOpRefused}}))
          refused_cancel = !db.Query().IsEmpty();
      } catch (const std::exception&) {
        refused_cancel = true;
      }
      // One approved for another amount waits for the cashier even when
      // its cancel was never sent (a stop between the two).
      waiting = (refused_cancel || ApprovedOtherwise(*op)) && MoneyTaken(*op);
    } else {
      waiting = MoneyTaken(*op);
    }
    // Settled once none of its rows is left at -100.
    int left = 0;
    try {
      TSQLiteDB db(FFolder + "payments.db");
      for (const json& k : op->PayKeys)
        if (k.is_array() && k.size() == 2 &&
            db.Select("SELECT 1 FROM [payments] WHERE [id] = ? AND [receipt] = ? AND [server_status] = ?;",
                      {k[0].get<std::string>(), k[1].get<std::string>(), StatusCode(TPayStatus::NotProcessed)}) &&
            !db.Query().IsEmpty())
          ++left;
      if (left == 0) db.ExecSQL("UPDATE [card_ops] SET [resolved] = 1 WHERE [op_id] = ?;", {op->Id});
    } catch (const std::exception& e) {
      JournalLogError("Unresolved", e.what());
      left = 1;
    }
    if (waiting && left > 0) open.push_back(*op);
  }
  return open;
}

bool TCardJournal::Settle(std::int64_t Id, bool Done, const json& Note) {
  try {
    const std::optional<TCardOp> op = Get(Id);
    if (!op) throw std::runtime_error("Операция [" + std::to_string(Id) + "] не найдена");
    if (op->State != kCardOpSent) throw std::runtime_error("Операция [" + std::to_string(Id) + "] не ожидает ответа");
    json reply = op->Reply.is_object() ? op->Reply : json::object();
    if (Note.is_object())
      for (const auto& [k, v] : Note.items())
        if (!reply.contains(k)) reply[k] = v;
    reply["cashier"] = Done ? "done" : "not done";
    TSQLiteDB db(FFolder + "payments.db");
    TSQLiteTransaction tx(db);
    JournalRun(db,
               "UPDATE [card_ops] SET [state] = ?, [reply] = ?, [resolved] = 1, [date_end] = COALESCE([date_end], "
               "DateTime('now', 'localtime')) WHERE [op_id] = ? AND [state] = ?;",
               {std::int64_t{Done ? kCardOpDone : kCardOpRefused}, JsonWrite(reply, JsonOrder::Name, false), Id,
                std::int64_t{kCardOpSent}});
    TGConnection& c = db.Connect();
    if (c.DBCDriver().SQLite3_API.changes(c.DBConn()) != 1)
      throw std::runtime_error("Операция [" + std::to_string(Id) + "] не ожидает ответа");
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("Settle", FLastError);
    return false;
  }
}

std::int64_t TCardJournal::ConnectorsRow(TSQLiteDB& db, const TCardOp& Op, std::int64_t Kopecks) {
  if (!db.Select("SELECT [card_mark] FROM [journal].[card_ops] WHERE [op_id] = ?;", {Op.Id}) || db.Query().IsEmpty())
    throw std::runtime_error(db.LastError().empty() ? "операция не найдена" : db.LastError());
  const std::string free = FreeRefundRows(Op.Id);
  if (!db.Query().Fields(0).IsNull()) {
    // Operations go to the terminal one at a time: the connector's row of
    // this one lies between its mark and the next operation's.
    const std::int64_t mark = db.Query().Fields(0).AsInteger();
    if (!db.Select("SELECT MIN([id]) FROM (" + free + ") WHERE [id] > ? AND [id] <= " + kNextMark + ";",
                   {-Kopecks, mark, Op.Id}))
      throw std::runtime_error(db.LastError());
    return db.Query().IsEmpty() || db.Query().Fields(0).IsNull() ? 0 : db.Query().Fields(0).AsInteger();
  }
  // Sent by an older program: told apart by amount and time alone. A row
  // is taken only when more are free since it was sent than the refunds of
  // that amount sent since that the terminal finished and that hold none
  // yet (one still open takes a row, or writes its own, when answered).
  if (!db.Select("SELECT COUNT(*), MIN([p].[id]) FROM [payments] [p] WHERE [p].[id] IN (" + free +
                     ") AND [p].[date_in_term] >= ? AND [p].[id] <= " + kNextMark + ";",
                 {-Kopecks, Op.DateBegin, Op.Id}))
    throw std::runtime_error(db.LastError());
  const std::int64_t rows = db.Query().Fields(0).AsInteger();
  const std::int64_t first = rows > 0 ? db.Query().Fields(1).AsInteger() : 0;
  if (!db.Select("SELECT COUNT(*) FROM [journal].[card_ops] WHERE [method] = 'return' AND instr([ref], '/') > 0 AND "
                 "[op_id] > ? AND [card_mark] IS NULL AND [card_row] IS NULL AND [state] = ? AND "
                 "CAST(ROUND(ABS([amount]) * 100) AS INTEGER) = ?;",
                 {Op.Id, std::int64_t{kCardOpDone}, Kopecks}))
    throw std::runtime_error(db.LastError());
  return rows > db.Query().Fields(0).AsInteger() ? first : 0;
}

void TCardJournal::TieSettledRefunds() {
  // Refunds settled by an older program (no mark), untied or tied without
  // the row's time.
  std::vector<TCardOp> ops;
  if (!ReadAll("WHERE [method] = 'return' AND instr([ref], '/') > 0 AND [card_mark] IS NULL AND (([state] = " +
                   std::to_string(kCardOpDone) +
                   " AND [card_row] IS NULL) OR ([card_row] > 0 AND [card_row_time] IS NULL)) ORDER BY [op_id];",
               {}, &ops)) {
    JournalLogError("TieSettledRefunds", FLastError);
    return;
  }
  if (ops.empty()) return;
  std::unique_ptr<card::TDBStatistic> stat = OpenCardStatistic(FFolder);
  if (!stat) return;  // tied at a later start
  try {
    TSQLiteDB& db = stat->DB();
    db.Connect().AttachDB(FFolder + "payments.db", "journal");
    TSQLiteTransaction tx(db);
    // An older tie holds where its row is a refund of its amount written
    // since it was sent; else it pointed into another file.
    JournalRun(
        db,
        std::string("UPDATE [journal].[card_ops] SET [card_row_time] = (SELECT [p].[date_in_term] FROM [payments] [p] "
                    "WHERE [p].[id] = [card_row] AND ") +
            card::kApprovedRefundRow +
            " AND [p].[amount] = -CAST(ROUND(ABS([journal].[card_ops].[amount]) * 100) AS INTEGER) AND "
            "[p].[date_in_term] >= [journal].[card_ops].[date_begin]) WHERE [card_row] > 0 AND [card_row_time] IS "
            "NULL;",
        {});
    JournalRun(db, "UPDATE [journal].[card_ops] SET [card_row] = 0 WHERE [card_row] > 0 AND [card_row_time] IS NULL;",
               {});
    // Each settled refund takes the first free row of its amount written
    // since it was sent (and before the first mark after it), in the order
    // they were sent; none left, it counts as holding one. Read once and
    // matched in memory: an older journal may hold many thousands.
    struct TRow {
      std::int64_t Id;
      std::string Time;
    };
    std::map<std::int64_t, std::vector<TRow>> rows;  // free rows by amount, in id order
    if (!db.Select(std::string("SELECT [p].[id], -[p].[amount], [p].[date_in_term] FROM [payments] [p] WHERE ") +
                   card::kApprovedRefundRow +
                   " AND NOT EXISTS (SELECT 1 FROM [journal].[card_ops] [o] WHERE [o].[card_row] = [p].[id] AND "
                   "[o].[card_row_time] = [p].[date_in_term]) ORDER BY [p].[id];"))
      throw std::runtime_error(db.LastError());
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next())
      rows[q.Fields(1).AsInteger()].push_back({q.Fields(0).AsInteger(), q.Fields(2).AsString()});
    std::vector<std::pair<std::int64_t, std::int64_t>> marks;  // (op, mark) in op order
    if (!db.Select("SELECT [op_id], [card_mark] FROM [journal].[card_ops] WHERE [card_mark] IS NOT NULL ORDER BY "
                   "[op_id];"))
      throw std::runtime_error(db.LastError());
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) marks.emplace_back(q.Fields(0).AsInteger(), q.Fields(1).AsInteger());
    // The first mark of an operation after each: the smallest of those after it.
    for (std::size_t i = marks.size(); i-- > 1;) marks[i - 1].second = std::min(marks[i - 1].second, marks[i].second);
    std::map<std::int64_t, std::size_t> next;  // the next row to look at, by amount
    for (const TCardOp& op : ops) {
      if (op.State != kCardOpDone) continue;
      if (!db.Select("SELECT [card_row] FROM [journal].[card_ops] WHERE [op_id] = ?;", {op.Id}) ||
          db.Query().IsEmpty())
        throw std::runtime_error(db.LastError());
      if (!db.Query().Fields(0).IsNull()) continue;
      const std::int64_t kopecks = std::abs(op.Amount.Kopecks());
      const auto after = std::upper_bound(marks.begin(), marks.end(), std::make_pair(op.Id, INT64_MAX));
      const std::int64_t bound = after == marks.end() ? INT64_MAX : after->second;
      std::int64_t row = 0;
      std::vector<TRow>& free = rows[kopecks];
      for (std::size_t& i = next[kopecks]; i < free.size() && free[i].Id <= bound;) {
        const TRow& r = free[i++];
        if (r.Time >= op.DateBegin) {
          row = r.Id;
          break;
        }
      }
      if (row > 0)
        Tie(db, op.Id, row);
      else
        JournalRun(db, "UPDATE [journal].[card_ops] SET [card_row] = 0 WHERE [op_id] = ?;", {op.Id});
    }
    tx.Commit();
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("TieSettledRefunds", FLastError);
  }
}

bool TCardJournal::SettleRefundMade(std::int64_t Id, bool AnotherWay, const std::string& AuthorizationCode,
                                    const std::string& ReferenceNumber, std::optional<Money> Told, Money* Given) {
  return SettleRefund(Id, AnotherWay ? TRefundAnswer::AnotherWay : TRefundAnswer::Made, AuthorizationCode,
                      ReferenceNumber, Told, Given);
}

bool TCardJournal::SettleRefundNotMade(std::int64_t Id, Money* Given) {
  *Given = Money();
  return SettleRefund(Id, TRefundAnswer::NotMade, std::string(), std::string(), std::nullopt, Given);
}

std::int64_t TCardJournal::WindowRow(TSQLiteDB& db, const TCardOp& Op, std::int64_t Kopecks, std::int64_t* Given) {
  // One of the amount asked first; else whatever the terminal gave back.
  if (const std::int64_t row = ConnectorsRow(db, Op, Kopecks); row > 0) {
    *Given = Kopecks;
    return row;
  }
  return AnyRowInWindow(db, Op, Given);
}

std::optional<Money> TCardJournal::ConnectorsAnswer(std::int64_t Id, bool* Ok) {
  *Ok = true;
  const std::optional<TCardOp> op = Get(Id);
  if (!op || op->Method != "return" || op->Ref.find('/') == std::string::npos) return std::nullopt;
  bool kept = false;
  std::unique_ptr<card::TDBStatistic> stat = OpenCardStatistic(FFolder, &kept);
  if (!stat) {
    // No file: no row of the terminal's; one that is there and cannot be
    // opened does not tell.
    if (kept) {
      *Ok = false;
      FLastError = "Файл операций по картам \"plastic_cards.db\" недоступен";
    }
    return std::nullopt;
  }
  try {
    TSQLiteDB& db = stat->DB();
    db.Connect().AttachDB(FFolder + "payments.db", "journal");
    std::int64_t given = 0;
    const std::int64_t row = WindowRow(db, *op, std::abs(op->Amount.Kopecks()), &given);
    if (row == 0) return std::nullopt;
    return Money::FromKopecks(given);
  } catch (const std::exception& e) {
    *Ok = false;
    FLastError = "Файл операций по картам \"plastic_cards.db\" не прочитан [" + std::string(e.what()) + "]";
    JournalLogError("ConnectorsAnswer", FLastError);
    return std::nullopt;
  }
}

bool TCardJournal::SettleRefund(std::int64_t Id, TRefundAnswer How, const std::string& AuthorizationCode,
                                const std::string& ReferenceNumber, std::optional<Money> Told, Money* Given) {
  const bool AnotherWay = How == TRefundAnswer::AnotherWay;
  const bool not_made = How == TRefundAnswer::NotMade;
  if (Given) *Given = Money();
  const std::optional<TCardOp> op = Get(Id);
  const std::string refused = AnotherWay ? "Возврат [" + std::to_string(Id) + "] не отклонен терминалом"
                                         : "Операция [" + std::to_string(Id) + "] не ожидает ответа";
  if (!op || ((AnotherWay || not_made) && op->Method != "return") || (not_made && op->State != kCardOpSent)) {
    FLastError = op ? refused : "Операция [" + std::to_string(Id) + "] не найдена";
    JournalLogError("SettleRefundMade", FLastError);
    return false;
  }
  if (Told && *Told <= Money()) {
    FLastError = "Сумма возврата должна быть больше нуля";
    JournalLogError("SettleRefundMade", FLastError);
    return false;
  }
  json reply = op->Reply.is_object() ? op->Reply : json::object();
  reply["cashier"] = AnotherWay ? "done elsewhere" : not_made ? "not done" : "done";
  const std::int64_t kopecks = std::abs(op->Amount.Kopecks());
  // What was given back: the connector's row where there is one, else the
  // amount the cashier read in the terminal's journal, else the amount asked.
  std::int64_t given = Told ? Told->Kopecks() : kopecks;
  auto told_in_reply = [&] {
    if (given != kopecks) reply["given_back"] = Money::FromKopecks(given).ToDouble();
    return JsonWrite(reply, JsonOrder::Name, false);
  };
  std::string answer;
  // The answer, taken only while the operation waits for it; false when it
  // does not (nothing changed).
  auto keep = [&](TSQLiteDB& db, const std::string& schema) {
    if (AnotherWay)
      JournalRun(db,
                 "UPDATE " + schema +
                     "[card_ops] SET [state] = ?, [reply] = ?, [resolved] = 1 WHERE [op_id] = ? AND "
                     "[state] = ? AND [method] = 'return' AND [op_id] = (SELECT MAX([op_id]) FROM " +
                     schema + "[card_ops] WHERE [ref] = ? AND [method] = 'return');",
                 {std::int64_t{kCardOpDone}, answer, Id, std::int64_t{kCardOpRefused}, op->Ref});
    else
      JournalRun(db,
                 "UPDATE " + schema +
                     "[card_ops] SET [state] = ?, [reply] = ?, [resolved] = 1, [date_end] = "
                     "COALESCE([date_end], DateTime('now', 'localtime')) WHERE [op_id] = ? AND [state] = ?;",
                 {std::int64_t{kCardOpDone}, answer, Id, std::int64_t{kCardOpSent}});
    TGConnection& c = db.Connect();
    return c.DBCDriver().SQLite3_API.changes(c.DBConn()) == 1;
  };
  auto told_log = [&](const std::string& By) {
    if (given != kopecks)
      TLog::GetInstance().Add("Возврат по карте [" + op->Ref + "] выполнен терминалом на сумму " +
                                  Money::FromKopecks(given).ToString(2) + " вместо " + op->Amount.ToString(2) + " (" +
                                  By + ")",
                              lmWarning);
  };
  if (not_made && op->Ref.find('/') == std::string::npos) return true;  // no row of its own
  // With the row in the card operations file, in one transaction.
  if (op->Ref.find('/') != std::string::npos) {
    bool kept = false;
    if (std::unique_ptr<card::TDBStatistic> stat = OpenCardStatistic(FFolder, &kept)) {
      try {
        TSQLiteDB& db = stat->DB();
        // Attached as the program's own, so its waits end a page's hold on it.
        db.Connect().AttachDB(FFolder + "payments.db", "journal");
        TSQLiteTransaction tx(db);
        // A refund the terminal refused has no row of the terminal's. The
        // connector's row in the refund's window is the terminal's answer,
        // whatever it gave back: kept as given, over the cashier's word.
        std::int64_t from_row = 0;
        const std::int64_t row = AnotherWay ? 0 : WindowRow(db, *op, kopecks, &from_row);
        if (row > 0) given = from_row;
        // Answered not made, only the connector's row overrules the
        // cashier: else the answer is the caller's to keep.
        if (not_made && row == 0) return true;
        answer = told_in_reply();
        if (!keep(db, "[journal].")) {
          FLastError = refused;
          JournalLogError("SettleRefundMade", FLastError);
          return false;
        }
        std::int64_t tied = row;
        if (tied == 0 && !stat->RefundSettled(ReferenceNumber, AuthorizationCode, given, AnotherWay, &tied,
                                              AnotherWay ? card::TTerminalGave() : TerminalGave(op->Reply)))
          throw std::runtime_error("строка возврата не записана");
        Tie(db, Id, tied);
        tx.Commit();
        if (Given) *Given = Money::FromKopecks(given);
        told_log(row > 0 ? "по строке файла операций по картам" : "по журналу терминала, ответ кассира");
        return true;
      } catch (const std::exception& e) {
        // Nothing kept: the answer waits for its row.
        FLastError = "Файл операций по картам \"plastic_cards.db\" недоступен [" + std::string(e.what()) +
                     "], ответ не записан";
        JournalLogError("SettleRefundMade", FLastError);
        return false;
      }
    }
    if (kept) {
      FLastError = "Файл операций по картам \"plastic_cards.db\" недоступен, ответ не записан";
      JournalLogError("SettleRefundMade", FLastError);
      return false;
    }
    if (not_made) return true;  // no file, no row of the terminal's
    TLog::GetInstance().Add("Возврат по карте на сумму " + Money::FromKopecks(given).ToString(2) + " [" + op->Ref +
                                "] не записан в статистику операций по картам",
                            lmError);
  }
  // The answer alone.
  answer = told_in_reply();
  try {
    TSQLiteDB db(FFolder + "payments.db");
    TSQLiteTransaction tx(db);
    if (!keep(db, std::string())) {
      FLastError = refused;
      JournalLogError("SettleRefundMade", FLastError);
      return false;
    }
    tx.Commit();
    if (Given) *Given = Money::FromKopecks(given);
    told_log("по журналу терминала, ответ кассира");
    return true;
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("SettleRefundMade", FLastError);
    return false;
  }
}

namespace {

// What a refund done gave back: the amount its answer names, else the amount
// asked. A cashier's answer names one only as "given_back" (never 0); a
// terminal's "Amount" of 0 or less (as an earlier build kept an approval that
// named none) names none.
Money GivenBack(const TCardOp& Op) {
  const bool cashier = Op.Reply.is_object() && Op.Reply.contains("cashier");
  const std::optional<std::int64_t> told = CardReplyKopecks(Op.Reply, cashier ? "given_back" : "Amount");
  return told ? Money::FromKopecks(*told) : Op.Amount;
}

}  // namespace

Money TCardJournal::Refunded(const std::string& Ref, bool* Ok) {
  std::vector<TCardOp> ops;
  const bool read = ReadAll("WHERE [ref] = ? AND [method] = 'return' AND [state] = ? ORDER BY [op_id];",
                            {Ref, std::to_string(kCardOpDone)}, &ops);
  if (Ok) *Ok = read;
  Money sum;
  for (const TCardOp& op : ops) sum += GivenBack(op);
  return sum;
}

bool TCardJournal::SettleRestRefunded(const std::string& Ref, Money Paid, const std::string& AuthorizationCode,
                                      const std::string& ReferenceNumber) {
  auto refuse = [this](const std::string& Why) {
    FLastError = Why;
    JournalLogError("SettleRestRefunded", FLastError);
    return false;
  };
  std::vector<TCardOp> open;
  if (!ReadAll("WHERE [ref] = ? AND [method] = 'return' AND [state] IN (?, ?);",
               {Ref, std::to_string(kCardOpSent), std::to_string(kCardOpPrepared)}, &open))
    return refuse(FLastError);
  if (!open.empty()) return refuse("Возврат [" + Ref + "] ожидает ответа терминала или кассира");
  const std::string no_rest = "Возврат [" + Ref + "] выполнен на всю сумму, остатка нет";
  // The refund of the rest, within the transaction: what is left is read
  // there, so an answer given twice writes one. Its id, 0 when nothing is left.
  Money rest;
  auto keep = [&](TSQLiteDB& db, const std::string& schema, const TSQLParam& mark) -> std::int64_t {
    if (!db.Select("SELECT [amount], [reply] FROM " + schema +
                       "[card_ops] WHERE [ref] = ? AND [method] = 'return' AND [state] = ?;",
                   {Ref, std::int64_t{kCardOpDone}}))
      throw std::runtime_error(db.LastError());
    Money given;
    for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
      TCardOp op;
      op.Amount = Money::Parse(q.Fields(0).AsString());
      op.Reply = q.Fields(1).IsNull() ? json() : JsonParse(q.Fields(1).AsString());
      given += GivenBack(op);
    }
    rest = Paid - given;
    if (rest <= Money()) return 0;
    const json answer = {{"cashier", "done elsewhere"}, {"Amount", rest.ToDouble()}};
    JournalRun(db,
               "INSERT INTO " + schema +
                   "[card_ops] ([ref], [method], [amount], [state], [reply], [resolved], [date_begin], [date_end], "
                   "[card_mark]) VALUES (?, 'return', ?, ?, ?, 1, DateTime('now', 'localtime'), DateTime('now', "
                   "'localtime'), ?);",
               {Ref, rest.ToString(2), std::int64_t{kCardOpDone}, JsonWrite(answer, JsonOrder::Name, false), mark});
    return LastRowId(db);
  };
  if (Ref.find('/') != std::string::npos) {
    bool kept = false;
    if (std::unique_ptr<card::TDBStatistic> stat = OpenCardStatistic(FFolder, &kept)) {
      try {
        TSQLiteDB& db = stat->DB();
        db.Connect().AttachDB(FFolder + "payments.db", "journal");
        TSQLiteTransaction tx(db);
        if (!db.Select("SELECT COALESCE(MAX([id]), 0) FROM [payments];") || db.Query().IsEmpty())
          throw std::runtime_error(db.LastError());
        const std::int64_t mark = db.Query().Fields(0).AsInteger();
        const std::int64_t op = keep(db, "[journal].", TSQLParam(mark));
        if (op == 0) return refuse(no_rest);
        std::int64_t row = 0;
        if (!stat->RefundSettled(ReferenceNumber, AuthorizationCode, rest.Kopecks(), true, &row))
          throw std::runtime_error("строка возврата не записана");
        Tie(db, op, row);
        tx.Commit();
        return true;
      } catch (const std::exception& e) {
        return refuse("Файл операций по картам \"" + FFolder + "plastic_cards.db\" недоступен [" +
                      std::string(e.what()) + "], ответ не записан");
      }
    }
    if (kept)
      return refuse("Файл операций по картам \"" + FFolder + "plastic_cards.db\" недоступен, ответ не записан");
    TLog::GetInstance().Add("Остаток возврата по карте [" + Ref + "] не записан в статистику операций по картам",
                            lmError);
  }
  try {
    TSQLiteDB db(FFolder + "payments.db");
    TSQLiteTransaction tx(db);
    if (keep(db, std::string(), TSQLParam(nullptr)) == 0) return refuse(no_rest);
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
}

void TCardJournal::TieCarriedOutCharges() {
  // Charges sent by this program without a definite answer, or answered
  // done by the cashier, that hold no row yet.
  std::vector<TCardOp> ops;
  if (!ReadAll("WHERE [method] = 'pay' AND [card_row] IS NULL AND [card_mark] IS NOT NULL AND ([state] = " +
                   std::to_string(kCardOpSent) + " OR ([state] = " + std::to_string(kCardOpDone) +
                   " AND CASE WHEN json_valid([reply]) THEN json_extract([reply], '$.cashier') END = 'done')) "
                   "ORDER BY [op_id];",
               {}, &ops)) {
    JournalLogError("TieCarriedOutCharges", FLastError);
    return;
  }
  std::vector<TCardOp> carried;
  try {
    TSQLiteDB db(FFolder + "payments.db");
    for (const TCardOp& op : ops) {
      if (op.State == kCardOpDone && !(op.Reply.is_object() && op.Reply.value("cashier", "") == "done")) continue;
      // Carried out: a row of it stands beyond -100; none left either way:
      // it needs no row (deleted, or cancelled on the terminal).
      int done = 0, waiting = 0;
      for (const json& k : op.PayKeys) {
        if (!k.is_array() || k.size() != 2) continue;
        if (!db.Select("SELECT [server_status] FROM [payments] WHERE [id] = ? AND [receipt] = ?;",
                       {k[0].get<std::string>(), k[1].get<std::string>()}))
          throw std::runtime_error(db.LastError());
        if (db.Query().IsEmpty()) continue;
        ++(db.Query().Fields(0).AsInteger() == StatusCode(TPayStatus::NotProcessed) ? waiting : done);
      }
      if (done > 0)
        carried.push_back(op);
      else if (waiting == 0 &&
               !db.ExecSQL("UPDATE [card_ops] SET [card_row] = 0 WHERE [op_id] = ? AND [card_row] IS NULL;", {op.Id}))
        throw std::runtime_error(db.LastError());
    }
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("TieCarriedOutCharges", FLastError);
    return;
  }
  if (carried.empty()) return;
  std::unique_ptr<card::TDBStatistic> stat = OpenCardStatistic(FFolder);
  if (!stat) {
    JournalLogError("TieCarriedOutCharges", "Файл операций по картам \"plastic_cards.db\" недоступен, строки оплат "
                                            "будут записаны позже");
    return;
  }
  TSQLiteDB& db = stat->DB();
  try {
    db.Connect().AttachDB(FFolder + "payments.db", "journal");
  } catch (const std::exception& e) {
    FLastError = e.what();
    JournalLogError("TieCarriedOutCharges", FLastError);
    return;
  }
  for (const TCardOp& op : carried) {
    try {
      TSQLiteTransaction tx(db);
      // Tied meanwhile: nothing more.
      if (!db.Select("SELECT [card_row] FROM [journal].[card_ops] WHERE [op_id] = ?;", {op.Id}))
        throw std::runtime_error(db.LastError());
      if (db.Query().IsEmpty() || !db.Query().Fields(0).IsNull()) continue;
      // The connector's row, written before the answer was lost: a sale
      // between the charge's mark and the next operation's that no other
      // operation holds, whatever the status it was written with (the
      // outcome was not told), an approved one and of the charge's amount
      // first.
      const std::int64_t kopecks = op.Amount.Kopecks();
      if (!db.Select(std::string("SELECT [p].[id], [p].[amount] FROM [payments] [p] WHERE ") + card::kSaleRow +
                         " AND [p].[id] > (SELECT [card_mark] FROM [journal].[card_ops] WHERE [op_id] = ?) AND "
                         "[p].[id] <= " + kNextMark +
                         " AND NOT EXISTS (SELECT 1 FROM [journal].[card_ops] [o] WHERE [o].[card_row] = [p].[id] "
                         "AND [o].[card_row_time] = [p].[date_in_term] AND [o].[op_id] <> ?) ORDER BY [p].[status] = 1 "
                         "DESC, [p].[amount] = ? DESC, [p].[id] LIMIT 1;",
                     {op.Id, op.Id, op.Id, kopecks}))
        throw std::runtime_error(db.LastError());
      std::int64_t row = 0;
      if (!db.Query().IsEmpty()) {
        row = db.Query().Fields(0).AsInteger();
        const std::int64_t told = db.Query().Fields(1).AsInteger();
        if (told != kopecks)
          TLog::GetInstance().Add("Оплата картой [" + op.Ref + "] на сумму " + op.Amount.ToString(2) +
                                      " записана терминалом на сумму " +
                                      KopecksText(told),
                                  lmWarning);
      } else {
        // Written from the cashier's answer: the ids of the rows it paid for.
        json ids = json::array();
        for (const json& k : op.PayKeys)
          if (k.is_array() && k.size() == 2 && std::find(ids.begin(), ids.end(), k[0]) == ids.end())
            ids.push_back(k[0]);
        if (!stat->SaleSettled(JsonWrite(ids, JsonOrder::Name, false), kopecks, TerminalGave(op.Reply), &row))
          throw std::runtime_error("строка оплаты не записана");
        TLog::GetInstance().Add("Оплата картой [" + op.Ref + "] на сумму " + op.Amount.ToString(2) + " от " +
                                    op.DateBegin + " записана в файл операций по картам по ответу кассира",
                                lmWarning);
      }
      Tie(db, op.Id, row);
      tx.Commit();
    } catch (const std::exception& e) {
      // Nothing kept: the next turn writes it.
      FLastError = e.what();
      JournalLogError("TieCarriedOutCharges", FLastError);
    }
  }
}

std::optional<TCardOp> TCardJournal::CancelOf(const TCardOp& Charge, bool* Ok) {
  return ReadOne("WHERE [method] = 'emergencycancel' AND [op_id] > ? AND [op_id] < COALESCE((SELECT MIN([op_id]) "
                 "FROM [card_ops] WHERE [method] = 'pay' AND [op_id] > ? AND [state] <> ?), 9223372036854775807) "
                 "ORDER BY [op_id] DESC LIMIT 1;",
                 {std::to_string(Charge.Id), std::to_string(Charge.Id), std::to_string(kCardOpPrepared)}, Ok);
}

std::vector<TCardOp> TCardJournal::OpenRefunds() {
  std::vector<TCardOp> ops;
  if (!ReadAll("WHERE [method] IN ('return', 'cancel') AND [state] = ? ORDER BY [op_id];",
               {std::to_string(kCardOpSent)}, &ops))
    JournalLogError("OpenRefunds", FLastError);
  return ops;
}

std::vector<std::pair<TCardOp, TCardOp>> TCardJournal::OpenCancels(bool* Ok) {
  std::vector<std::pair<TCardOp, TCardOp>> open;
  bool all = true;
  for (TCardOp& charge : Unresolved(&all)) {
    bool read = true;
    std::optional<TCardOp> cancel = CancelOf(charge, &read);
    all = all && read;
    if (cancel && cancel->State == kCardOpSent) open.emplace_back(std::move(charge), std::move(*cancel));
  }
  if (Ok) *Ok = all;
  return open;
}

std::optional<TCardOp> TCardJournal::OpenChargeOf(const std::string& Id, const std::string& Receipt, bool* Ok) {
  for (TCardOp& charge : Unresolved(Ok))
    for (const json& k : charge.PayKeys)
      if (k.is_array() && k.size() == 2 && k[0] == Id && k[1] == Receipt) return std::move(charge);
  return std::nullopt;
}

std::optional<TCardOp> TCardJournal::CancelInDoubt(const std::string& Id, const std::string& Receipt, bool* Ok) {
  for (auto& [charge, cancel] : OpenCancels(Ok))
    for (const json& k : charge.PayKeys)
      if (k.is_array() && k.size() == 2 && k[0] == Id && k[1] == Receipt) return charge;
  return std::nullopt;
}

TCardJournal& ProgramCardJournal(const std::string& DBFolder) {
  static std::unique_ptr<TCardJournal> journal;
  if (!journal || journal->Folder() != DBFolder) journal = std::make_unique<TCardJournal>(DBFolder);
  return *journal;
}

}  // namespace tp
