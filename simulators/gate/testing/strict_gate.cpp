// Linked into every test program that uses the stand-in server: a request
// that breaks the protocol fails the test that sent it.
#include <gtest/gtest.h>

#include "gate/protocol_check.h"

namespace {

const bool kStrictGate = [] {
  tp::sim::SetViolationReporter([](const std::string& violation) { ADD_FAILURE() << violation; });
  return true;
}();

}  // namespace
