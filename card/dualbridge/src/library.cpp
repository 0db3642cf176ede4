// Dualbridge.so: the card contract's exports over the Dualbridge connector.
#include <memory>

#include "dualbridge/dualbridge.h"

namespace {
const bool kRegistered =
    tp::card::RegisterConnector([] { return std::make_unique<tp::dualbridge::TDualbridge>(); });
}
