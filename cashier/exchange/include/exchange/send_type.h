#pragma once
// Command types of the exchange queue; the value is the type column of the
// queue table and the id of its type table.

namespace tp {

enum TSendType {
  stSendPays = 0,     // "pays"
  stPaysStatus = 1,   // "check_pays"
  stSendShifts = 2,   // "cash_info"
  stGetServices = 3,  // "services"
  stGetFee = 4,       // "fee"
  stGetUsers = 5,     // "users"
  stSendStatus = 6,   // "cashier-point-param"
  stGetHosts = 7,     // working-host lists
  stSyncTime = 8,     // clock synchronisation
  stStartUpdate = 9,  // update profiles
  stGetVIP = 10,      // no worker
  stGetDEF = 11,      // no worker
};

}  // namespace tp
