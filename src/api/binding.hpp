// Records kept as INI keys: each record's fields are listed once, in the
// order they are written, with their section and key; the same list reads
// the record for its Get handler and writes it for its Set handler.
//
//   constexpr Field<Codec> kCodecFields[] = {
//       {&Codec::g722, "g722"}, {&Codec::g711a, "alaw"},
//       {&Codec::g711u, "ulaw"}, {&Codec::opus, "opus"}};
//   constexpr Binding<Codec> kCodec{"codec", kCodecFields};
//
// Value forms: booleans are written "yes"/"no" and read true only for
// exactly "1" or "yes"; integers are written in decimal and read 0 unless
// the whole text is a decimal number; text is kept as it is. Fields of the
// record that are not listed are not stored: a read leaves their initial
// value, a write ignores them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "api/context.hpp"
#include "api/respond.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/store.hpp"
#include "http/message.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

template <class R>
struct Field {
  using Member =
      std::variant<std::string R::*, bool R::*, int64_t R::*, int32_t R::*>;
  Member member;
  const char* key;
  // Another section than the binding's, for records spread over several.
  const char* section = nullptr;
};

template <class R>
struct Binding {
  const char* section;
  std::span<const Field<R>> fields;
  ConfDoc doc = ConfDoc::kSpeaker;
};

// True when `text` has no control character (below U+0020, or DEL).
bool IsOneLineText(std::string_view text);
// True for text a root script may take as one argument word: no control
// character, and no leading "-" that the script would read as an option.
bool IsScriptArgument(std::string_view text);

// What a stored setting may hold. Every setting is one line of a file that
// the device's other programs read with simpler readers than ours: the
// simplest (iniparser) takes lines of at most kMaxIniLine bytes without the
// line feed and refuses the whole file over a longer one.
inline constexpr size_t kMaxIniLine = 1022;
// Plain text (names, numbers, addresses, URLs, passwords, choice words):
// one line of at most this many bytes.
inline constexpr size_t kMaxTextSetting = 255;
// A JSON-valued setting is one line by its encoding and keeps the texts in
// it as sent; as a whole it must fit a line of its file (CheckJsonSetting).
// The JSON tables kept in schedule.conf (screen presets, the call display,
// holidays) outgrow one iniparser line, and no iniparser reader of that file
// is known: this bound keeps the file small.
inline constexpr size_t kMaxScheduleTable = 32 << 10;

// True for a plain text setting: no control character and at most
// kMaxTextSetting bytes.
bool IsTextSetting(std::string_view text);
// Refuses a JSON-valued setting whose line ("key=value", quoted if need be)
// would be longer than kMaxIniLine.
Error CheckJsonSetting(std::string_view key, std::string_view json);
// Refuses a JSON table for schedule.conf longer than kMaxScheduleTable.
Error CheckScheduleTable(std::string_view name, std::string_view json);

namespace detail {

std::string ReadKey(ConfigStore& store, ConfDoc doc, std::string_view section,
                    std::string_view key);
Error WriteKey(ConfigStore::Edit& edit, ConfDoc doc, std::string_view section,
               std::string_view key, std::string value);
void ReadValue(const std::string& text, std::string& out);
void ReadValue(const std::string& text, bool& out);
void ReadValue(const std::string& text, int64_t& out);
void ReadValue(const std::string& text, int32_t& out);
std::string WriteValue(const std::string& value);
std::string WriteValue(bool value);
std::string WriteValue(int64_t value);
std::string WriteValue(int32_t value);

template <class T, class Variant>
inline constexpr bool kIsAlternative = false;
template <class T, class... Types>
inline constexpr bool kIsAlternative<T, std::variant<Types...>> =
    (std::is_same_v<T, Types> || ...);

}  // namespace detail

// Fills the listed fields of `out` from the store.
template <class R>
void ReadFields(ConfigStore& store, const Binding<R>& binding, R& out) {
  for (const Field<R>& f : binding.fields) {
    std::string text = detail::ReadKey(
        store, binding.doc, f.section ? f.section : binding.section, f.key);
    std::visit([&](auto member) { detail::ReadValue(text, out.*member); },
               f.member);
  }
}

// The same, reading the fields in the order the record declares them where
// that differs from the write order: a read creates a missing key, so this
// is the order in which such keys first reach the file.
template <json::Record R>
void ReadFieldsInRecordOrder(ConfigStore& store, const Binding<R>& binding,
                             R& out) {
  boost::mp11::mp_for_each<json::RecordMembers<R>>([&](auto d) {
    using Pointer = std::remove_const_t<decltype(d.pointer)>;
    if constexpr (detail::kIsAlternative<Pointer, typename Field<R>::Member>) {
      for (const Field<R>& f : binding.fields) {
        const Pointer* member = std::get_if<Pointer>(&f.member);
        if (member == nullptr || *member != d.pointer) continue;
        detail::ReadValue(
            detail::ReadKey(store, binding.doc,
                            f.section ? f.section : binding.section, f.key),
            out.*d.pointer);
      }
    }
  });
}

// Why `text` is no text setting, or "" when it is one.
std::string_view TextSettingFault(std::string_view text);

// Every listed text must be a text setting (IsTextSetting). Returns the key
// of the first that is not.
template <class R>
Error CheckFields(const Binding<R>& binding, const R& in) {
  for (const Field<R>& f : binding.fields) {
    if (const auto* text = std::get_if<std::string R::*>(&f.member)) {
      std::string_view fault = TextSettingFault(in.**text);
      if (!fault.empty()) return Error(std::string(fault) + " in " + f.key);
    }
  }
  return Error();
}

// Every text of a decoded request, at any depth (records, lists, maps,
// optionals; free JSON values are not walked), must be a text setting.
// Returns the path of the first that is not, never its content.
template <class T>
Error CheckTexts(const T& value, std::string_view path = "value") {
  if constexpr (std::is_same_v<T, std::string>) {
    std::string_view fault = TextSettingFault(value);
    if (!fault.empty())
      return Error(std::string(fault) + " in " + std::string(path));
  } else if constexpr (json::Record<T>) {
    Error first;
    boost::mp11::mp_for_each<json::RecordMembers<T>>([&](auto d) {
      if (!first) first = CheckTexts(value.*d.pointer, d.name);
    });
    return first;
  } else if constexpr (json::detail::IsVector<T>::value) {
    if constexpr (!std::is_same_v<typename T::value_type, bool>) {
      for (const auto& element : value) {
        if (Error e = CheckTexts(element, path)) return e;
      }
    }
  } else if constexpr (json::detail::IsStringMap<T>::value) {
    for (const auto& [key, element] : value) {
      if (Error e = CheckTexts(key, path)) return e;
      if (Error e = CheckTexts(element, path)) return e;
    }
  } else if constexpr (json::detail::IsOptional<T>::value) {
    if (value) return CheckTexts(*value, path);
  }
  return Error();
}

// Sets the listed fields, in list order, inside an open edit.
template <class R>
Error WriteFields(ConfigStore::Edit& edit, const Binding<R>& binding,
                  const R& in) {
  for (const Field<R>& f : binding.fields) {
    std::string value = std::visit(
        [&](auto member) { return detail::WriteValue(in.*member); }, f.member);
    if (Error e = detail::WriteKey(edit, binding.doc,
                                   f.section ? f.section : binding.section,
                                   f.key, std::move(value))) {
      return e;
    }
  }
  return Error();
}

// Brings the supervision back ("watch.sh start &", the "&" a literal
// argument) when it ends, unless dismissed: any failure after "watch.sh
// stop" restarts it before the reply.
class SupervisionRestart {
 public:
  SupervisionRestart() = default;
  SupervisionRestart(const SupervisionRestart&) = delete;
  SupervisionRestart& operator=(const SupervisionRestart&) = delete;
  ~SupervisionRestart();
  // Someone else (the upgrade script) takes over the supervision.
  void Dismiss() { armed_ = false; }

 private:
  bool armed_ = true;
};

// Runs "watch.sh stop" and waits for it.
void StopSupervision();

// The save of settings that the SIP user agent and the players read when
// they start: "watch.sh stop", a pause (a second unless told), then `apply`
// sets and saves in one edit, then "watch.sh start &" (the "&" a literal
// argument), which runs also when the save fails or `apply` throws. Returns
// apply's error.
Error SaveWithRestart(
    ConfigStore& store, const std::function<Error(ConfigStore::Edit&)>& apply,
    std::chrono::milliseconds pause = std::chrono::seconds(1));
// The same with `after_save` run between the save and "watch.sh start &",
// once the edit has ended, and only when `apply` succeeded (the script that
// applies the saved settings).
Error SaveWithRestart(
    ConfigStore& store, const std::function<Error(ConfigStore::Edit&)>& apply,
    const std::function<void()>& after_save,
    std::chrono::milliseconds pause = std::chrono::seconds(1));

// How a handler answers a body or a value it refuses: the bad-request reply
// with its message, or, on the routes whose clients take it so, HTTP 200
// with an empty body.
class Refusal {
 public:
  static constexpr Refusal BadRequestReply(std::string_view message) {
    return Refusal(message);
  }
  static constexpr Refusal EmptyReply() { return Refusal(); }
  void Answer(http::ResponseWriter& w) const;

 private:
  constexpr Refusal() = default;
  constexpr explicit Refusal(std::string_view message)
      : message_(message), bad_request_(true) {}
  std::string_view message_;
  bool bad_request_ = false;
};

// Logs `why` and answers `refusal`; always false, for returning.
bool Refuse(http::ResponseWriter& w, const Refusal& refusal, const Error& why);

// Decodes a request body into `out`: the body must be the JSON kind of `out`
// (an object for a record; null is refused). On failure logs the error and
// answers `refusal`.
template <class R>
bool DecodeBody(http::Request& r, http::ResponseWriter& w,
                const Refusal& refusal, R& out) {
  if (Error e = json::DecodeJsonBody(r.body, out)) {
    return Refuse(w, refusal, e);
  }
  return true;
}
// The same answering the bad-request reply with `message`.
template <class R>
bool DecodeBody(http::Request& r, http::ResponseWriter& w,
                std::string_view message, R& out) {
  return DecodeBody(r, w, Refusal::BadRequestReply(message), out);
}

// A Set handler's body: decoded as DecodeBody does, then every text in it
// checked as a setting (CheckTexts), so that nothing the store or the
// device's readers would refuse reaches the store. On failure logs why
// (the field, never its content) and answers `refusal`.
template <class R>
bool TakeSettings(http::Request& r, http::ResponseWriter& w,
                  const Refusal& refusal, R& out) {
  if (!DecodeBody(r, w, refusal, out)) return false;
  if (Error e = CheckTexts(out)) return Refuse(w, refusal, e);
  return true;
}
template <class R>
bool TakeSettings(http::Request& r, http::ResponseWriter& w,
                  std::string_view message, R& out) {
  return TakeSettings(r, w, Refusal::BadRequestReply(message), out);
}

// A Set handler of settings the service keeps in a file of its own (`name`
// in messages): a partial body changes only the members it holds (a body
// that does not decode is answered `decode_failure`), `Owner::Check` names
// what it refuses (400), `owner->SetSettings` stores and applies. Answers
// every case but success, which it leaves to the caller with the settings
// as stored. `fill(stored, decoded)` completes the decoded settings first
// (secrets the body left empty).
template <class Owner, class Settings,
          class Fill = void (*)(const Settings&, Settings&)>
bool UpdateOwnSettings(
    Owner* owner, std::string_view name, std::string_view decode_failure,
    http::Request& r, http::ResponseWriter& w, Settings& s,
    Fill fill = [](const Settings&, Settings&) {}) {
  if (owner == nullptr) {
    InternalServerError(w, "no " + std::string(name));
    return false;
  }
  const Settings stored = owner->settings();
  s = stored;
  if (!DecodeBody(r, w, decode_failure, s)) return false;
  fill(stored, s);
  if (Error e = Owner::Check(s)) {
    BadRequest(w, e.text());
    return false;
  }
  if (Error e = owner->SetSettings(s)) {
    LogError("%s settings: %v", name, e);
    InternalServerError(w, kSaveConfigFailure);
    return false;
  }
  return true;
}

}  // namespace hallorn::api
