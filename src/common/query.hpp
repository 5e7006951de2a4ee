// Query strings of request URLs, read the one way every handler reads them.
// Immutable after construction; safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace hallorn {

// Decodes one query component: "%XY" (two hexadecimal digits) becomes that
// byte and "+" a blank; a "%" without two hexadecimal digits after it is an
// error naming the bad escape ("invalid URL escape \"%zz\"").
Result<std::string> QueryUnescape(std::string_view text);

// One query component for a URL: letters, digits and "-_.~" as they are,
// every other byte as "%XY".
std::string QueryEscape(std::string_view text);

// The pairs of a raw query ("a=1&b=x+y"): split on "&", each side of the
// first "=" decoded with QueryUnescape. Empty pieces are skipped, and so is
// a pair that does not decode, as if it had not been sent.
class QueryValues {
 public:
  explicit QueryValues(std::string_view raw_query);

  // The first value of `key`; "" when the key is missing.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;  // in order
};

}  // namespace hallorn
