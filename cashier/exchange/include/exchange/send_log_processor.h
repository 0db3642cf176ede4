#pragma once
// Log upload ("sendlog"), started by the server's command outside the queue:
// per requested day the day's log files, the configuration files, a dump of
// the settings tables and the requested databases are packed into one 7z
// archive and posted; the request can ask the server to mail a report of the
// terminal's devices, its cash and the archived files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/custom_processor.h"
#include "foundation/money.h"

namespace tp {

// What the report reads of the terminal cash store ("Money.ini").
struct TTerminalCash {
  struct TLine {
    Money denomination;
    int count = 0;
  };
  std::string currency = "руб.";  // display name of the store's currency
  std::vector<TLine> notes, coins;
};
using TTerminalCashReader = std::function<TTerminalCash()>;
// The reader of every new worker. The default reads the installation's
// "Money.ini" with ReadTerminalCashStore; an empty one restores the default.
void SetTerminalCashReader(TTerminalCashReader reader);
// The counts of the encrypted cash store FileName, every denomination of its
// currency in the currency table's order (read errors are logged by the store).
TTerminalCash ReadTerminalCashStore(const std::string& FileName);

// Texts of the device states in the report.
std::string BillValidatorStatusText(int status);
std::string PrinterStatusText(int status);
// " <denomination> <currency>:" filled with blanks to 20 characters, then "| <count>".
std::string FormatMoneyLine(const std::string& currency, int count, Money value);

// A file's identity: the device it lies on and its inode.
struct TFileId {
  std::uint64_t dev = 0, ino = 0;
  friend bool operator==(const TFileId&, const TFileId&) = default;
};
// The identities of the files that never leave the point, whatever name
// they are found under: the key file, the files of the certificate folder
// and, with `databases`, those of the database folder.
std::vector<TFileId> SecretFileIds(bool databases);
// Why the file open as `fd`, found in the folder open as `folder`, may not
// be uploaded ("" when it may): it is not a regular file, has more than one
// link, is one of `secrets`, or lies on another device or mount than the
// folder (a file mounted over a name in it).
std::string UploadRefusal(int fd, int folder, const std::vector<TFileId>& secrets);
// Opens `path` for an upload: a file lying in the folder `base`, reached
// without following a link (each folder on the way is opened from the one
// before it, links refused), that UploadRefusal lets go. The folder itself
// may be a link, as the installation lays it out. -1 with the reason when
// refused.
int OpenForUpload(const std::string& base, const std::string& path, const std::vector<TFileId>& secrets,
                  std::string* why);

class TSendLogProcessor : public TCustomProcessor {
 public:
  explicit TSendLogProcessor(std::int64_t thread_id = 0);
  ~TSendLogProcessor() override;

  // The command's parameter object; without it the worker does nothing.
  void SetParamsJSON(const nlohmann::json& params) { FParamsJSON = params; }
  // The time of the report and of "today"; tests replace it.
  std::function<std::chrono::system_clock::time_point()> Now;

  const std::vector<std::string>& SendFiles() const { return FSendFiles; }
  const std::vector<std::string>& ReportLines() const { return FAddidedFiles; }
  const std::string& ZippedDir() const { return FZippedDir; }
  const std::string& ForZipDir() const { return FForZipDir; }

 protected:
  void Execute() override;

 private:
  struct TDay {
    int year, month, day;
  };

  void GetSendLogRequest(nlohmann::json& request);
  void CollectDay(int flags, const TDay& day);
  void WriteSettingsDump(const std::string& path);
  void AddCashReport();
  std::string SettingValue(const std::string& key, const std::string& def);
  void DeleteSendFiles();

  std::vector<std::string> FSendFiles;
  std::string FZippedDir;
  std::string FForZipDir;
  std::vector<std::string> FAddidedFiles;
  nlohmann::json FParamsJSON;
  TTerminalCashReader FCashReader;
  bool FArchiveFailed = false;
};

}  // namespace tp
