/*
 * Computes report periods for a list of fixed period names, plus a trailing arbitrary entry.
 * PeriodDates maps a list index to a start and end date counted from today. ChoosePeriod and
 * MarkArbitraryPeriod keep the selected index and the arbitrary entry in step.
 */
#include "ui_core/report_period.h"

#include <ctime>

namespace tp {

using namespace std::chrono;

const std::vector<std::string>& PeriodNames() {
  static const std::vector<std::string> names = {"Сегодня",          "Вчера",         "Последние 7 дней",
                                                 "Текущая неделя",   "Прошлая неделя", "Последние 30 дней",
                                                 "Текущий месяц",    "Прошлый месяц"};
  return names;
}

TPeriodDates PeriodDates(int item, year_month_day today) {
  const sys_days t{today};
  // Days since Monday: weekday 1 is Monday, 0 Sunday.
  const unsigned wd = weekday{t}.c_encoding();
  // (wd + 6) % 7 counts days since Monday: a Wednesday (3) gives 2, and a Sunday (0) gives 6.
  const sys_days monday = t - days{(wd + 6) % 7};
  switch (item) {
    case 1: return {year_month_day{t - days{1}}, year_month_day{t - days{1}}};
    case 2: return {year_month_day{t - days{7}}, today};
    case 3: return {year_month_day{monday}, today};
    case 4: return {year_month_day{monday - days{7}}, year_month_day{monday - days{1}}};
    case 5: return {year_month_day{t - days{30}}, today};
    case 6: return {today.year() / today.month() / 1, today};
    case 7: {
      // prev / last is the month's last day. In January, prev is December of the year before.
      const year_month prev = year_month{today.year(), today.month()} - months{1};
      return {prev / 1, year_month_day{prev / last}};
    }
    default: return {today, today};
  }
}

void ChoosePeriod(TPeriodList& list, int item) {
  // Choosing an item from 0 to 5 drops a trailing arbitrary entry, while 6 and 7 leave it. An
  // index outside the list leaves the selection unchanged.
  if (item >= 0 && item <= 5 && !list.Items.empty() && list.Items.back() == kArbitraryPeriod) list.Items.pop_back();
  if (item >= 0 && item < static_cast<int>(list.Items.size())) list.Index = item;
}

void MarkArbitraryPeriod(TPeriodList& list) {
  // The arbitrary entry is appended only once and then selected.
  if (list.Items.empty() || list.Items.back() != kArbitraryPeriod) list.Items.emplace_back(kArbitraryPeriod);
  list.Index = static_cast<int>(list.Items.size()) - 1;
}

year_month_day LocalToday() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r is the POSIX reentrant form and fills tm with local time.
  localtime_r(&now, &tm);
  return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} / day{static_cast<unsigned>(tm.tm_mday)};
}

}  // namespace tp
