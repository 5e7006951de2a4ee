// Reads arbitrary bytes with both reader option sets and checks that whatever
// loads is written back in a form that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/ini.hpp"

namespace {

using hallorn::ini::Document;

// Same sections, keys and values; comments are normalised by the first
// rendering and automatic key names are renumbered in file order.
bool SameContent(const Document& a, const Document& b) {
  if (a.sections().size() != b.sections().size()) return false;
  for (size_t i = 0; i < a.sections().size(); ++i) {
    const auto& sa = a.sections()[i];
    const auto& sb = b.sections()[i];
    if (sa.name != sb.name || sa.keys.size() != sb.keys.size()) return false;
    for (size_t k = 0; k < sa.keys.size(); ++k) {
      const auto& ka = sa.keys[k];
      const auto& kb = sb.keys[k];
      if (ka.value != kb.value || ka.auto_increment != kb.auto_increment) {
        return false;
      }
      if (!ka.auto_increment && ka.name != kb.name) return false;
    }
  }
  return true;
}

void Check(std::string_view input,
           const hallorn::ini::ReadOptions& options) {
  auto first = Document::Parse(input, options);
  if (!first.ok()) return;
  // Names the writer cannot quote are refused by every writer of the
  // system, so only documents without them must read back.
  for (const auto& section : first->sections()) {
    for (const auto& key : section.keys) {
      // A key literally named like an automatic one ("#3") takes the place
      // of the automatic key of that number when read back.
      bool automatic_lookalike = !key.auto_increment && key.name[0] == '#';
      if (!hallorn::ini::IsWritableKeyName(key.name) ||
          !hallorn::ini::IsWritableValue(key.value) || automatic_lookalike) {
        return;
      }
    }
  }
  std::string rendered = first->Render();
  auto second = Document::Parse(rendered, hallorn::ini::kToolReadOptions);
  if (!second.ok() || !SameContent(*first, *second) ||
      second->Render() != rendered) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input, hallorn::ini::kServiceReadOptions);
  Check(input, hallorn::ini::kToolReadOptions);
  return 0;
}
