/*
 * A host written in plain C: loads the scripted register plug-in through the
 * contract header alone and checks that texts, Booleans, doubles, reply
 * buffers and the message callback cross the boundary as the header says.
 * Usage: fiscal_abi_c_host <plug-in library>. Exit status 0 when every check
 * holds; each failed check is printed.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "fiscal/fiscal_abi.h"

static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* The scripted register reports each call through the callback with code 7. */
enum { kTraceCode = 7, kMaxText = 256 };

static char last_trace[kMaxText];
static int32_t last_trace_len = -1;
static int trace_count = 0;

/* The trace as ASCII ('?' for anything else); only ASCII traces are compared. */
static void OnMessage(const char16_t* Msg, int32_t Len, int32_t Error) {
  int32_t i;
  if (Error != kTraceCode) return;
  for (i = 0; i < Len && i < kMaxText - 1; ++i) last_trace[i] = Msg[i] < 128 ? (char)Msg[i] : '?';
  last_trace[i] = '\0';
  last_trace_len = Len;
  ++trace_count;
}

/* ASCII into UTF-16 units; answers the length. */
static int32_t U16(const char* text, char16_t* out) {
  int32_t n = 0;
  for (; text[n] != '\0' && n < kMaxText - 1; ++n) out[n] = (char16_t)(unsigned char)text[n];
  out[n] = 0;
  return n;
}

static int Traced(const char* expected) {
  return strcmp(last_trace, expected) == 0 && last_trace_len == (int32_t)strlen(expected);
}

static void* Bind(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == NULL) {
    fprintf(stderr, "missing export %s\n", name);
    ++failures;
  }
  return p;
}

/* Copies a data pointer from dlsym into a function pointer of the same size,
 * the POSIX way (ISO C has no cast between the two). */
#define BIND(var, lib, name)          \
  do {                                \
    void* p_ = Bind((lib), (name));   \
    memcpy(&(var), &p_, sizeof(var)); \
  } while (0)

int main(int argc, char** argv) {
  static const char* const names[TP_FISCAL_EXPORT_COUNT] = {TP_FISCAL_EXPORT_NAMES};
  static const char* const later[TP_FISCAL_LATER_EXPORT_COUNT] = {TP_FISCAL_LATER_EXPORT_NAMES};
  char16_t text[kMaxText], text2[kMaxText], buf[64];
  int32_t len, len2, n, i;
  void* lib;
  TFiscalInit Init;
  TFiscalDeInit DeInit;
  TFiscalLoadSettings LoadSettings;
  TFiscalGetPaperWidth GetPaperWidth;
  TFiscalOpenCheck OpenCheck;
  TFiscalRegisterOperation RegisterOperation;
  TFiscalPrintString PrintString;
  TFiscalCloseCheck CloseCheck;
  TFiscalIsConnected IsConnected;
  TFiscalOpenShift OpenShift;
  TFiscalGetTables GetTables;
  TFiscalGetReply GetDateTime;
  TFiscalSetDateTime SetDateTime;

  if (argc != 2) {
    fprintf(stderr, "usage: %s <plug-in library>\n", argv[0]);
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }

  for (i = 0; i < TP_FISCAL_EXPORT_COUNT; ++i) Bind(lib, names[i]);
  CHECK(strcmp(names[0], "Init") == 0 && strcmp(names[TP_FISCAL_EXPORT_COUNT - 1], "SetDateTime") == 0);
  CHECK(strcmp(later[0], "OpenReceipt") == 0);
  if (failures) return 1;

  BIND(Init, lib, "Init");
  BIND(DeInit, lib, "DeInit");
  BIND(LoadSettings, lib, "LoadSettings");
  BIND(GetPaperWidth, lib, "GetPaperWidth");
  BIND(OpenCheck, lib, "OpenCheck");
  BIND(RegisterOperation, lib, "RegisterOperation");
  BIND(PrintString, lib, "PrintString");
  BIND(CloseCheck, lib, "CloseCheck");
  BIND(IsConnected, lib, "IsConnected");
  BIND(OpenShift, lib, "OpenShift");
  BIND(GetTables, lib, "GetTables");
  BIND(GetDateTime, lib, "GetDateTime");
  BIND(SetDateTime, lib, "SetDateTime");

  /* Nothing else may be called without a register object. */
  if (Init(0, OnMessage) != 1) {
    fprintf(stderr, "Init failed\n");
    return 1;
  }
  len = U16("{\"PortName\": \"COM1\", \"PaperWidth\": 36}", text);
  CHECK(LoadSettings(text, len) == 1);
  CHECK(GetPaperWidth() == 36);
  CHECK(IsConnected() == 1);

  /* Integers, a Boolean byte and a text with its length. */
  len = U16("Title and more", text);
  CHECK(OpenCheck(1, 3, 2, 17, text, 5) == 1);
  CHECK(Traced("OpenCheck 1 3 2 17 [Title]"));

  /* Doubles between texts, and a JSON argument. */
  len = U16("Tea", text);
  len2 = U16("{\"a\":1}", text2);
  CHECK(RegisterOperation(text, len, 12.5, 2.0, 3, text2, len2) == 1);
  CHECK(Traced("RegisterOperation [Tea] 12.500000 2.000000 3 {\"a\":1}"));

  len = U16("line", text);
  CHECK(PrintString(text, len, 1) == 1);
  CHECK(Traced("PrintString [line] 1 1"));
  CHECK(CloseCheck(25.0) == 1);
  CHECK(Traced("CloseCheck 25.000000"));

  len = U16("shift", text);
  CHECK(OpenShift(text, len) == 3);

  /* A reply longer than the buffer: exactly BufLen units, no zero after. */
  for (i = 0; i < 64; ++i) buf[i] = 0xFFFF;
  n = GetTables(20, buf, 10);
  CHECK(n == 10);
  CHECK(buf[0] == '{' && buf[5] == '"' && buf[6] == 0x0436 && buf[9] == 0x0436);
  CHECK(buf[10] == 0xFFFF);

  /* The clock: 0 units while the register gives none, then the text set. */
  for (i = 0; i < 64; ++i) buf[i] = 0xFFFF;
  CHECK(GetDateTime(buf, 64) == 0);
  CHECK(buf[0] == 0xFFFF);
  len = U16("not a date", text);
  CHECK(SetDateTime(text, len) == 0);
  len = U16("2026-12-14 10:20:30", text);
  CHECK(SetDateTime(text, len) == 1);
  n = GetDateTime(buf, 64);
  CHECK(n == len && memcmp(buf, text, (size_t)len * sizeof(char16_t)) == 0);

  CHECK(trace_count > 0);
  CHECK(DeInit() == 1);
  dlclose(lib);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
