// libFuzzer target: the server's replies as each worker reads them into the
// local databases. The first byte picks the worker, the rest is the reply
// (the connection hands on only JSON objects within the nesting limit, so
// other text is skipped).
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "exchange/balance_processor.h"
#include "exchange/check_pays_processor.h"
#include "exchange/send_cash_processor.h"
#include "exchange/send_pays_processor.h"
#include "exchange/services_proc.h"
#include "exchange/status_processor.h"
#include "exchange/users_processor.h"
#include "foundation/db_schema.h"
#include "foundation/global_vars.h"
#include "foundation/json_writer.h"
#include "foundation/sqlite_db.h"
#include "operations/pay_record.h"
#include "platform/dispatcher.h"

namespace {

// Temporary folder of the run, with a trailing "/"; it stays empty when mkdtemp fails, and the
// paths built from it are then relative to the working folder.
std::string g_dir;

// Registered with atexit, so the databases and key file written under the folder are removed at
// exit; errors go into the error code and are ignored.
void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

// The workers with their database open, as while they run.
template <typename Worker>
struct Opened : Worker {
  // Passes every argument after the database path, by value, to the worker's own constructor, then
  // opens the database into FDB as the worker's thread would before Execute; no thread is started.
  template <typename... A>
  explicit Opened(const std::string& db, A... a) : Worker(a...) {
    this->FDB = std::make_unique<tp::TSQLiteDB>(db);
  }
  // Empty, so the object can be built and its reply parsers called directly.
  void Execute() override {}
  using Worker::FDB;
};

struct CheckPays : Opened<tp::TCheckPaysProcessor> {
  CheckPays() : Opened(tp::GlobalVars().PaymentsDB, 1) {}
  bool Read(const nlohmann::json& r) { return ParsCheckResponse(r); }
};

struct Services : Opened<tp::TServicesProc> {
  Services() : Opened(tp::GlobalVars().ServicesDB, tp::stGetServices, std::string(), 1) {}
  // ParseServices runs only when PrepareForReply succeeds.
  bool Read(const nlohmann::json& r) { return PrepareForReply() && ParseServices(r); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkdtemp rewrites the trailing X's in place, hence a modifiable string passed through data().
  std::string tmpl = (std::filesystem::temp_directory_path() / "reply-fuzz-XXXXXX").string();
  if (char* p = ::mkdtemp(tmpl.data())) g_dir = std::string(p) + "/";
  std::atexit(RemoveDir);
  ::setenv("XDG_DATA_HOME", (g_dir + "xdg").c_str(), 1);
  tp::WriteKeyFile(g_dir + "UserData/Config/Keys.ini", {"Qw7#kLp", "Zx9!mNb", "Hy3$Tr", "Uv5%We8&", "Io2^Pa4*Sd6("},
                   {"12", "34", "567", "890"});
  tp::InitGlobalVars(g_dir + "Program/", {}, true);
  // Zero retry delay, so a busy database does not stall each input.
  tp::TSQLiteDB::SetDefaultRetryDelay(std::chrono::milliseconds(0));
  // The workers hand values to the main thread: this one.
  static tp::platform::Dispatcher main_thread;
  tp::platform::SetMainDispatcher(&main_thread);
  // Without the install databases no worker could open its file, so the run stops.
  if (!tp::db_schema::CreateInstallDatabases(tp::GlobalVars().DatabasePath)) std::abort();
  tp::TSQLiteDB db(tp::GlobalVars().PaymentsDB);
  // One payment in ToSend state with a server id, so the payment replies have a stored row to act
  // on.
  db.ExecSQL(
      "INSERT INTO payments (id, receipt, service, date_pay, amount_pl, amount_kl, shift_id, person_id, "
      "server_status, server_id, price) VALUES ('p1', '1', 15, '2024-05-01 10:00:00', 100, 100, 1, 1, ?, 1001, 100)",
      {tp::StatusCode(tp::TPayStatus::ToSend)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Byte 0 is only the selector; the JSON is parsed from the bytes after it.
  const nlohmann::json reply = tp::JsonParse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  // Only JSON objects go on, as the connection hands on.
  if (reply.is_discarded() || !reply.is_object()) return 0;
  // Example: selector byte 200 gives 200 % 7 = 4, the cash worker; remainder 6 reaches default.
  switch (data[0] % 7) {
    case 0: {
      Opened<tp::TSendPaysProcessor> w(tp::GlobalVars().PaymentsDB, 1);
      tp::TSQLiteDB db(tp::GlobalVars().PaymentsDB);
      // The send-pays parser gets a second connection with the other databases attached.
      tp::TSendPaysProcessor::AttachDatabases(db);
      (void)w.ParsResponse(db, reply);
      break;
    }
    case 1: {
      CheckPays w;
      (void)w.Read(reply);
      break;
    }
    case 2: {
      Opened<tp::TStatusProcessor> w(tp::GlobalVars().SettingsDB, 1);
      (void)w.UpdateConfig(reply);
      break;
    }
    case 3: {
      Opened<tp::TUsersProcessor> w(tp::GlobalVars().UsersDB, 1);
      (void)w.ParsResponse(reply);
      break;
    }
    case 4: {
      Opened<tp::TSendCashProcessor> w(tp::GlobalVars().CashDB, 1);
      (void)w.ParsResponse(reply);
      break;
    }
    case 5:
      (void)tp::TBalanceProcessor::UpdateBalance(reply.contains("balance") ? reply["balance"] : reply);
      break;
    default: {
      Services w;
      (void)w.Read(reply);
      break;
    }
  }
  return 0;
}
