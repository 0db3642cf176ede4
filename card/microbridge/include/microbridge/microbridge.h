#pragma once
// The Microbridge connector: the contract's methods carried to the terminal
// through the card micro module.
#include <memory>
#include <string>

#include "card/connector.h"
#include "microbridge/micro_module.h"

namespace tp::microbridge {

class TMicrobridge : public card::TCardConnector {
 public:
  bool InitLibrary(const nlohmann::json& Settings, TOnPosMessage OnMsg) override;
  bool InitFromDevices(TOnPosMessage OnMsg) override;
  void BeforeExec(const std::string& RequestText) override;
  bool Run(const std::string& Method, const nlohmann::json& Request, nlohmann::json& Reply) override;
  void AfterExec(const std::string& BufferText) override;
  void Deinit() override;

 private:
  std::unique_ptr<TUSCMicroModuleClass> FModule;
};

}  // namespace tp::microbridge
