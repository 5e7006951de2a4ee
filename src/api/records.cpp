#include "api/records.hpp"

#include <cstdio>
#include <limits>
#include <optional>

#include "api/respond.hpp"
#include "common/query.hpp"
#include "common/text.hpp"
#include "device/csv_index.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

constexpr const char* kCdrPath = "/userdata/cdr.csv";
constexpr const char* kOperationPath = "/userdata/system.csv";
// Fields a line needs to make a row.
constexpr size_t kCdrFields = 9;
constexpr size_t kOperationFields = 4;
constexpr int kUnreadable = 400;

// One index per file for the life of the service: the offsets it keeps are
// what makes a later page cheap.
CsvIndex& CdrIndex() {
  static CsvIndex index(kCdrPath);
  return index;
}

CsvIndex& OperationIndex() {
  static CsvIndex index(kOperationPath);
  return index;
}

struct Messages {
  const char* open_failed;
  const char* parse_failed;
};
constexpr Messages kCdrMessages{"无法打开cdr CSV文件:", "无法解析CSV文件:"};
constexpr Messages kOperationMessages{"无法打开operation CSV文件:",
                                      "无法解析operation csv文件:"};

// The page's window of the file; on failure prints the reason, answers the
// status reply 400 and returns nothing.
std::optional<CsvWindow> ReadPage(CsvIndex& index, const Messages& messages,
                                  size_t fields_needed, http::Request& r,
                                  http::ResponseWriter& w) {
  QueryValues query(r.raw_query);
  PageWindow page =
      WindowOfPage(ParseInt(query.Get("page")), ParseInt(query.Get("limit")));
  CsvWindow window = index.ReadNewestFirst(page.skip, page.count);
  // Lines too short for a row make the file unreadable as a whole, like
  // lines of unequal length.
  if (window.status == CsvWindow::Status::kOk && window.total > 0 &&
      window.fields < fields_needed) {
    window.status = CsvWindow::Status::kParseError;
    window.error = "record on line 1: wrong number of fields";
  }
  if (window.status != CsvWindow::Status::kOk) {
    std::printf("%s %s\n",
                window.status == CsvWindow::Status::kOpenError
                    ? messages.open_failed
                    : messages.parse_failed,
                window.error.c_str());
    std::fflush(stdout);
    RespondStatus(w, kUnreadable);
    return std::nullopt;
  }
  return window;
}

}  // namespace

PageWindow WindowOfPage(int64_t page, int64_t limit) {
  if (page < 1 || limit < 1) return {};
  int64_t skip = page - 1 > std::numeric_limits<int64_t>::max() / limit
                     ? std::numeric_limits<int64_t>::max()
                     : (page - 1) * limit;
  return {skip, limit};
}

void GetCdr(const ApiContext&, http::Request& r, http::ResponseWriter& w) {
  std::optional<CsvWindow> window =
      ReadPage(CdrIndex(), kCdrMessages, kCdrFields, r, w);
  if (!window) return;
  CdrInfo info;
  info.count = window->total;
  info.cdrRows.reserve(window->rows.size());
  for (std::vector<std::string>& f : window->rows) {
    info.cdrRows.push_back(
        Cdr{std::move(f[0]), std::move(f[1]), std::move(f[3]), std::move(f[4]),
            ParseInt(f[5]), std::move(f[6]), std::move(f[7]), std::move(f[8])});
  }
  RespondData(w, info);
}

void GetOperation(const ApiContext&, http::Request& r,
                  http::ResponseWriter& w) {
  std::optional<CsvWindow> window =
      ReadPage(OperationIndex(), kOperationMessages, kOperationFields, r, w);
  if (!window) return;
  OperationInfo info;
  info.count = window->total;
  info.operationRows.reserve(window->rows.size());
  for (std::vector<std::string>& f : window->rows) {
    info.operationRows.push_back(Operation{std::move(f[0]), std::move(f[1]),
                                           std::move(f[2]), std::move(f[3])});
  }
  RespondData(w, info);
}

}  // namespace hallorn::api
