/*
 * Builds and maintains the simulated Shtrih-M register state that the driver object and tests
 * share. The constructor fills the factory tables, fonts and settings, and Reset rebuilds all of
 * that by assigning a freshly constructed device. Inject and InjectAfter queue result codes under
 * lower-cased method names, which the driver's method wrapper consumes one per call. Count and
 * Documents let a test inspect the calls made and the journal. The table accessors read missing
 * cells as empty or zero and create cells on write.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "drvfr/drvfr_device.h"

namespace tp::sim {
namespace {

// ASCII-only lower-casing. Cyrillic bytes pass through unchanged, so only Latin names fold case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Fields are named "Поле 1" to "Поле N", each a one-byte integer limited to 0..255, with no stored
// values, so they read as 0.
DrvfrTable IntTable(const std::string& name, int rows, int fields) {
  DrvfrTable t;
  t.name = name;
  t.rows = rows;
  for (int f = 1; f <= fields; ++f) t.fields.push_back({"Поле " + std::to_string(f), false, 1, 0, 255});
  return t;
}

}  // namespace

// Replaces every member, including the journal, injected codes, calls, violations and counters,
// with a new device's. It reruns the constructor, so TILLPOST_DRVFR_NO_FN_LINK is read again, but
// no state file is loaded.
void DrvfrDevice::Reset() { *this = DrvfrDevice(); }

void DrvfrDevice::Inject(const std::string& method, std::vector<int> codes) {
  // Codes are appended after any still queued, so two Inject calls for the same method are
  // answered in order.
  auto& q = inject[Lower(method)];
  q.insert(q.end(), codes.begin(), codes.end());
}

void DrvfrDevice::InjectAfter(const std::string& method, std::vector<int> codes) {
  auto& q = inject_after[Lower(method)];
  q.insert(q.end(), codes.begin(), codes.end());
}

int DrvfrDevice::Count(const std::string& method) const {
  const std::string m = Lower(method);
  // Method names are compared case-insensitively against every call recorded so far.
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return Lower(c) == m; }));
}

// The pointers point into journal and become invalid once the journal grows.
std::vector<const DrvfrDocument*> DrvfrDevice::Documents(const std::string& kind) const {
  std::vector<const DrvfrDocument*> out;
  for (const auto& d : journal)
    if (d.kind == kind) out.push_back(&d);
  return out;
}

std::string DrvfrDevice::TableText(int table, int row, int field) const {
  auto t = tables.find(table);
  // A missing table or cell reads as an empty string, with no error.
  if (t == tables.end()) return {};
  auto v = t->second.text.find({row, field});
  return v == t->second.text.end() ? std::string() : v->second;
}

int64_t DrvfrDevice::TableNumber(int table, int row, int field) const {
  auto t = tables.find(table);
  if (t == tables.end()) return 0;
  auto v = t->second.number.find({row, field});
  return v == t->second.number.end() ? 0 : v->second;
}

// operator[] creates the table if it is absent. Such a table has one row and no fields, so the
// driver's field lookup still refuses it.
void DrvfrDevice::SetTable(int table, int row, int field, const std::string& value) {
  tables[table].text[{row, field}] = value;
}

void DrvfrDevice::SetTable(int table, int row, int field, int64_t value) {
  tables[table].number[{row, field}] = value;
}

// The register as it leaves the factory.
DrvfrDevice::DrvfrDevice() {
  tables[1] = IntTable("Тип и режим кассы", 1, 44);

  DrvfrTable cashiers;
  cashiers.name = "Пароли кассиров и администраторов";
  cashiers.rows = 30;
  cashiers.fields = {{"Пароль", false, 4, 0, 99999999}, {"Имя", true, 21, 0, 0}};
  for (int r = 1; r <= 30; ++r) {
    // Each cashier's password equals its row number, so password 1 is row 1 and 30 is the last
    // row. Rows 29 and 30 are the administrators.
    cashiers.number[{r, 1}] = r;
    cashiers.text[{r, 2}] = r == 29 ? "АДМИНИСТРАТОР" : r == 30 ? "СИС.АДМИНИСТРАТОР" : "КАССИР " + std::to_string(r);
  }
  tables[2] = cashiers;

  tables[3] = IntTable("Таблица перевода времени", 1, 1);

  DrvfrTable text;
  text.name = "Текст в чеке";
  text.rows = 14;
  text.fields = {{"Строка", true, 48, 0, 0}};
  tables[4] = text;

  DrvfrTable means;
  means.name = "Наименования типов оплаты";
  means.rows = 16;
  means.fields = {{"Наименование", true, 20, 0, 0}};
  means.text[{1, 1}] = "НАЛИЧНЫМИ";
  for (int r = 2; r <= 16; ++r) means.text[{r, 1}] = "ОПЛАТА " + std::to_string(r);
  tables[5] = means;

  DrvfrTable taxes;
  taxes.name = "Налоговые ставки";
  taxes.rows = 6;
  taxes.fields = {{"Ставка", false, 2, 0, 9999}, {"Название", true, 20, 0, 0}};
  const std::pair<int, const char*> rates[] = {{2000, "НДС 20%"}, {1000, "НДС 10%"}, {0, "НДС 0%"},
                                               {0, "БЕЗ НДС"},    {2000, "НДС 20/120"}, {1000, "НДС 10/110"}};
  // Rows 1 to 6 take rates[0] to rates[5] in order.
  for (int r = 1; r <= 6; ++r) {
    taxes.number[{r, 1}] = rates[r - 1].first;
    taxes.text[{r, 2}] = rates[r - 1].second;
  }
  tables[6] = taxes;

  DrvfrTable departments;
  departments.name = "Наименование отделов";
  departments.rows = 16;
  departments.fields = {{"Наименование", true, 20, 0, 0}};
  for (int r = 1; r <= 16; ++r) departments.text[{r, 1}] = "ОТДЕЛ " + std::to_string(r);
  tables[7] = departments;

  DrvfrTable fonts = IntTable("Настройка шрифтов", 1, 23);
  for (int f = 1; f <= 23; ++f) fonts.number[{1, f}] = 1;
  tables[8] = fonts;

  tables[16] = IntTable("Сетевые настройки", 1, 4);
  DrvfrTable regional = IntTable("Региональные настройки", 1, 17);
  regional.number[{1, 17}] = 2;  // document format 1.05
  tables[17] = regional;

  DrvfrTable fiscal;
  fiscal.name = "Fiscal storage";
  fiscal.rows = 1;
  const char* names[] = {"Заводской номер ККТ", "ИНН",          "РНМ",          "Заводской номер ФН",
                         "Система налогообложения", "Режим работы", "Пользователь", "Кассир",
                         "Адрес расчетов", "Наименование ОФД", "Сайт ОФД",    "ИНН ОФД",
                         "Сайт ФНС",      "Место расчетов"};
  for (const char* n : names) fiscal.fields.push_back({n, true, 64, 0, 0});
  // The fiscal texts are copied from the member defaults at construction time. Changing
  // serial_number, inn, kkt_reg_number or fn_serial later does not update table 18.
  fiscal.text = {{{1, 1}, serial_number}, {{1, 2}, inn},          {{1, 3}, kkt_reg_number},
                 {{1, 4}, fn_serial},     {{1, 5}, "ОСН"},        {{1, 7}, "ООО \"ПРИЁМ ПЛАТЕЖЕЙ\""},
                 {{1, 8}, "КАССИР"},      {{1, 9}, "г. Москва, ул. Тверская, 1"},
                 {{1, 10}, "ООО \"ОФД\""}, {{1, 11}, "ofd.example"}, {{1, 12}, "7700000001"},
                 {{1, 13}, "www.nalog.gov.ru"}, {{1, 14}, "Пункт приёма платежей"}};
  tables[18] = fiscal;

  DrvfrTable ofd;
  ofd.name = "Параметры ОФД";
  ofd.rows = 1;
  ofd.fields = {{"Сервер", true, 64, 0, 0}, {"Порт", false, 2, 0, 65535}};
  ofd.text[{1, 1}] = "ofd.example";
  ofd.number[{1, 2}] = 21101;
  tables[19] = ofd;

  tables[20] = IntTable("Статус обмена", 1, 3);
  tables[21] = IntTable("Параметры ФН", 1, 3);
  tables[24] = IntTable("Встраиваемая и интернет техника", 1, 8);

  // Seven fonts, so a FontType of 1 to 7 selects fonts[FontType-1].
  this->fonts = {{576, 12, 24}, {576, 24, 45}, {576, 12, 24}, {576, 24, 48},
                 {576, 10, 20}, {576, 12, 24}, {576, 8, 14}};
  const char* no_link = std::getenv("TILLPOST_DRVFR_NO_FN_LINK");
  // An unset or empty variable keeps LastDocumentFNNumber available, while any non-empty value
  // removes it.
  fn_link = !(no_link && *no_link);
}

}  // namespace tp::sim
