#include "api/records.hpp"

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "api/respond.hpp"
#include "audit/audit_log.hpp"
#include "common/query.hpp"
#include "common/text.hpp"
#include "device/csv_index.hpp"
#include "http/proxy_client.hpp"
#include "json/reply.hpp"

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

constexpr Messages kAuditMessages{"cannot open the audit log:",
                                  "cannot read the audit log:"};

// The window of one record file.
auto OpenOf(CsvIndex& index) {
  return [&index](int64_t skip, int64_t count) {
    return index.OpenNewestFirst(skip, count);
  };
}

// Pieces of a reply are handed to the connection at about this size.
constexpr size_t kPieceBytes = 64 * 1024;

// Answers the page of the records `open(skip, count)` gives (a CsvCursor
// or a CsvChainCursor) as the data reply of `Info` (the total, then the
// rows newest first), written as it is read so that a page of any size
// takes the memory of one batch of records. A file that cannot be read as
// records prints the reason and answers the status reply 400.
template <class Info, class Open, class MakeRow>
void RespondPage(const Open& open, const Messages& messages,
                 size_t fields_needed, http::Request& r,
                 http::ResponseWriter& w, MakeRow make_row) {
  QueryValues query(r.raw_query);
  PageWindow page =
      WindowOfPage(ParseInt(query.Get("page")), ParseInt(query.Get("limit")));
  auto cursor = open(page.skip, page.count);
  CsvWindow failure = cursor.window();
  // Lines too short for a row make the file unreadable as a whole, like
  // lines of unequal length.
  if (cursor.ok() && failure.total > 0 && failure.fields < fields_needed) {
    failure.status = CsvWindow::Status::kParseError;
    failure.error = "record on line 1: wrong number of fields";
  }
  Info info;
  info.count = failure.total;
  json::ListDataReply reply(info);
  bool sent = false;
  CsvCursor::Rows rows;
  while (failure.status == CsvWindow::Status::kOk && cursor.Next(rows)) {
    for (std::vector<std::string>& fields : rows) {
      reply.Append(make_row(fields));
    }
    if (reply.pending() >= kPieceBytes) {
      if (!w.Write(reply.Take())) return;  // the client is gone
      sent = true;
    }
  }
  if (failure.status == CsvWindow::Status::kOk && !cursor.ok()) {
    failure = cursor.window();
    // The file changed under a reply already begun: it cannot end well.
    if (sent) throw http::ReplyAborted(failure.error);
  }
  if (failure.status != CsvWindow::Status::kOk) {
    std::printf("%s %s\n",
                failure.status == CsvWindow::Status::kOpenError
                    ? messages.open_failed
                    : messages.parse_failed,
                failure.error.c_str());
    std::fflush(stdout);
    RespondStatus(w, kUnreadable);
    return;
  }
  reply.Finish();
  w.Write(reply.Take());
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
  RespondPage<CdrInfo>(OpenOf(CdrIndex()), kCdrMessages, kCdrFields, r, w,
                       [](std::vector<std::string>& f) {
                         return Cdr{std::move(f[0]), std::move(f[1]),
                                    std::move(f[3]), std::move(f[4]),
                                    ParseInt(f[5]),  std::move(f[6]),
                                    std::move(f[7]), std::move(f[8])};
                       });
}

void GetOperation(const ApiContext&, http::Request& r,
                  http::ResponseWriter& w) {
  RespondPage<OperationInfo>(
      OpenOf(OperationIndex()), kOperationMessages, kOperationFields, r, w,
      [](std::vector<std::string>& f) {
        return Operation{std::move(f[0]), std::move(f[1]), std::move(f[2]),
                         std::move(f[3])};
      });
}

void GetAuditLog(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w) {
  if (ctx.audit == nullptr) {
    RespondData(w, AuditLogInfo{});
    return;
  }
  RespondPage<AuditLogInfo>(
      [&ctx](int64_t skip, int64_t count) {
        return ctx.audit->OpenNewestFirst(skip, count);
      },
      kAuditMessages, audit::kAuditFields, r, w,
      [](std::vector<std::string>& f) {
        return AuditLogRecord{std::move(f[0]), std::move(f[1]), std::move(f[2]),
                              std::move(f[3]), std::move(f[4]), std::move(f[5]),
                              std::move(f[6]), ParseInt(f[7])};
      });
}

}  // namespace hallorn::api
