#pragma once
// A register that speaks the Alfa-Project serial protocol, on a
// pseudo-terminal: the code under test opens SlavePath() as its serial port.
// It checks every request frame (checksum, password, field formats), keeps
// the register's state (shift, documents, drawer, per-shift sums, fiscal
// storage documents), can inject faults per command, and journals every
// command it served.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pseudo_terminal.h"

namespace tp::sim {

namespace alfawire {
struct TRequest;
}

// A fault for the next replies to one command code.
struct TAlfaFault {
  int error = 0;              // device error code to answer (0: none)
  int delay_ms = 0;           // wait before answering
  bool silent = false;        // answer nothing
  bool wrong_id = false;      // answer with another packet id
  bool bad_checksum = false;  // answer with a wrong checksum
  std::string garbage;        // bytes sent before the STX
  std::string trailing;       // bytes sent after the frame
  bool one_byte_chunks = false;
  std::string raw;            // bytes sent instead of the reply frame
  int times = 1;              // how many commands it hits; -1 every one
};

struct TAlfaCommand {
  std::string code;
  std::vector<std::string> fields;  // UTF-8 (texts from people decoded from the OEM code page)
  int error = 0;                    // the code the simulator answered
};

// A document of the fiscal storage.
struct TAlfaFNDocument {
  uint32_t number = 0;
  uint8_t type = 0;       // 2 shift opened, 3 receipt, 5 shift closed
  uint8_t operation = 0;  // receipts: 1 sale, 2 purchase, 3 return of sale, 4 return of purchase
  int64_t amount = 0;     // kopecks
  uint32_t sign = 0;
  uint16_t shift = 0;
};

struct TAlfaState {
  bool shift_open = false;
  bool shift_over_24 = false;
  uint16_t shift_number = 0;
  uint32_t doc_number = 0;  // every document printed
  int64_t cash = 0;         // kopecks in the drawer
  int open_mode = 0;        // 0 none, 1 non-fiscal, 2 receipt, 3 cash document
  // Sums of the current shift, kopecks: by operation and payment type 0..4.
  int64_t sales[5] = {}, sale_returns[5] = {}, purchases[5] = {}, purchase_returns[5] = {};
  int64_t cash_in = 0, cash_out = 0;
  int receipts = 0;  // fiscal receipts closed in the shift
  std::vector<TAlfaFNDocument> fn_documents;
  std::vector<std::string> printed;  // lines of the documents, UTF-8
};

class TAlfaSimulator {
 public:
  struct Options {
    std::string password = "ZEBQ";
    std::string firmware_build = "4420";
    std::string line_width = "48";
    int ffd_code = 2;
    int64_t cash = 0;  // kopecks in the drawer at start
    std::string journal_file;  // when set, every command is appended as a line
    std::string tape_file;     // when set, every printed line is appended to it
  };

  TAlfaSimulator();
  explicit TAlfaSimulator(Options options);
  ~TAlfaSimulator();
  TAlfaSimulator(const TAlfaSimulator&) = delete;
  TAlfaSimulator& operator=(const TAlfaSimulator&) = delete;

  const std::string& PortPath() const { return pty_.SlavePath(); }

  void InjectFault(const std::string& code, const TAlfaFault& fault);
  void ClearFaults();
  // Fault for the presence check: no ACK (silent) or another byte.
  void SetPingAnswer(std::optional<char> answer);
  void SetPrinterStatus(int digit);
  void SetSetting(int table, int index, const std::string& utf8);
  void SetParameter(int param, const std::string& value);
  // Moves the shift's opening back by so many hours.
  void AgeShift(int hours);
  // Adds a document to the fiscal storage directly (archive tests).
  void AddFNDocument(uint8_t type, const std::string& hex_data);

  TAlfaState State() const;
  std::vector<TAlfaCommand> Journal() const;
  void ClearJournal();
  // Commands of the journal with this code.
  std::vector<TAlfaCommand> Served(const std::string& code) const;
  // Requests that broke the protocol (bad frames, bad fields), one text each.
  std::vector<std::string> Violations() const;
  // Requests received in all, frames and presence checks.
  int Requests() const;

 private:
  struct Impl;
  void Run();
  void Handle(const alfawire::TRequest& req);
  void Reply(uint8_t id, const std::string& code, int error, const std::string& data, const TAlfaFault* fault);

  platform::PseudoTerminal pty_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tp::sim
