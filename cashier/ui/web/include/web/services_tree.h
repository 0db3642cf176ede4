#pragma once
// The services tree of the main window without widgets: categories,
// subcategories and payable services from "services.db", narrowed by the
// search words over "services_find.db", with the expansion kept across a search.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tp {

struct TServiceNode {
  std::string Caption;
  std::int64_t Data = 0;  // the element id
  bool Expanded = false;
  std::vector<std::unique_ptr<TServiceNode>> Children;
};

class TServicesTree {
 public:
  // The node shown when the tree would be empty.
  static constexpr std::int64_t kMessageNode = 999999;

  // "би инт" -> "би*инт*" (lower case, every space a "*", one "*" appended).
  static std::string SearchPattern(const std::string& text);
  // Ids whose double click opens the payment window (payable services and the message node).
  static bool OpensPayment(std::int64_t id);

  // Rebuilds the tree from the databases of `database_path` and the search text.
  void Fill(const std::string& search_text);

  // Nodes in tree order (absolute index); nullptr when out of range.
  int Count() const;
  TServiceNode* NodeAt(int index);

  std::string DatabasePath;    // folder of the databases, with a trailing '/'
  bool Use406Services = false;
  bool ViewNumServise = false;  // the id before the name
  int Selected = -1;            // absolute index of the selected node

  std::vector<std::unique_ptr<TServiceNode>> Roots;
  // Indices of the nodes expanded when a search began.
  std::vector<int> FExpandedServices;
  // A search is on: FExpandedServices holds the expansion from before it
  // (also when that was none).
  bool FSearching = false;
};

}  // namespace tp
