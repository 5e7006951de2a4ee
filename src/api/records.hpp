// The call detail records, the operation log and the audit log as paged
// tables, newest first. Other processes of the device append to the first
// two files, the service to the third; pages are cut through a per-file
// index and written as they are read, so that a request never holds a
// whole file or a whole page.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/context.hpp"
#include "http/message.hpp"

namespace hallorn::api {

// One line of /userdata/cdr.csv.
struct Cdr {
  std::string date;
  std::string time;
  std::string callerNum;
  std::string dstNum;
  int64_t duration = 0;
  std::string derection;  // the front end's spelling
  std::string status;
  std::string endReason;
};
BOOST_DESCRIBE_STRUCT(Cdr, (),
                      (date, time, callerNum, dstNum, duration, derection,
                       status, endReason))

struct CdrInfo {
  int64_t count = 0;  // records in the whole file
  std::vector<Cdr> cdrRows;
};
BOOST_DESCRIBE_STRUCT(CdrInfo, (), (count, cdrRows))

// One line of /userdata/system.csv.
struct Operation {
  std::string time;
  std::string type;
  std::string event;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(Operation, (), (time, type, event, action))

struct OperationInfo {
  int64_t count = 0;
  std::vector<Operation> operationRows;
};
BOOST_DESCRIBE_STRUCT(OperationInfo, (), (count, operationRows))

// One record of the audit log.
struct AuditLogRecord {
  std::string time;
  std::string event;
  std::string user;
  std::string role;
  std::string address;
  std::string method;
  std::string path;
  int64_t status = 0;
};
BOOST_DESCRIBE_STRUCT(AuditLogRecord, (),
                      (time, event, user, role, address, method, path, status))

struct AuditLogInfo {
  int64_t count = 0;  // records in the log and its rotated file
  std::vector<AuditLogRecord> records;
};
BOOST_DESCRIBE_STRUCT(AuditLogInfo, (), (count, records))

// The window of a page: `skip` records newest first, then `count` of them.
// A page below 1 or a limit below 1 gives no window (skip < 0); a page far
// beyond the records saturates instead of overflowing.
struct PageWindow {
  int64_t skip = -1;
  int64_t count = 0;
};
PageWindow WindowOfPage(int64_t page, int64_t limit);

void GetCdr(const ApiContext& ctx, http::Request& r, http::ResponseWriter& w);
void GetOperation(const ApiContext& ctx, http::Request& r,
                  http::ResponseWriter& w);
// The audit log, newest first, across its rotated file.
void GetAuditLog(const ApiContext& ctx, http::Request& r,
                 http::ResponseWriter& w);

}  // namespace hallorn::api
