/*
 * Reads one row of the payments view dataset into a TPayViewRow and finds the parameters file that
 * belongs to a row's payments file. Each field is looked up by name, and a missing column, a NULL
 * or a value that fails to convert becomes an empty optional (a default Money for amounts), so a
 * partial dataset never throws. ColumnNames lists the same names that FromDataset reads.
 */
#include "ui_core/pay_view_row.h"

#include <cctype>

#include "foundation/sqlite_query.h"
#include "platform/paths.h"

namespace tp {

namespace {

// A missing column and a NULL are both answered as nullopt.
std::optional<std::string> TextOf(TGCustomDataset& ds, const char* name) {
  TField* f = ds.FindField(name);
  if (!f || f->IsNull()) return std::nullopt;
  return f->AsString();
}

// A missing column, a NULL and a value AsInteger throws on all give nullopt.
std::optional<std::int64_t> IntOf(TGCustomDataset& ds, const char* name) {
  TField* f = ds.FindField(name);
  if (!f || f->IsNull()) return std::nullopt;
  try {
    return f->AsInteger();
  } catch (const std::exception&) {
    return std::nullopt;  // a text that is no number
  }
}

// Same rule as IntOf, for AsBoolean.
std::optional<bool> BoolOf(TGCustomDataset& ds, const char* name) {
  TField* f = ds.FindField(name);
  if (!f || f->IsNull()) return std::nullopt;
  try {
    return f->AsBoolean();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The text form is parsed first; only when it does not parse is AsCurrency tried, and a missing
// column, a NULL or a failed conversion gives a default Money.
Money MoneyOf(TGCustomDataset& ds, const char* name) {
  TField* f = ds.FindField(name);
  if (!f || f->IsNull()) return Money();
  bool ok = false;
  const Money m = Money::Parse(f->AsString(), &ok);
  if (ok) return m;
  try {
    return Money::FromDouble(f->AsCurrency());
  } catch (const std::exception&) {
    return Money();
  }
}

// A missing column, a NULL and an unconvertible value all give nullopt.
std::optional<TDateTime> DateOf(TGCustomDataset& ds, const char* name) {
  TField* f = ds.FindField(name);
  if (!f || f->IsNull()) return std::nullopt;
  try {
    return f->AsDateTime();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// True only for exactly six ASCII digits, such as 123456.
bool IsMonthName(const std::string& name) {
  if (name.size() != 6) return false;
  for (char c : name) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Receipt, Id and FromDB are plain strings and become empty when missing or NULL; every other
// field stays optional.
TPayViewRow TPayViewRow::FromDataset(TGCustomDataset& ds) {
  TPayViewRow r;
  r.RowId = IntOf(ds, "rowid");
  r.Acc = TextOf(ds, "acc");
  r.Name = TextOf(ds, "name");
  r.DatePay = DateOf(ds, "date_pay");
  r.StatusComment = TextOf(ds, "status_comment");
  r.AmountPl = MoneyOf(ds, "amount_pl");
  r.AmountKl = MoneyOf(ds, "amount_kl");
  r.AccParam = TextOf(ds, "acc_param");
  r.ServerId = IntOf(ds, "server_id");
  r.PersonId = IntOf(ds, "person_id");
  r.ServerStatus = IntOf(ds, "server_status");
  r.FullName = TextOf(ds, "full_name");
  r.ServiceId = IntOf(ds, "service_id");
  r.Receipt = TextOf(ds, "receipt").value_or(std::string());
  r.Id = TextOf(ds, "id").value_or(std::string());
  r.ReceiptParam = TextOf(ds, "receipt_param");
  r.Account = TextOf(ds, "account");
  r.KkmReceipt = IntOf(ds, "kkm_receipt");
  r.CancelId = IntOf(ds, "cancel_id");
  r.InitialId = IntOf(ds, "initial_id");
  r.IsError = BoolOf(ds, "is_error");
  r.IsFinal = BoolOf(ds, "is_final");
  r.MayBeReversed = BoolOf(ds, "may_be_reversed");
  r.MayBeSuspended = BoolOf(ds, "may_be_suspended");
  r.MayBeResumed = BoolOf(ds, "may_be_resumed");
  r.MayBeRepaid = BoolOf(ds, "may_be_repaid");
  r.MayBeCanceled = BoolOf(ds, "may_be_canceled");
  r.PaymentMeanName = TextOf(ds, "payment_mean_name");
  r.FromDB = TextOf(ds, "fromDB").value_or(std::string());
  return r;
}

// Built once on first call; the order matches the column list of the report select in
// RefreshPayView.
const std::vector<std::string>& TPayViewRow::ColumnNames() {
  static const std::vector<std::string> names = {
      "rowid",          "acc",          "name",           "date_pay",         "status_comment",
      "amount_pl",      "amount_kl",    "acc_param",      "server_id",        "person_id",
      "server_status",  "full_name",    "service_id",     "receipt",          "id",
      "receipt_param",  "account",      "kkm_receipt",    "cancel_id",        "initial_id",
      "is_error",       "is_final",     "may_be_reversed", "may_be_suspended", "may_be_resumed",
      "may_be_repaid",  "may_be_canceled", "payment_mean_name", "fromDB"};
  return names;
}

// A payments file in a folder named by six digits pairs with a parameters file that carries those
// digits: folder/123456/payments.db gives folder/123456/payments_param123456.db; any other folder
// gives folder/payments_param.db, and an empty FromDB gives an empty string.
std::string TPayViewRow::ParamsFile() const {
  if (FromDB.empty()) return std::string();
  const std::string folder = platform::ExtractFilePath(FromDB);
  // The trailing separator is dropped first so that ExtractFileName yields the folder's own name.
  const std::string month = platform::ExtractFileName(platform::ExcludeTrailingSlash(folder));
  if (IsMonthName(month)) return folder + "payments_param" + month + ".db";
  return folder + "payments_param.db";
}

}  // namespace tp
