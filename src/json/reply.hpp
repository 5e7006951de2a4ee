// The reply shapes every API handler answers with, as HTTP status and body.
// A body is one JSON text followed by a line feed. The shapes are objects
// built from key-value maps, so their members come in byte order of the
// names ("data" before "message" before "status").
#pragma once

#include <boost/mp11/algorithm.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/codec.hpp"

namespace hallorn::json {

struct Reply {
  int http_status = 200;
  std::string body;

  bool operator==(const Reply&) const = default;
};

// {"status":N} with HTTP 200: the number is only in the body. The token
// check alone also sends it as HTTP status (`http_status` 401).
Reply StatusReply(int status, int http_status = 200);

// {"status":"success"}
Reply SuccessReply();

// {"data":<encoded data>,"status":"success"}, with `encoded_data` already
// JSON text.
Reply DataReplyFromJson(std::string_view encoded_data);

// {"data":<data>,"status":"success"} for anything the codec encodes.
template <class T>
Reply DataReply(const T& data) {
  return DataReplyFromJson(EncodeJson(data));
}

// A record (or any encodable value) as the whole body, HTTP 200.
template <class T>
Reply JsonReply(const T& value, int http_status = 200) {
  std::string body = EncodeJson(value);
  body += '\n';
  return Reply{http_status, std::move(body)};
}

// The body of DataReply(record) for a record whose last member is a list
// too long to hold: the list's elements are added one at a time and the
// text is taken in pieces as it grows. The pieces joined are exactly the
// body DataReply would give with those elements. Not thread-safe.
class ListDataReply {
 public:
  // `record` with its last member, the list, still empty.
  template <Record T>
  explicit ListDataReply(const T& record) {
    using Last = boost::mp11::mp_back<RecordMembers<T>>;
    using List = std::remove_cvref_t<decltype(record.*Last::pointer)>;
    static_assert(detail::IsVector<List>::value,
                  "the record's last member must be its list");
    Start(EncodeJson(record), (record.*Last::pointer).empty());
  }

  template <class E>
  void Append(const E& element) {
    if (!first_) text_ += ',';
    first_ = false;
    AppendJson(text_, element);
  }

  // Closes the list and the body.
  void Finish() { text_ += tail_; }

  // The text not taken yet.
  size_t pending() const { return text_.size(); }
  std::string Take() { return std::exchange(text_, std::string()); }

 private:
  void Start(std::string encoded_record, bool list_empty);

  std::string text_;
  std::string tail_;
  bool first_ = true;
};

// HTTP 400, {"message":"…","status":"bad request"}.
Reply BadRequestReply(std::string_view message);

// HTTP 500, {"message":"…","status":"internal error"}.
Reply InternalErrorReply(std::string_view message);

}  // namespace hallorn::json
