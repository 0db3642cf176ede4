#pragma once
// Loading of a register's settings from Fiscal.ini or from a JSON object.
#include <string>

#include "fiscal/abstract_fiscal.h"

namespace tp {

// True when the host program's path, in lower case, contains "kioskview"
// (the kiosk program, with or without ".exe").
bool IsKioskHost(const std::string& HostProgram);

// "<host program's folder>/../UserData/Config/Fiscal.ini", expanded.
std::string DefaultFiscalIni(const std::string& HostProgram);

// Replaces Driver's settings as a whole from Json (already cut to its
// length): an object with "PortName" or "ini_file" is used as it is, any
// other text reads the default Fiscal.ini and the driver's section. "ini_file"
// naming an existing file reads that INI file, otherwise the object's own
// members. False (settings unchanged) when the default file or its section is
// missing. A member of the wrong kind or an unreadable file raises.
// A terminal host with settings from an INI file gets [Fiscal] "LogName".
bool LoadFiscalSettings(TAbstartctFiscal& Driver, const std::string& Json, const std::string& HostProgram);

}  // namespace tp
