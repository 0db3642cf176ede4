/*
 * Names every register plug-in's conformance adapter factory. AllRegisterFixtures pairs each name
 * with its factory, in this order, and each call builds a fresh adapter for the suite to run
 * scenarios against.
 */
#pragma once
// The adapters of the plug-ins in the suite.
#include <memory>

#include "conformance/register_fixture.h"

namespace tp::conformance {

std::unique_ptr<TRegisterFixture> MakeMockregFixture();
std::unique_ptr<TRegisterFixture> MakeSerialregFixture();
std::unique_ptr<TRegisterFixture> MakeTallyhostFixture();
std::unique_ptr<TRegisterFixture> MakeComregFixture();
std::unique_ptr<TRegisterFixture> MakePrintgateFixture();

inline std::vector<std::pair<std::string, TFixtureFactory>> AllRegisterFixtures() {
  return {{"Mockreg", &MakeMockregFixture}, {"Serialreg", &MakeSerialregFixture},
          {"Tallyhost", &MakeTallyhostFixture}, {"Comreg", &MakeComregFixture}, {"Printgate", &MakePrintgateFixture}};
}

}  // namespace tp::conformance
