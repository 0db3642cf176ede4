/*
 * Builds a tree of groups and services from SQLite databases, optionally narrowed by a full-text
 * search over a second database. Fill reads categories (ids 200000–299999), then subcategories
 * (100000–199999), then enabled services, and attaches each row under every node already made for
 * its parent id. It then prunes empty groups, sets or restores expansion, and adds a message node
 * when nothing is left. Nodes are addressed by their preorder position from ForEach, which Count,
 * NodeAt, FExpandedServices and Selected all share. FSearching and FExpandedServices carry
 * expansion across calls: they are saved when a search starts and restored by the next fill
 * without a filter.
 */
#include "web/services_tree.h"

#include <functional>
#include <map>

#include "foundation/log.h"
#include "foundation/sqlite_db.h"
#include "foundation/str_utils.h"
#include "platform/codepage.h"

namespace tp {

namespace {

using TNodes = std::vector<std::unique_ptr<TServiceNode>>;

// Visits depth first, each parent before its children, which defines the flat index used
// throughout.
void ForEach(TNodes& nodes, const std::function<void(TServiceNode&)>& f) {
  for (auto& n : nodes) {
    f(*n);
    ForEach(n->Children, f);
  }
}

TServiceNode* AddChild(TNodes& nodes, const std::string& caption, std::int64_t data) {
  auto node = std::make_unique<TServiceNode>();
  node->Caption = caption;
  node->Data = data;
  nodes.push_back(std::move(node));
  return nodes.back().get();
}

// Deletes, last node first, the categories and subcategories left without children.
void Prune(TNodes& nodes) {
  // Going backwards keeps the indices not yet visited valid after an erase, and pruning children
  // first lets a group emptied by it be removed in the same pass.
  for (size_t i = nodes.size(); i-- > 0;) {
    Prune(nodes[i]->Children);
    const std::int64_t d = nodes[i]->Data;
    if (d >= 100000 && d <= 299999 && nodes[i]->Children.empty()) nodes.erase(nodes.begin() + static_cast<long>(i));
  }
}

}  // namespace

// Example: "  Gas Bill " is trimmed and lowered to "gas bill", then becomes "gas*bill*" for the
// MATCH query.
std::string TServicesTree::SearchPattern(const std::string& text) {
  std::string pattern = platform::LowerCase(TrimText(text));
  for (char& c : pattern)
    if (c == ' ') c = '*';
  return pattern + "*";
}

// Ids 100000–299999 are groups; 0 and negative ids open nothing.
bool TServicesTree::OpensPayment(std::int64_t id) { return (id >= 1 && id <= 99999) || id >= 300000; }

int TServicesTree::Count() const {
  int count = 0;
  // The cast only satisfies ForEach's non-const signature; the lambda just counts.
  ForEach(const_cast<TNodes&>(Roots), [&](TServiceNode&) { ++count; });
  return count;
}

TServiceNode* TServicesTree::NodeAt(int index) {
  TServiceNode* found = nullptr;
  int i = 0;
  ForEach(Roots, [&](TServiceNode& n) {
    // Returns nullptr for a negative index or one past the last node.
    if (i++ == index) found = &n;
  });
  return found;
}

void TServicesTree::Fill(const std::string& search_text) {
  TLog& log = TLog::GetInstance();
  // 1. The filter of the search words, bound as a parameter.
  bool has_filter = false;
  std::string filter;
  const std::string text = TrimText(search_text);
  if (!text.empty()) {
    try {
      TSQLiteDB find(DatabasePath + "services_find.db");
      // If the select fails, has_filter stays false and the tree is built unfiltered.
      if (find.Select("SELECT id FROM hash_find WHERE name MATCH ?", {SearchPattern(text)})) {
        std::string ids;
        for (TGQuery& q = find.Query(); !q.Eof(); q.Next())
          ids += (ids.empty() ? "" : ",") + std::to_string(q.FieldByName("id").AsInteger());
        // The id list is built from integers and spliced into the SQL of steps 6 and 7.
        filter = ids.empty() ? " AND [s].[id] = -19999999991 " : " AND [s].[id] IN (" + ids + ") ";
        has_filter = true;
      }
    } catch (const std::exception& e) {
      log.Add("[TMainForm.FillServicesTree] [" + std::string(e.what()) + "]", lmWarning);
    }
  }
  // 2. The expansion before the search.
  if (has_filter && !FSearching) {
    FSearching = true;
    FExpandedServices.clear();
    int i = 0;
    ForEach(Roots, [&](TServiceNode& n) {
      if (n.Expanded) FExpandedServices.push_back(i);
      ++i;
    });
  }
  // 3, 4.
  const std::string accounts = Use406Services ? "406,407,408" : "407,408";
  const int selected = Selected;
  // Clearing Roots destroys every node, so any pointer obtained earlier from NodeAt is invalid
  // after this.
  Roots.clear();
  Selected = -1;

  // Maps a group id to each node created for it, since one subcategory can appear under several
  // parents.
  std::map<std::int64_t, std::vector<TServiceNode*>> index;
  try {
    TSQLiteDB db(DatabasePath + "services.db");
    // 5. Categories.
    if (db.Select("SELECT id, name FROM services AS s WHERE s.id >= 200000 AND s.id < 300000 ORDER BY s.id")) {
      for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
        const std::int64_t id = q.FieldByName("id").AsInteger();
        index[id].push_back(AddChild(Roots, q.FieldByName("name").AsString(), id));
      }
    }
    // 6. Subcategories holding at least one available (and found) service.
    if (db.Select("SELECT id, name, id_parent FROM services AS s, parent AS p WHERE s.id = p.id_services AND "
                  "s.id BETWEEN 100000 AND 199999 AND s.id IN (SELECT id_parent FROM services AS s, parent AS p "
                  "WHERE s.id = p.id_services AND (s.id < 100000 OR s.id >= 300000) AND s.enable = 1 " +
                  filter + " GROUP BY id_parent ORDER BY id_parent) ORDER BY s.id")) {
      for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
        const std::int64_t id = q.FieldByName("id").AsInteger();
        const std::int64_t parent = q.FieldByName("id_parent").AsInteger();
        const std::string name = q.FieldByName("name").AsString();
        auto it = index.find(parent);
        if (it != index.end()) {
          TServiceNode* last = nullptr;
          for (TServiceNode* p : it->second) last = AddChild(p->Children, name, id);
          if (last) index[id].push_back(last);
        } else {
          // Falls back to scanning the built tree; if no node has Data equal to parent, the row
          // adds nothing.
          std::vector<TServiceNode*> targets;
          ForEach(Roots, [&](TServiceNode& n) {
            if (n.Data == parent) targets.push_back(&n);
          });
          for (TServiceNode* p : targets) index[id].push_back(AddChild(p->Children, name, id));
        }
      }
    }
    // 7. Services under every node of their parent.
    if (db.Select("SELECT id, name, id_parent FROM services AS s, parent AS p WHERE s.id = p.id_services AND "
                  "(s.id < 100000 OR s.id >= 300000) AND s.enable = 1 " + filter + " AND s.account IN (" +
                  accounts + ") ORDER BY s.id")) {
      for (TGQuery& q = db.Query(); !q.Eof(); q.Next()) {
        const std::int64_t id = q.FieldByName("id").AsInteger();
        auto it = index.find(q.FieldByName("id_parent").AsInteger());
        // Services whose parent group has no node are dropped.
        if (it == index.end()) continue;
        const std::string name = q.FieldByName("name").AsString();
        // Example: id 345678 named "Water" shows as "345678. Water".
        const std::string caption = ViewNumServise ? std::to_string(id) + ". " + name : name;
        for (TServiceNode* p : it->second) AddChild(p->Children, caption, id);
      }
    }
  } catch (const std::exception& e) {
    log.Add("[TMainForm.FillServicesTree] [" + std::string(e.what()) + "]", lmWarning);
  }
  // 9. Empty categories and subcategories go before the expansion (8), so the
  // recorded indices name the nodes of the tree that was shown.
  Prune(Roots);
  if (has_filter) {
    // While searching, every node with children is expanded so all matches are visible.
    ForEach(Roots, [](TServiceNode& n) { n.Expanded = !n.Children.empty(); });
  } else {
    const int count = Count();
    for (int i : FExpandedServices)
      if (i < count) {
        TServiceNode* n = NodeAt(i);
        n->Expanded = !n->Children.empty();
      }
    FExpandedServices.clear();
    FSearching = false;
  }
  // 10.
  if (Roots.empty())
    AddChild(Roots, has_filter ? "По вашему фильтру ни чего не найдено" : "Доступных услуг нет", kMessageNode);
  // 12.
  if (selected > 0 && selected < Count()) Selected = selected;
}

}  // namespace tp
