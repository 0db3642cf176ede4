// Microbridge.so: the card contract's exports over the Microbridge connector.
#include <memory>

#include "microbridge/microbridge.h"

namespace {
const bool kRegistered =
    tp::card::RegisterConnector([] { return std::make_unique<tp::microbridge::TMicrobridge>(); });
}
