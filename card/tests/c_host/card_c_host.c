/*
 * A host written in plain C: loads a card connector through the contract
 * header alone and checks the reply buffer and the answers the header
 * promises for requests that need no terminal.
 * Usage: card_abi_c_host <connector library>. Exit status 0 when every check
 * holds; each failed check is printed.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "card/card_abi.h"

static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

enum { kMaxText = 512 };

/* ASCII into UTF-16 units; answers the length. */
static int32_t U16(const char* text, char16_t* out) {
  int32_t n = 0;
  for (; text[n] != '\0' && n < kMaxText - 1; ++n) out[n] = (char16_t)(unsigned char)text[n];
  out[n] = 0;
  return n;
}

/* The first n units as ASCII ('?' for anything else). */
static void Ascii(const char16_t* text, int32_t n, char* out) {
  int32_t i;
  for (i = 0; i < n && i < kMaxText - 1; ++i) out[i] = text[i] < 128 ? (char)text[i] : '?';
  out[i] = '\0';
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

/* One Exec into a buffer of max + 1 units (and a guard unit after it). */
static int32_t Run(TCardExec Exec, const char* request, int32_t max, char16_t* buf, char* reply) {
  char16_t text[kMaxText];
  char16_t* out = buf;
  const int32_t len = U16(request, text);
  int32_t i, n;
  for (i = 0; i < kMaxText; ++i) buf[i] = 0xFFFF;
  n = Exec(text, len, &out, max);
  CHECK(out == buf);
  Ascii(buf, n > 0 ? n : 0, reply);
  return n;
}

int main(int argc, char** argv) {
  static const char* const methods[TP_CARD_METHOD_COUNT] = {TP_CARD_METHODS};
  char16_t buf[kMaxText];
  char reply[kMaxText];
  char rc[32];
  int32_t n;
  void* lib;
  TCardInitEx InitEx;
  TCardExec Exec;
  TCardDeinit Deinit;

  if (argc != 2) {
    fprintf(stderr, "usage: %s <connector library>\n", argv[0]);
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  BIND(InitEx, lib, "InitEx");
  BIND(Exec, lib, "Exec");
  BIND(Deinit, lib, "Deinit");
  if (failures) return 1;
  (void)InitEx;
  CHECK(strcmp(methods[0], "pay") == 0 && strcmp(methods[TP_CARD_METHOD_COUNT - 1], "check_connect") == 0);

  /* Not JSON: the bad-request code, the reply followed by a zero unit. */
  n = Run(Exec, "not json", 400, buf, reply);
  snprintf(rc, sizeof rc, "\"rc\":%d", TP_CARD_RC_BAD_REQUEST);
  CHECK(n > 0 && strstr(reply, rc) != NULL && strstr(reply, "\"Error parametrs\"") != NULL);
  CHECK(n > 0 && buf[n] == 0 && buf[n + 1] == 0xFFFF);

  /* A method no connector knows. */
  n = Run(Exec, "{\"method\": \"nosuch\"}", 400, buf, reply);
  snprintf(rc, sizeof rc, "\"rc\":%d", TP_CARD_RC_UNKNOWN_METHOD);
  CHECK(n > 0 && strstr(reply, rc) != NULL && strstr(reply, "\"Unknown method\"") != NULL);

  /* A reply longer than ResponseMax: ResponseMax units, then the zero. */
  n = Run(Exec, "not json", 5, buf, reply);
  CHECK(n == 5 && strncmp(reply, "{\"", 2) == 0);
  CHECK(buf[5] == 0 && buf[6] == 0xFFFF);

  CHECK(Deinit() == 1);
  dlclose(lib);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
