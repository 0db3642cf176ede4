#pragma once
// Helpers shared by the Shtrih-M register object's sources.
#include <cstdint>
#include <string>

#include "fiscal/abstract_fiscal.h"

namespace tp {

class TSHTRIH_OLE_13_Fiscal;

// The Qt dialogs (qt_views.cpp); without windows the model choice answers
// cancelled and the settings dialog is not shown.
int ShowSelectKKMDialog();
bool ShowSettingsDialog(TSHTRIH_OLE_13_Fiscal& Fiscal);

namespace shtrih {

// The whole trimmed text as a 32-bit integer, else Def.
int32_t StrToIntDef(const std::string& Text, int32_t Def);
// Upper-case hexadecimal, at least two digits (eight for a negative code).
std::string HexCode(int32_t Code);
// Fixed-point with the given decimals and ".".
std::string Fixed(double Value, int Decimals);
const char* TrueFalse(bool V);
// "yyyy.mm.dd" of a date-time.
std::string DayFolder(TDateTime Now);
// "dd.mm.yyyy hh:nn:ss".
std::string DateTimeText(TDateTime Value);
// The short date and long time form; the date alone at midnight.
std::string ShortDateLongTime(TDateTime Value);
// The first Count characters of UTF-8 text, and the length in characters.
std::string Utf8Left(const std::string& Text, int32_t Count);
int32_t Utf8Length(const std::string& Text);
std::string Spaces(int32_t Count);
TDateTime LocalNowTime();

}  // namespace shtrih
}  // namespace tp
