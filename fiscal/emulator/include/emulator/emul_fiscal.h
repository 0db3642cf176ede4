#pragma once
// The register class of Mockreg: a register without hardware. Fiscal state
// lives in TKKMEmulator; every receipt and report is laid out as rich text of
// 42-character lines and goes to the preview form.
#include <functional>
#include <memory>
#include <string>

#include "emulator/kkm_emulator.h"
#include "emulator/print_preview.h"
#include "emulator/receipt_output.h"
#include "fiscal/abstract_fiscal.h"
#include "foundation/log.h"
#include "foundation/money.h"

namespace tp {

// What the register object is built on; tests give their own.
struct TEmulatorEnvironment {
  std::string DBFile;  // "FREmul.db"
  std::function<std::unique_ptr<IReceiptOutput>()> MakeOutput;
  std::function<TDateTime()> Now;  // local time
  // Shows the settings dialog; true when it was saved.
  std::function<bool(const std::string& DBFile, IReceiptOutput& Output)> ShowSettings;
};

// "FREmul.db" in the database folder; the preview window when the host runs
// a window system, else files in "UserData/Temp/Mockreg/".
TEmulatorEnvironment DefaultEmulatorEnvironment();

class TEMUL_Fiscal : public TAbstartctFiscal {
 public:
  static constexpr int32_t kPaperWidth = 42;

  TEMUL_Fiscal(uint32_t AppHandle, TEmulatorEnvironment Env);
  ~TEMUL_Fiscal() override;
  // The virtual constructor the library registers.
  static std::unique_ptr<TAbstartctFiscal> Create(uint32_t AppHandle);

  using TAbstartctFiscal::PrintString;

  int32_t GetPaperWidth() override { return kPaperWidth; }
  std::string GetMeanOfPaymentName(int32_t Index) override { return MeanName(Index); }
  void SetLogName(const std::string& Name) override { FLog.SetLogName(Name); }
  std::string GetLogName() override { return FLog.LogName(); }
  std::string GetIniSection() override { return "Mockreg"; }

  bool Connect(int32_t MaxCount) override;
  bool Disconnect() override;
  bool SendDigitalReceipt(const std::string&) override { return true; }
  bool OpenCheck(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment, int32_t ReceiptNo,
                 const std::string& ReceiptTitle) override;
  bool RegisterOperation(const std::string& Name, double Price, double Quantity, int32_t Department,
                         TJsonArg Param) override;
  bool PrintString(const std::string& Str, bool Bold, bool Log) override;
  bool CloseCheck(double Summ) override;
  bool CancelCheck() override;
  bool CutPaper() override;
  bool IsFiscalReady() override { return true; }
  bool XReport() override;
  bool ZReport(int32_t Dst) override;
  bool ShowProperties() override;
  bool CashIncome(double Summa) override;
  bool CashOutcome(double Summa) override;
  TJsonReply GetSmallXReport() override;
  TJsonReply GetXReport() override;
  TJsonReply GetLastDocData() override;
  int32_t OpenShift(const std::string& Descr) override;
  int32_t GetLastDocNumber() override;
  bool OpenCashBox(int32_t CashBoxIndex) override;
  TJsonReply GetFullStatus() override;
  bool IsConnected() override { return FConnected; }
  bool Is54FZ() override { return true; }
  TJsonReply GetSmallOFDData() override;
  TJsonReply GetTables(int32_t Types) override;
  bool ReceiptBufferOpen() override;
  bool ReceiptBufferClose() override;
  bool SetCashierName(const std::string&) override { return true; }
  bool AddBankAgentData(TJsonArg) override { return true; }

  // 1 "НАЛИЧНЫМИ", 2 "ЭЛЕКТРОННЫМИ", 3 "КРЕДИТ", 4 "АВАНС", 5 "ОБМЕН", else "".
  static std::string MeanName(int32_t Index);

  TKKMEmulator& KKM() { return *FKKM; }
  TPrintPreviewForm& Preview() { return *FPreview; }

 private:
  enum class TLineKind { Normal, Bold, Large };

  void BeginRTF();
  void EndRTF();
  void PrintRTF();
  void PrintRTFPreview();
  // The entry of a line of visible text (escaped here).
  std::string LineEntry(TLineKind Kind, const std::u16string& Text) const;
  void AddLine(TLineKind Kind, const std::u16string& Text);
  void InsertLine(size_t Index, TLineKind Kind, const std::u16string& Text);
  void BuildShiftReport();
  void ReportTitle(const char* Title);
  std::u16string Prefix() const;

  TLog& FLog;
  TEmulatorEnvironment FEnv;
  int32_t FFRReceiptType = 0;
  Money FMeansAmount;
  bool FConnected = false;
  std::unique_ptr<TKKMEmulator> FKKM;
  bool FisFiscal = false;
  std::unique_ptr<TPrintPreviewForm> FPreview;
};

}  // namespace tp
