#pragma once
// The one writer of a payment's status ("payments"."server_status"). Each
// step names the status it expects in its own statement, so a row that moved
// meanwhile (finished by the check at start-up, carried out, cancelled, sent)
// is never moved a second time:
//   insert -100 -> finish or carry-out -10 -> upload 10/11 (or -11 refused,
//   -109 invalid) -> status poll (final statuses, 1001 asked again);
//   -100 may be deleted; a final payment is cancelled (105, with its -105 row).
// A step runs in the caller's transaction when the connection has one open,
// else in its own. A database error throws ESQLiteError.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/sqlite_db.h"
#include "operations/pay_record.h"

namespace tp {

class TPayLifecycle {
 public:
  // DB is "payments.db" (other files attached as the steps say).
  explicit TPayLifecycle(TSQLiteDB& DB) : FDB(DB) {}

  // Stores a new row at -100 (the record must say so: a payment is always
  // stored before its receipt is printed).
  void Insert(const TPayRecord& R);
  // The receipt is on the register: -100 -> -10 with its document number,
  // and the shift it was printed in when given. False when the row is not at -100.
  bool Finish(const std::string& Id, const std::string& Receipt, std::int64_t KkmReceipt,
              std::optional<std::int64_t> ShiftId);
  // Deletes a row still at -100; false when it is not (or no longer) there.
  bool DeleteUnprocessed(const std::string& Id, const std::string& Receipt);
  // Moves a row still at -100 from the attached archive [arch] into the
  // working file: the given columns (both tables have them) are copied and
  // the archived row deleted. False when the archived row is not at -100.
  bool MoveUnprocessed(const std::string& Columns, const std::string& Id, const std::string& Receipt);

  // The cancellation of a payment the server cancelled.
  struct TCancel {
    std::string Id, Receipt;  // the payment
    std::string NewId;        // the cancellation row's id
    TSQLParam ServerId;       // the server's transaction of the cancel (null when not a number)
    std::int64_t ShiftId = 0, OperationType = 3, PaymentMean = 1, KkmReceipt = -1, PersonId = 0;
    TSQLParam InitialId;      // the payment's rowid
  };
  // Adds the cancellation row (-105, amounts negated) to the working file
  // and marks the payment in Schema ("main" or an attached archive) 105 with
  // cancel_id set. Answers the cancellation row's rowid; 0 when the payment
  // is not found, already cancelled or has no status of the server.
  std::int64_t Cancel(const std::string& Schema, const TCancel& C);

  // The upload: an invalid row -10 -> -109; a refused one -10 -> -11; a
  // taken one -10 -> its status (10 or 11) with the server's id. False when
  // the row was not at -10.
  bool MarkIncorrect(const std::string& Id, const std::string& Receipt);
  bool MarkRefused(const std::string& Id, const std::string& Receipt);
  bool StoreAccepted(const std::string& Id, const std::string& Receipt, std::int64_t ServerId, std::int64_t Status);
  // The refused rows back into the upload (-11 -> -10); their number.
  std::int64_t ReturnRefused();

  // The status poll: each (server id, status of the server) onto rows holding a
  // status of the server, all in one transaction.
  void StorePolled(const std::vector<std::pair<std::int64_t, std::int64_t>>& ServerIdStatus);
  // Its statement, for the log.
  static const char* PolledSQL();
  // The cashier asks for a payment's status again (1001: polled until final);
  // the number of rows changed.
  std::int64_t RequestStatus(std::int64_t ServerId);

 private:
  // One statement; the rows it changed.
  std::int64_t Run(const std::string& SQL, const TSQLParams& Params);

  TSQLiteDB& FDB;
};

}  // namespace tp
