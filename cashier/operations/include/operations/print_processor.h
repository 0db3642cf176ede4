#pragma once
// Prints one receipt from a receipt template ("<name>.chk" in the receipt
// templates folder: a UTF-8 JSON object with the receipt's lines), filled
// from the receipt's parameters. It raises events; the caller binds them to
// the fiscal connector. One processor per receipt, main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/log.h"

namespace tp {

class TFiscalPluginConnector;

using TOnPrintString = std::function<bool(const std::string& Line, bool Bold)>;
using TOnOpenCheck = std::function<bool(bool ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                        int32_t ReceiptNo, const std::string& ReceiptTitle)>;
using TOnPrintCommand = std::function<bool()>;
using TOnCloseCheck = std::function<bool(double CashIn)>;
using TOnRegisterOpration = std::function<bool(const std::string& Name, double Price, double Quantity,
                                               int32_t Department, const nlohmann::json& Param)>;
using TOnGetPaperWidth = std::function<int32_t()>;
using TOnAddBankAgentData = std::function<bool(const nlohmann::json& Data)>;

// Line alignment.
enum : int { kAlignLeft = 0, kAlignRight = 1, kAlignCenter = 2, kAlignBoth = 3 };

class TPrintProcessor {
 public:
  // Characters per line when the register gives no usable width.
  static constexpr int32_t kDefaultPaperWidth = 48;

  TPrintProcessor();

  // Completes the parameters with the point's data and the cashier's name and
  // prints the receipt. True when printed or when the template disables
  // printing; false (the cause logged) otherwise.
  bool PrintCheckFromShablon(const nlohmann::json* Params);
  // Prints with the parameters as given.
  bool PrintCheck(const nlohmann::json& Params);
  // Prints or registers one template line; true for none.
  bool PrintLine(nlohmann::json* Line);

  // Loads "<name>.chk"; a missing file, a name with a folder part, text that
  // is no JSON object or an empty object give the built-in template.
  void SetTemplateName(const std::string& Name);
  const std::string& TemplateName() const { return FTemplateName; }
  // The loaded file; "" for the built-in template.
  const std::string& TemplateFile() const { return FTemplateFile; }
  const nlohmann::json& Template() const { return FTemplate; }
  const nlohmann::json& Parameters() const { return FParametrs; }
  int32_t PaperWidth() const { return FPaperWidth; }
  void SetPaperWidth(int32_t Width) { FPaperWidth = Width < 1 ? kDefaultPaperWidth : Width; }

  // Wraps the text at blanks into lines of exactly PaperWidth characters,
  // aligned; the lines joined with CR LF.
  std::string FormatPrinterLine(const std::string& Str, int Align, const std::string& Separator) const;
  // 0 left, 1 right, 2 centre, 3 both ("center", "right", "both", trimmed, any case).
  static int GetAlign(const std::string& AlignText);
  // Logs the line to the log "Print" and prints it.
  bool DoPrintString(const std::string& Str, bool Bold);

  // The template used when no file gives one.
  static nlohmann::json BuiltInTemplate();

  TOnPrintString OnPrintString;
  TOnOpenCheck OnOpenCheck;
  TOnPrintCommand OnPrintReady;
  TOnCloseCheck OnCloseCheck;
  TOnRegisterOpration OnRegisterOpration;
  TOnGetPaperWidth OnGetPaperWidth;
  TOnPrintCommand OnCutCheck;
  TOnAddBankAgentData OnAddBankAgentData;
  TOnPrintCommand OnCutPaperAfterPrint;

 private:
  bool RegisterItems();
  bool PrintText(const nlohmann::json& Line);
  void AddTerminalInformation();
  void SendAgentData();
  void LogBoth(const std::string& Text, TLogMsgType Kind);

  TLog& FLog;
  std::string FTemplateName;
  std::string FTemplateFile;
  nlohmann::json FTemplate;
  int32_t FPaperWidth = kDefaultPaperWidth;
  nlohmann::json FParametrs = nlohmann::json::object();
};

// Binds the processor's events to the connector as the cashier's windows do.
void BindPrintProcessor(TPrintProcessor& Processor, TFiscalPluginConnector& Connector);

}  // namespace tp
