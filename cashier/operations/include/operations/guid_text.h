#pragma once
// GUIDs read back from their text form.
#include <string>

#include "platform/system.h"

namespace tp {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits of either
// case, the byte order of platform::GuidToString) back to a GUID; false when
// the text is not one.
bool TryStringToGuid(const std::string& Text, platform::Guid* Guid);

}  // namespace tp
