#pragma once
// The device behind the "AddIn.Fptr10" stand-in: one ATOL register with its
// shift, open receipt, drawer cash, shift counters, printed documents and
// device settings. The driver library keeps one device for the process;
// every driver object made from the class talks to it. A test reaches it
// through the library's export "Fptr10SimDevice" (dlopen the file the
// registry names, then dlsym), reads what the register did and injects
// failures there.
//
// The driver's constants (parameter ids, data types, receipt, payment and
// tax types, ports, settings) are values of 65536 and above, so that no one
// of them can be taken for a fiscal tag number or a device setting number.
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "automation/automation.h"

namespace tp::sim {

// The value of a driver constant by its name; throws for an unknown name.
int32_t Fptr10Constant(const std::string& name);
// The name of a constant's value, or "" when no constant has it.
std::string Fptr10ConstantName(int32_t value);
// Every constant name, in value order.
const std::vector<std::string>& Fptr10ConstantNames();

// The parameters a method was called with (setParam since the previous
// method), keyed by id (constant values or tag numbers).
struct Fptr10Request {
  std::string method;
  std::map<int32_t, automation::Variant> params;
  int32_t error = 0;  // the code the method ended with
  bool Has(int32_t id) const { return params.count(id) != 0; }
  const automation::Variant& Param(int32_t id) const;  // throws when missing
};

struct Fptr10Line {
  std::string name;
  int64_t price = 0;     // kopecks
  double quantity = 0;
  int64_t total = 0;     // kopecks
  int32_t tax = 0;       // a LIBFPTR_TAX_ constant
  int32_t item_type = 0;     // tag 1212
  int32_t payment_mode = 0;  // tag 1214
  int64_t tax_sum = 0;
};

struct Fptr10Document {
  // "receipt", "nonfiscal", "x_report", "z_report", "cash_in", "cash_out", "open_shift"
  std::string kind;
  int32_t receipt_type = 0;        // receipts: a LIBFPTR_RT_ constant
  std::vector<Fptr10Line> lines;
  std::vector<std::string> text;   // printed text lines
  std::map<int32_t, int64_t> payments;  // LIBFPTR_PT_ constant -> kopecks
  int64_t total = 0, change = 0, amount = 0;
  std::string cashier;             // tag 1021 at the operator login before it
  std::map<int32_t, std::string> agent_tags;  // 1005 ... 1171 set before the close
  int32_t number = 0;              // document number
  std::time_t time = 0;            // when it was printed (the device's clock)
  int32_t fn_number = 0;           // the fiscal storage's number (receipts), 0 for none
  int32_t fiscal_sign = 0;
};

struct Fptr10Fault {
  int32_t code = 0;
  std::string description;
  int times = 1;  // -1: every call
  int after = 0;  // calls that succeed before the first failing one
};

struct Fptr10Device {
  Fptr10Device();
  explicit Fptr10Device(int) {}  // fields at their defaults
  void Reset();  // back to a fresh registered device, faults and journal cleared

  // Identity and driver.
  std::string version = "10.9.4.0";
  int32_t model = 67;
  std::string model_name = "АТОЛ 11Ф";
  std::string unit_version = "5.8.100";
  std::string serial = "00106700012345";
  std::string fn_serial = "9960440300112233";
  std::string reg_number = "0000000001012345";
  std::string inn = "7701234567";
  std::string user_name = "ООО \"Тиллпост\"";
  std::string ofd_name = "ООО \"Такском\"";
  std::string ofd_inn = "7704211201";
  std::string place = "Москва, ул. Тверская, 1";
  int32_t tax_systems = 1;
  int32_t ffd_version = 105;
  int32_t fn_state = 3;
  bool fiscal = true;
  int32_t line_length = 42;
  // The driver knows LIBFPTR_PARAM_FN_DOCUMENT_NUMBER (the storage's number
  // of the last document, answered with LIBFPTR_DT_RECEIPT_STATE); false: a
  // driver without that constant, which answers a request of it as any
  // unknown name. Reset takes false when TILLPOST_FPTR10_NO_FN_LINK is set
  // (not empty).
  bool fn_link = true;
  // Reads of these names fail as the driver failing while serving them.
  std::set<std::string> failing_reads;
  // Open fails this many more times (connection not set up).
  int open_failures = 0;
  bool reachable = true;  // false: Open never succeeds

  // Connection.
  bool opened = false;
  std::map<int32_t, std::string> single_settings;   // applied
  std::map<int32_t, std::string> pending_settings;  // set, not applied yet
  std::map<int32_t, std::string> device_settings;   // setting number -> value
  int open_calls = 0;

  // Clock: the device's time is the system's plus this offset.
  int64_t clock_offset = 0;
  std::time_t Now() const;

  // Shift.
  bool shift_open = false;
  int32_t shift_number = 0;
  std::time_t shift_opened_at = 0;
  // Counters of the open shift, kopecks: (payment type, receipt type) -> sum.
  std::map<std::pair<int32_t, int32_t>, int64_t> payment_sums;
  int64_t cash = 0;
  int64_t cash_in_sum = 0, cash_out_sum = 0;
  int32_t cash_in_count = 0, cash_out_count = 0;

  // Open document.
  bool receipt_open = false;
  bool nonfiscal_open = false;
  Fptr10Document current;
  std::string cashier;  // last operator login

  // Numbers.
  int32_t last_document = 0;  // the last document's number
  int32_t receipt_number = 0; // receipts of the shift
  int32_t last_fn_document = 0;
  std::time_t last_document_time = 0;
  // Receipts the fiscal storage holds for the data operator: the last
  // ofd_unsent storage numbers, up to last_fn_document.
  int32_t ofd_unsent = 0;

  // Printing: checkDocumentClosed answers non-zero this many more times;
  // the closed document is reported unprinted until continuePrint.
  int check_closed_failures = 0;
  bool document_unprinted = false;
  int reboots = 0;

  std::vector<Fptr10Document> documents;  // printed, in order
  size_t saved = 0;                       // documents already in the state's documents file
  std::vector<std::string> loose_text;    // printText outside any document
  std::vector<Fptr10Request> requests;    // every method, in order
  std::vector<std::string> violations;    // calls the real driver would refuse or misread
  std::map<std::string, Fptr10Fault> faults;  // by method name, lower case

  // Sum of the shift's sales and returns of sales (every payment type).
  int64_t ShiftSales() const;
  int64_t ShiftSaleReturns() const;
  // The last request of that method, or nullptr.
  const Fptr10Request* LastRequest(const std::string& method) const;
  void Fail(const std::string& method, int32_t code, const std::string& description, int times = 1, int after = 0);
};

}  // namespace tp::sim
