#pragma once
// Folders, files and values of the installation, computed once at start from
// the folder of the running program: <program>/, and beside it UserData/,
// Data/, Site/ and Tools/.
#include <chrono>
#include <string>
#include <vector>

namespace tp {

struct TGlobalVars {
  std::chrono::system_clock::time_point StartTime;
  std::string AppPath;  // every folder ends with '/'
  std::string UserDataPath, ToolsPath, ConfigPath, FlagsPath, LogPath, PaysPath, SMSPath,
      DatabasePath, EncashmentsPath, ReceiptTemplatesPath, ReportsPath;
  std::string PaymentsDB, PaymentsParamDB, EncashmentsDB, SMSDB, FeeDB, ServicesDB, ServicesTmplDB,
      ServicesFindDB, DefDB, AdDB, AdStatDB, VipDB, SettingsDB, UsersDB, SenderDB, CashDB;
  std::string TerminalIni, SenderIni, HardwareIni, ConnectionIni, UpdaterIni, DevicesIni, DialingIni,
      MoneyIni, FiscalIni;
  // The file that holds the literal pieces of the built-in keys (mode 0600).
  std::string KeyFile;
  std::string HomePage, SitePath, SoundPath;
  bool DevMode = false;
  std::string CertFile;
  std::string CertPassword;  // never logged or shown
  std::string CertBody;
};

// The layout for a program folder and a command line (argv without the
// program name); reads "Terminal.ini" for the home page and the certificate.
TGlobalVars ComputeGlobalVars(const std::string& app_path, const std::vector<std::string>& args);

// The process-wide values. InitGlobalVars runs once before the program's main
// work (a second call does nothing unless forced, which tests use).
const TGlobalVars& GlobalVars();
void InitGlobalVars(const std::string& app_path, const std::vector<std::string>& args, bool force = false);
// Computes them from the running program and its stored command line.
void InitGlobalVarsFromProcess();
// Empties them, freeing their texts: a plug-in calls it when it is unloaded.
void ReleaseGlobalVars();

// True when the switch is on the command line as -name or /name (case ignored).
bool HasSwitch(const std::vector<std::string>& args, const std::string& name);

// Eight upper-case hexadecimal digits that identify the machine.
std::string GetVolumeSerial();

// Keys built at run time from the pieces in the key file (GlobalVars().KeyFile).
// Each answers an empty text when the key file is missing or malformed.
std::string GetMoneyStorageKey();   // 40 characters
std::string GetStringCipherKey();   // 40 characters
std::string GetTestCertSeed();      // 10 digits
std::string GetCertPassword();      // 32 or 208 upper-case hex digits, by GlobalVars().DevMode
std::string GetCertPassword(bool dev_mode);
std::string GetLogPassphrase(const std::string& login);  // 280 upper-case hex digits

// The certificate text of the file between its BEGIN/END CERTIFICATE lines, trimmed.
std::string ReadCertificateBody(const std::string& cert_file);

// Writes a key file with the given pieces (mode 0600). The installation uses
// it with its default pieces.
bool WriteKeyFile(const std::string& path, const std::vector<std::string>& money_pieces,
                  const std::vector<std::string>& seed_pieces);

}  // namespace tp
