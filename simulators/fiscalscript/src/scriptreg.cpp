// Scriptreg: a fiscal plug-in without a register. Each export records its
// call, sends the messages scripted for it through the host's callback and
// answers as scripted. Built without the optional exports
// (SCRIPTREG_WITHOUT_OPTIONAL) or without Connect and SetCashierName
// (SCRIPTREG_WITHOUT_CONNECT) for the host's binding tests.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "fiscal/fiscal_abi.h"
#include "fiscalscript/scriptreg_state.h"

#define SCRIPTREG_EXPORT __attribute__((visibility("default")))

namespace tp::sim {
namespace {

// One state shared by every export, built on the first call from any of them; ScriptregState hands
// the same object to the test so it can script answers and read the record.
TScriptregState& State() {
  static TScriptregState state;
  return state;
}

// Writes one code point as 1 to 4 UTF-8 bytes chosen by its size, e.g. 0xE9 becomes 0xC3 0xA9
// (0xC0|3, then 0x80|0x29).
void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Exactly Len units (a zero unit included), as UTF-8.
std::string Utf8(const char16_t* text, int32_t len) {
  std::string out;
  // A null pointer is recorded as the marker "<null>" instead of its text, so the call still shows
  // up in the record.
  if (!text) return "<null>";
  for (int32_t i = 0; i < len; ++i) {
    char32_t c = text[i];
    // A high unit followed by a low unit is joined into one code point, e.g. 0xD83D 0xDE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone or trailing surrogate is encoded as it
    // stands.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < len && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    PutUtf8(out, c);
  }
  return out;
}

// Brackets the text and appends the length the host passed, e.g. u"ab" with 2 gives "[ab] 2", so
// the record shows both a cut-short length and a zero unit inside the text.
std::string Text(const char16_t* text, int32_t len) { return "[" + Utf8(text, len) + "] " + std::to_string(len); }

// Fixed four decimals, so a double always records the same way, e.g. 12.5 gives "12.5000".
std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// Records the call and sends its messages.
void Enter(const std::string& name, const std::string& args = std::string()) {
  TScriptregState& s = State();
  // The call is recorded before any answer is looked up, so even a call scripted to fail appears
  // in Calls; with no arguments only the name is stored.
  s.Calls.push_back(args.empty() ? name : name + " " + args);
  auto it = s.Messages.find(name);
  // Messages go out only when some are scripted for this name and the host has given a callback.
  // Each one is passed in script order with its text, length and code.
  if (it == s.Messages.end() || !s.Callback) return;
  for (const TScriptMessage& m : it->second) s.Callback(m.Text.c_str(), m.Len, m.Code);
}

// The link dropped during this call: the work is done, the answer lost.
bool Drops(const std::string& name) {
  TScriptregState& s = State();
  // Fires once. The name is cleared so a later call of the same export answers normally, while
  // LinkDown stays set until Connect clears it.
  if (s.DropLinkAt != name) return false;
  s.DropLinkAt.clear();
  s.LinkDown = true;
  return true;
}

int32_t Answer(const std::string& name, int32_t def) {
  // While the link is down every answer is 0, except GetLastDocNumber, which gives -1. Otherwise
  // the scripted answer is used, or `def` when none is scripted.
  if (State().LinkDown) return name == "GetLastDocNumber" ? -1 : 0;
  const auto& a = State().Answers;
  auto it = a.find(name);
  return it == a.end() ? def : it->second;
}

// The default of 1 makes any export without a script succeed; a scripted value is cut to its low
// byte.
uint8_t Bool(const std::string& name) { return static_cast<uint8_t>(Answer(name, 1)); }

int32_t Reply(const std::string& name, char16_t* buf, int32_t buf_len) {
  const TScriptregState& s = State();
  if (s.LinkDown) return 0;
  auto it = s.Replies.find(name);
  int32_t n = 0;
  // Copies at most buf_len units of the scripted reply, with no terminator. A 10-unit reply into a
  // buffer of 4 copies 4 units and returns 4.
  if (it != s.Replies.end() && buf && buf_len > 0) {
    n = static_cast<int32_t>(std::min<size_t>(it->second.size(), static_cast<size_t>(buf_len)));
    std::copy_n(it->second.data(), n, buf);
  }
  auto c = s.ReplyCounts.find(name);
  // A scripted count replaces the number of units copied, so the host can be told a size that
  // differs from what it received.
  return c == s.ReplyCounts.end() ? n : c->second;
}

}  // namespace

extern "C" {

SCRIPTREG_EXPORT TScriptregState* ScriptregState() { return &State(); }

SCRIPTREG_EXPORT uint8_t Init(uint32_t AppHandle, TMsgCallback Callback) {
  // The callback is stored before Enter, so the messages scripted for Init already reach the host.
  State().Callback = Callback;
  State().AppHandle = AppHandle;
  Enter("Init", std::to_string(AppHandle));
  return Bool("Init");
}

SCRIPTREG_EXPORT uint8_t DeInit() {
  Enter("DeInit");
  const uint8_t r = Bool("DeInit");
  // The callback is dropped only when DeInit succeeds; after a scripted failure, messages keep
  // flowing.
  if (r) State().Callback = nullptr;
  return r;
}

SCRIPTREG_EXPORT uint8_t LoadSettings(const char16_t* Json, int32_t Len) {
  Enter("LoadSettings", Text(Json, Len));
  return Bool("LoadSettings");
}

#ifndef SCRIPTREG_WITHOUT_CONNECT
SCRIPTREG_EXPORT uint8_t Connect(int32_t MaxCount) {
  // Clearing LinkDown before Enter lets a reconnect after a drop answer from the script again;
  // Connected then follows the answer.
  State().LinkDown = false;
  Enter("Connect", std::to_string(MaxCount));
  const uint8_t r = Bool("Connect");
  State().Connected = r != 0;
  return r;
}
#endif

SCRIPTREG_EXPORT uint8_t Disconnect() {
  Enter("Disconnect");
  // Closing the port works with the link down.
  const bool down = State().LinkDown;
  // LinkDown is lifted only for this lookup and put back afterwards, so a disconnect does not
  // bring the link back.
  State().LinkDown = false;
  const uint8_t r = Bool("Disconnect");
  State().LinkDown = down;
  if (r) State().Connected = false;
  return r;
}

SCRIPTREG_EXPORT uint8_t OpenCheck(uint8_t ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                   int32_t ReceiptNo, const char16_t* ReceiptTitle, int32_t ReceiptTitleLen) {
  Enter("OpenCheck", std::to_string(ReceiptFiscal) + " " + std::to_string(ReceiptType) + " " +
                         std::to_string(MeanOfPayment) + " " + std::to_string(ReceiptNo) + " " +
                         Text(ReceiptTitle, ReceiptTitleLen));
  return Bool("OpenCheck");
}

#ifndef SCRIPTREG_WITHOUT_OPTIONAL
SCRIPTREG_EXPORT uint8_t OpenReceipt(uint8_t ReceiptFiscal, int32_t ReceiptType, int32_t MeanOfPayment,
                                     const char16_t* Param, int32_t ParamLen) {
  Enter("OpenReceipt", std::to_string(ReceiptFiscal) + " " + std::to_string(ReceiptType) + " " +
                           std::to_string(MeanOfPayment) + " " + Text(Param, ParamLen));
  return Bool("OpenReceipt");
}
#endif

SCRIPTREG_EXPORT uint8_t RegisterOperation(const char16_t* Name, int32_t NameLen, double Price, double Quantity,
                                           int32_t Department, const char16_t* Param, int32_t ParamLen) {
  Enter("RegisterOperation", Text(Name, NameLen) + " " + Num(Price) + " " + Num(Quantity) + " " +
                                 std::to_string(Department) + " " + Text(Param, ParamLen));
  return Bool("RegisterOperation");
}

SCRIPTREG_EXPORT uint8_t PrintString(const char16_t* Str, int32_t Len, uint8_t Bold) {
  Enter("PrintString", Text(Str, Len) + " " + std::to_string(Bold));
  return Bool("PrintString");
}

SCRIPTREG_EXPORT uint8_t CloseCheck(double Summ) {
  Enter("CloseCheck", Num(Summ));
  const uint8_t closed = Bool("CloseCheck");
  TScriptregState& s = State();
  const bool drops = Drops("CloseCheck");
  // A dropped close still counts as a printed document. With LastDoc 5, a drop at CloseCheck makes
  // it 6 and the call returns 0. A negative LastDoc never advances.
  if ((closed || drops) && s.LastDoc >= 0) ++s.LastDoc;
  return drops ? 0 : closed;
}

SCRIPTREG_EXPORT uint8_t CancelCheck() {
  Enter("CancelCheck");
  return Bool("CancelCheck");
}

SCRIPTREG_EXPORT uint8_t CutPaper() {
  Enter("CutPaper");
  const uint8_t cut = Bool("CutPaper");
  // As in CloseCheck, the answer is read before Drops takes the link down.
  return Drops("CutPaper") ? 0 : cut;
}

SCRIPTREG_EXPORT uint8_t IsFiscalReady() {
  Enter("IsFiscalReady");
  return Bool("IsFiscalReady");
}

SCRIPTREG_EXPORT uint8_t XReport() {
  Enter("XReport");
  return Bool("XReport");
}

SCRIPTREG_EXPORT uint8_t ZReport(int32_t Dst) {
  Enter("ZReport", std::to_string(Dst));
  return Bool("ZReport");
}

SCRIPTREG_EXPORT uint8_t ShowProperties() {
  Enter("ShowProperties");
  return Bool("ShowProperties");
}

SCRIPTREG_EXPORT uint8_t CashIncome(double Summa) {
  Enter("CashIncome", Num(Summa));
  return Bool("CashIncome");
}

SCRIPTREG_EXPORT uint8_t CashOutcome(double Summa) {
  Enter("CashOutcome", Num(Summa));
  return Bool("CashOutcome");
}

// Each reply export records the buffer size the host offered, then fills the buffer from the
// script.
#define SCRIPTREG_REPLY(name)                                          \
  SCRIPTREG_EXPORT int32_t name(char16_t* Buf, int32_t BufLen) {       \
    Enter(#name, std::to_string(BufLen));                              \
    return Reply(#name, Buf, BufLen);                                  \
  }

SCRIPTREG_REPLY(GetSmallXReport)
SCRIPTREG_REPLY(GetXReport)
SCRIPTREG_REPLY(GetLastDocData)
SCRIPTREG_REPLY(GetFullStatus)
SCRIPTREG_REPLY(GetSmallOFDData)
SCRIPTREG_REPLY(GetOFDData)
#ifndef SCRIPTREG_WITHOUT_OPTIONAL
SCRIPTREG_REPLY(GetDateTime)
#endif

SCRIPTREG_EXPORT int32_t OpenShift(const char16_t* Descr, int32_t Len) {
  Enter("OpenShift", Text(Descr, Len));
  return Answer("OpenShift", 0);
}

SCRIPTREG_EXPORT int32_t GetLastDocNumber() {
  Enter("GetLastDocNumber");
  // Without a script, the answer is the document counter, with a negative counter reported as 0.
  // With the link down, Answer gives -1.
  return Answer("GetLastDocNumber", State().LastDoc >= 0 ? State().LastDoc : 0);
}

SCRIPTREG_EXPORT int32_t GetPaperWidth() {
  Enter("GetPaperWidth");
  return Answer("GetPaperWidth", 0);
}

SCRIPTREG_EXPORT uint8_t CutPaperAfterClose() {
  Enter("CutPaperAfterClose");
  return Bool("CutPaperAfterClose");
}

SCRIPTREG_EXPORT uint8_t OpenCashBox(int32_t CashBoxIndex) {
  Enter("OpenCashBox", std::to_string(CashBoxIndex));
  return Bool("OpenCashBox");
}

SCRIPTREG_EXPORT uint8_t SendDigitalReceipt(const char16_t* EMailOrPhone, int32_t Len) {
  Enter("SendDigitalReceipt", Text(EMailOrPhone, Len));
  return Bool("SendDigitalReceipt");
}

SCRIPTREG_EXPORT uint8_t Is54FZ() {
  Enter("Is54FZ");
  return Bool("Is54FZ");
}

SCRIPTREG_EXPORT uint8_t IsConnected() {
  Enter("IsConnected");
  // Without a script, the answer follows the last Connect or Disconnect; with the link down it is
  // 0.
  return static_cast<uint8_t>(Answer("IsConnected", State().Connected ? 1 : 0));
}

SCRIPTREG_EXPORT int32_t GetTables(int32_t Types, char16_t* Buf, int32_t BufLen) {
  Enter("GetTables", std::to_string(Types) + " " + std::to_string(BufLen));
  return Reply("GetTables", Buf, BufLen);
}

SCRIPTREG_EXPORT uint8_t SetTerminlDefaultSettings() {
  Enter("SetTerminlDefaultSettings");
  return Bool("SetTerminlDefaultSettings");
}

#ifndef SCRIPTREG_WITHOUT_CONNECT
SCRIPTREG_EXPORT uint8_t SetCashierName(const char16_t* CashierName, int32_t Len) {
  Enter("SetCashierName", Text(CashierName, Len));
  return Bool("SetCashierName");
}
#endif

SCRIPTREG_EXPORT uint8_t ReceiptBufferOpen() {
  Enter("ReceiptBufferOpen");
  return Bool("ReceiptBufferOpen");
}

SCRIPTREG_EXPORT uint8_t ReceiptBufferClose() {
  Enter("ReceiptBufferClose");
  return Bool("ReceiptBufferClose");
}

#ifndef SCRIPTREG_WITHOUT_OPTIONAL
SCRIPTREG_EXPORT uint8_t SetDefaultFont(int32_t FontId) {
  Enter("SetDefaultFont", std::to_string(FontId));
  return Bool("SetDefaultFont");
}

SCRIPTREG_EXPORT uint8_t ReceiptBufferOpenEx(const char16_t* Params, int32_t Len) {
  Enter("ReceiptBufferOpenEx", Text(Params, Len));
  return Bool("ReceiptBufferOpenEx");
}

SCRIPTREG_EXPORT uint8_t AddBankAgentData(const char16_t* Data, int32_t Len) {
  Enter("AddBankAgentData", Text(Data, Len));
  return Bool("AddBankAgentData");
}

SCRIPTREG_EXPORT uint8_t SetDateTime(const char16_t* Value, int32_t Len) {
  Enter("SetDateTime", Text(Value, Len));
  return Bool("SetDateTime");
}
#endif

}  // extern "C"

}  // namespace tp::sim
