#pragma once
// Removing payments from the queue before it is run: the current row (with
// the payments that depend on it) or the whole queue, each after the
// cashier's confirmation; rows the page marked as not removable stay.
#include <cstddef>

#include "ui_core/payment_queue.h"

namespace tp {

// True when something was removed.
bool DellCurrentPay(TPaymentQueue& Queue, std::size_t Index);
bool ClearPays(TPaymentQueue& Queue);

}  // namespace tp
