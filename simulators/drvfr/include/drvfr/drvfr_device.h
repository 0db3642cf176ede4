#pragma once
// The device behind the "Addin.DrvFR" stand-in: one Shtrih-M register with
// its tables, money and operation registers, fonts, modes, fiscal storage
// and the journal of what it printed. The driver library keeps one device
// for the whole process; every driver object created from the class talks
// to it, so a test reads here what the register did. A test reaches it
// through the library's export "DrvfrSimDevice" (dlopen the file the
// registry names, then dlsym), and sets it up or injects failures the same way.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tp::sim {

// Money as a count of 1/10000, as the driver's currency properties carry it.
using DrvfrMoney = int64_t;

struct DrvfrField {
  std::string name;
  bool text = false;  // else an integer
  int size = 0;       // bytes (integers) or characters (texts)
  int64_t min = 0, max = 0;
};

struct DrvfrTable {
  std::string name;
  int rows = 1;
  std::vector<DrvfrField> fields;  // field n is fields[n-1]
  std::map<std::pair<int, int>, std::string> text;   // (row, field) -> value
  std::map<std::pair<int, int>, int64_t> number;     // (row, field) -> value
};

struct DrvfrFont {
  int print_width = 0;  // dots
  int char_width = 0;
  int char_height = 0;
};

// One registered line of a fiscal receipt.
struct DrvfrItem {
  std::string name;
  int operation = 0;        // 1 sale (приход), 2 return of sale, 3 purchase (расход), 4 return of purchase
  DrvfrMoney price = 0;
  double quantity = 0;
  DrvfrMoney summ = 0;      // the line total the register took
  bool summ_given = false;  // the total came from Summ1, not price x quantity
  int department = 0;
  int tax = 0;
  DrvfrMoney tax_value = 0;
  bool tax_value_given = false;
  int item_sign = 0;        // PaymentItemSign, 0 on the older path
  int payment_sign = 0;     // PaymentTypeSign
  std::string unit;         // tag 1197
  bool fn_operation = false;  // registered by FNOperation (else Sale, Buy, ...)
};

struct DrvfrTag {
  int number = 0;
  int type = 0;
  std::string value;
};

// A document the register printed, in the order printed.
struct DrvfrDocument {
  // "receipt", "nonfiscal", "text" (lines outside any document), "x_report",
  // "z_report", "cash_in", "cash_out", "open_shift"
  std::string kind;
  int check_type = 0;  // receipts: 0 sale, 1 purchase, 2 return of sale, 3 return of purchase
  std::vector<DrvfrItem> items;
  std::vector<std::string> lines;  // printed text lines
  DrvfrMoney payments[16] = {};    // Summ1..Summ16 of the close
  DrvfrMoney total = 0;            // sum of the item totals
  DrvfrMoney paid = 0;             // sum of the payments
  DrvfrMoney change = 0;
  DrvfrMoney amount = 0;           // cash in and out
  int tax_type = 0;
  bool closed = false;
  bool cancelled = false;
  int fd_number = 0;        // fiscal-storage document number, 0 when none
  uint32_t fiscal_sign = 0;
  double when = 0;          // days since 1899-12-30
  int cuts = 0;
  std::string document_name;  // non-fiscal title
  int document_number = 0;
  std::vector<DrvfrTag> tags;
  std::string customer_email;
  int number = 0;  // the register's document number (OpenDocumentNumber after it), 0 for none
};

struct DrvfrDevice {
  // Driver identity.
  int major = 4, minor = 15, release = 0, build = 612;
  std::string version = "4.15.0.612";

  // Model and connection.
  int model_id = 16;
  std::string model_name = "ШТРИХ-М-01Ф";
  std::string com_port = "COM1";  // the port a COM connection must name
  std::string ip_address = "127.0.0.1";
  int tcp_port = 7778;

  // Status.
  int mode = 4;           // 2 shift open, 3 shift over 24 hours, 4 shift closed, 8 open document
  int advanced_mode = 0;  // 3 waiting for print continuation, 5 printing a long report
  bool paper = true;
  bool drawer_open = false;
  int drawer_opened = 0;  // count of OpenDrawer
  int session_number = 0; // last closed shift
  int receipt_number = 0; // last document number of the register
  int operator_number = 30;
  bool battery_low = false;
  std::string serial_number = "0012345678901234";  // the register's own

  // Fiscal storage.
  bool fn = true;          // a 54-FZ register with a fiscal storage
  bool fiscalized = true;
  std::string fn_serial = "9999078900012345";
  std::string kkt_reg_number = "0000000001012345";
  std::string inn = "7700123456";
  int fd_number = 1;       // last fiscal-storage document (1: the fiscalisation)
  // Documents the fiscal storage holds for the data operator: the last
  // unsent_documents storage numbers, up to fd_number. Nothing is sent.
  int unsent_documents = 0;
  int free_registrations = 11;
  int registration_count = 1;
  // The driver names the storage's number of the last document
  // (LastDocumentFNNumber); false: a driver without that member, which
  // answers a request of it as any unknown name. Fresh devices take false
  // when TILLPOST_DRVFR_NO_FN_LINK is set (not empty).
  bool fn_link = true;
  // Reads of these members fail as the driver failing while serving them.
  std::set<std::string> failing_reads;

  DrvfrMoney cash_registers[256] = {};
  std::set<int> unsupported_registers;  // GetCashReg answers 115 for these
  int operation_registers[256] = {};

  std::map<int, DrvfrTable> tables;
  std::vector<DrvfrFont> fonts;

  std::vector<DrvfrDocument> journal;
  int open_document = -1;  // index in the journal of the open receipt or non-fiscal document

  // The register's clock (days since 1899-12-30); 0: the host's local time.
  double clock = 0;

  // Result codes to answer instead of working, by method name in lower case:
  // each call of the method takes the next one; a code of 0 lets the call work.
  std::map<std::string, std::deque<int>> inject;
  // Result codes to answer after the method did its work (a register that
  // printed but reported a failure), the same way.
  std::map<std::string, std::deque<int>> inject_after;
  // ResultCodeDescription by code, in place of the driver's own texts.
  std::map<int, std::string> descriptions;
  // Every method called, in order, as the driver names it; property reads and
  // writes are counted in accesses.
  std::vector<std::string> calls;
  int accesses = 0;
  // Requests the real driver would have refused as malformed (unknown member,
  // value of the wrong kind): a test that makes one has a fault.
  std::vector<std::string> violations;
  // Driver settings as last written by a client.
  std::map<std::string, std::string> settings;
  bool connected = false;
  bool port_locked = false;
  int dialogs_shown = 0;
  // Documents already written to the printout file (see the driver library).
  size_t printed = 0;
  // Documents already kept in the state's documents file.
  size_t saved = 0;

  // A fresh register: defaults, tables, fonts, empty journal.
  DrvfrDevice();
  // Back to a fresh register: defaults, tables, fonts, empty journal.
  void Reset();
  // The next answers of a method (name in any case).
  void Inject(const std::string& method, std::vector<int> codes);
  void InjectAfter(const std::string& method, std::vector<int> codes);
  // Calls of a method so far.
  int Count(const std::string& method) const;
  // Documents of a kind.
  std::vector<const DrvfrDocument*> Documents(const std::string& kind) const;
  // Reads and writes of tables for the test's set-up.
  std::string TableText(int table, int row, int field) const;
  int64_t TableNumber(int table, int row, int field) const;
  void SetTable(int table, int row, int field, const std::string& value);
  void SetTable(int table, int row, int field, int64_t value);
};

}  // namespace tp::sim

// The export a test calls: the library's one device.
extern "C" tp::sim::DrvfrDevice* DrvfrSimDevice();
