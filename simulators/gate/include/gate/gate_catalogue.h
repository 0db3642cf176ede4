#pragma once
// The server's side of the catalogue download ("services") and the fee
// scales download ("fee") for the stand-in.
//
// "services": the elements (services, categories, subcategories) whose
// hash the point does not hold, judged by the request's "hashes_bin" (id and
// the first 4 bytes of the hash), together with the templates, urls, fee
// types, "for_delete", "hash" and "last_request".
// "fee": {"rc": 0} when the request's "last_hash" is the current fee hash,
// else "rc" 1 with "fee_params", "top_buttons" and "hash".
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "gate/gate_server.h"

namespace tp::sim {

struct CatalogueData {
  nlohmann::json services = nlohmann::json::array();       // objects with "id" and "hash"
  nlohmann::json categories = nlohmann::json::array();
  nlohmann::json subcategories = nlohmann::json::array();
  nlohmann::json templates = nlohmann::json::object();
  nlohmann::json urls = nlohmann::json::array();
  nlohmann::json fees = nlohmann::json::array();
  std::string for_delete;
  std::string hash = "services-1";
  std::string last_request = "01.01.2024 00:00:00";

  nlohmann::json fee_params = nlohmann::json::array();
  nlohmann::json top_buttons = nlohmann::json::array();
  std::string fee_hash = "fee-1";
};

class GateCatalogue {
 public:
  GateCatalogue() : state_(std::make_shared<State>()) {}

  void SetData(CatalogueData data);
  CatalogueData Data() const;

  // Answers "services" and "fee" on the server from now on.
  void Attach(GateServer& server) const;

  nlohmann::json ServicesReply(const nlohmann::json& request) const;
  nlohmann::json FeeReply(const nlohmann::json& request) const;

  // "hashes_bin" as id -> 8 lower-case hexadecimal digits; empty for bad Base64.
  static std::map<std::int32_t, std::string> DecodeHashesBin(const std::string& base64);

 private:
  struct State {
    mutable std::mutex lock;
    CatalogueData data;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tp::sim
