/*
 * Checks the report period helpers. PeriodDates turns a list item and today's date into begin and
 * end dates, which are compared as text. The period list gains the arbitrary item when it is
 * marked and loses it when some items are chosen.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "ui_core/report_period.h"

namespace tp {
namespace {

using namespace std::chrono;

// Formats the date as dd.mm.yyyy with zero padding, the same form as the expected strings; the ten
// characters and the terminator fit in the 16-byte buffer.
std::string Text(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

// Arguments go day, month, year, in the order the table reads: D(15, 3, 2024) is 15 March 2024.
year_month_day D(int dd, int mm, int yy) {
  return year{yy} / month{static_cast<unsigned>(mm)} / day{static_cast<unsigned>(dd)};
}

TEST(ReportPeriod, DatesOfEachItem) {
  struct Case {
    year_month_day today;
    int item;
    const char *begin, *end;
  } cases[] = {
      {D(1, 1, 2026), 0, "01.01.2026", "01.01.2026"},
      {D(1, 1, 2026), 1, "31.12.2025", "31.12.2025"},
      {D(1, 1, 2026), 2, "25.12.2025", "01.01.2026"},
      {D(1, 1, 2026), 3, "29.12.2025", "01.01.2026"},  // Thursday: the week began in December
      {D(1, 1, 2026), 4, "22.12.2025", "28.12.2025"},
      {D(1, 1, 2026), 5, "02.12.2025", "01.01.2026"},
      {D(1, 1, 2026), 6, "01.01.2026", "01.01.2026"},
      {D(1, 1, 2026), 7, "01.12.2025", "31.12.2025"},
      {D(15, 3, 2024), 7, "01.02.2024", "29.02.2024"},  // leap February
      {D(15, 3, 2023), 7, "01.02.2023", "28.02.2023"},
      {D(5, 1, 2026), 3, "05.01.2026", "05.01.2026"},   // a Monday
      {D(5, 1, 2026), 4, "29.12.2025", "04.01.2026"},
      {D(11, 1, 2026), 3, "05.01.2026", "11.01.2026"},  // a Sunday ends its own week
      {D(31, 3, 2026), 7, "01.02.2026", "28.02.2026"},
  };
  // Each failure names today's date and the item, so the broken row can be found in the table.
  for (const auto& c : cases) {
    const TPeriodDates p = PeriodDates(c.item, c.today);
    EXPECT_EQ(Text(p.Begin), c.begin) << Text(c.today) << " item " << c.item;
    EXPECT_EQ(Text(p.End), c.end) << Text(c.today) << " item " << c.item;
  }
}

TEST(ReportPeriod, ArbitraryItemComesAndGoes) {
  TPeriodList list;
  ASSERT_EQ(list.Items.size(), 8u);
  // Marking twice leaves a single arbitrary item, which sits at index 8 after the eight fixed
  // items and is selected.
  MarkArbitraryPeriod(list);
  MarkArbitraryPeriod(list);  // appended once
  ASSERT_EQ(list.Items.size(), 9u);
  EXPECT_EQ(list.Items.back(), kArbitraryPeriod);
  EXPECT_EQ(list.Index, 8);
  ChoosePeriod(list, 6);  // "Текущий месяц" keeps it
  EXPECT_EQ(list.Items.size(), 9u);
  EXPECT_EQ(list.Index, 6);
  ChoosePeriod(list, 7);
  EXPECT_EQ(list.Items.size(), 9u);
  // Choosing item 0 removes the appended item, while items 6 and 7 kept it.
  ChoosePeriod(list, 0);  // "Сегодня" drops it
  EXPECT_EQ(list.Items.size(), 8u);
  EXPECT_EQ(list.Index, 0);
  ChoosePeriod(list, 5);
  EXPECT_EQ(list.Items.size(), 8u);
  EXPECT_EQ(list.Items[5], "Последние 30 дней");
}

}  // namespace
}  // namespace tp
