#include "foundation/json_census.h"

#include <nlohmann/json.hpp>

namespace tp {

namespace {

using json = nlohmann::json;

// The reader's events as places and kinds; `Ended` says why it stopped.
class TCensus {
 public:
  TCensus(std::size_t max_values, int max_depth, const std::function<bool(const TJsonPlace&, TJsonKind)>& visit)
      : FMaxValues(max_values), FMaxDepth(max_depth), FVisit(visit) {}

  bool null() { return Value(TJsonKind::Null); }
  bool boolean(bool) { return Value(TJsonKind::Boolean); }
  bool number_integer(json::number_integer_t) { return Value(TJsonKind::Number); }
  bool number_unsigned(json::number_unsigned_t) { return Value(TJsonKind::Number); }
  bool number_float(json::number_float_t, const json::string_t&) { return Value(TJsonKind::Number); }
  bool string(json::string_t&) { return Value(TJsonKind::String); }
  bool binary(json::binary_t&) { return Value(TJsonKind::String); }
  bool start_object(std::size_t) { return Open(TJsonKind::Object); }
  bool key(json::string_t& name) {
    FPlace.back().Name = name;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(TJsonKind::Array); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (Ended == TJsonWalk::Read) Ended = TJsonWalk::Malformed;
    return false;
  }

  TJsonWalk Ended = TJsonWalk::Read;

 private:
  // A value at the place in hand: counted, visited, and the next element's
  // index taken.
  bool Value(TJsonKind kind) {
    if (++FValues > FMaxValues) return Stop(TJsonWalk::TooMany);
    if (!FVisit(FPlace, kind)) return Stop(TJsonWalk::Stopped);
    if (!FOpen.empty() && FOpen.back()) ++FPlace.back().Index;
    return true;
  }
  bool Open(TJsonKind kind) {
    if (static_cast<int>(FOpen.size()) >= FMaxDepth) return Stop(TJsonWalk::TooDeep);
    if (!Value(kind)) return false;
    // The element index was taken for this value; its members are below it.
    if (!FOpen.empty() && FOpen.back()) --FPlace.back().Index;
    const bool array = kind == TJsonKind::Array;
    FOpen.push_back(array);
    FPlace.push_back(TJsonStep{array, 0, std::string()});
    return true;
  }
  bool Close() {
    FOpen.pop_back();
    FPlace.pop_back();
    if (!FOpen.empty() && FOpen.back()) ++FPlace.back().Index;
    return true;
  }
  bool Stop(TJsonWalk why) {
    Ended = why;
    return false;
  }

  std::size_t FMaxValues;
  int FMaxDepth;
  const std::function<bool(const TJsonPlace&, TJsonKind)>& FVisit;
  std::size_t FValues = 0;
  std::vector<bool> FOpen;  // per open value: an array
  TJsonPlace FPlace;        // the place of the next value inside each open one
};

}  // namespace

TJsonWalk JsonWalk(std::string_view text, std::size_t max_values, int max_depth,
                   const std::function<bool(const TJsonPlace&, TJsonKind)>& visit) {
  TCensus census(max_values, max_depth, visit);
  try {
    const bool read = json::sax_parse(text.begin(), text.end(), &census);
    if (read) return TJsonWalk::Read;
    return census.Ended == TJsonWalk::Read ? TJsonWalk::Malformed : census.Ended;
  } catch (...) {  // allocation failure
    return census.Ended == TJsonWalk::Read ? TJsonWalk::Malformed : census.Ended;
  }
}

}  // namespace tp
