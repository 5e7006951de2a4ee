// Decodes arbitrary request bodies into records of the kinds the handlers
// use, and checks that an accepted body re-encodes into JSON that decodes to
// the same record.
#include <boost/describe.hpp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace fuzz {

// An input is decoded into an Outer, encoded, decoded into a second Outer and encoded again; a
// difference in the record or in the text aborts. The two structs put text, integers of several
// widths, a double, a nested struct, lists and a map through the codec. Both describe their
// members, and operator== decides what counts as the same record.
struct Inner {
  std::string name;
  int32_t level = 0;
  bool enable = false;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, level, enable))

struct Outer {
  std::string text;
  int64_t big = 0;
  uint16_t port = 0;
  double ratio = 0;
  Inner inner;
  std::vector<Inner> items;
  std::vector<std::string> words;
  std::map<std::string, int32_t> table;
};
// A new field must be added to this list and to operator== as well, or the round trip would not
// check it.
BOOST_DESCRIBE_STRUCT(Outer, (),
                      (text, big, port, ratio, inner, items, words, table))

bool operator==(const Inner& a, const Inner& b) {
  return a.name == b.name && a.level == b.level && a.enable == b.enable;
}
bool operator==(const Outer& a, const Outer& b) {
  // NaN never equals itself, so two NaN ratios are matched by each differing from itself;
  // otherwise a NaN that came back intact would abort.
  return a.text == b.text && a.big == b.big && a.port == b.port &&
         (a.ratio == b.ratio || (a.ratio != a.ratio && b.ratio != b.ratio)) &&
         a.inner == b.inner && a.items == b.items && a.words == b.words &&
         a.table == b.table;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  fuzz::Outer record;
  // A true result is an error: refused input ends the run quietly.
  if (hallorn::json::DecodeJson(body, record)) return 0;
  std::string encoded = hallorn::json::EncodeJson(record);
  fuzz::Outer again;
  if (hallorn::json::DecodeJson(encoded, again) || !(again == record) ||
      encoded.back() == '\n' || hallorn::json::EncodeJson(again) != encoded) {
    abort();
  }
  return 0;
}
