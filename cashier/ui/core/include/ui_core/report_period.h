#pragma once
// The period list of the payments view and the report frames: eight fixed
// periods and, once a date was changed by hand, "Произвольный период".
#include <chrono>
#include <string>
#include <vector>

namespace tp {

inline constexpr const char* kArbitraryPeriod = "Произвольный период";

// "Сегодня", "Вчера", "Последние 7 дней", "Текущая неделя", "Прошлая неделя",
// "Последние 30 дней", "Текущий месяц", "Прошлый месяц".
const std::vector<std::string>& PeriodNames();

struct TPeriodDates {
  std::chrono::year_month_day Begin, End;
  friend bool operator==(const TPeriodDates&, const TPeriodDates&) = default;
};

// The dates of item 0..7 for `today` (weeks start on Monday); an item out
// of range gives today to today.
TPeriodDates PeriodDates(int item, std::chrono::year_month_day today);

// The list's items and its selection.
struct TPeriodList {
  std::vector<std::string> Items = PeriodNames();
  int Index = 0;
};

// Choosing item 0..7: selects it; items 0 to 5 drop a trailing arbitrary item.
void ChoosePeriod(TPeriodList& list, int item);
// A date changed by hand: appends the arbitrary item when missing and selects it.
void MarkArbitraryPeriod(TPeriodList& list);

// Today in local time.
std::chrono::year_month_day LocalToday();

}  // namespace tp
