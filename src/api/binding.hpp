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

// Every setting is one line of the file, which other device programs read
// with simpler readers than ours: a text holding a line break or another
// control character is refused. Returns the key of the first such field.
template <class R>
Error CheckFields(const Binding<R>& binding, const R& in) {
  for (const Field<R>& f : binding.fields) {
    if (const auto* text = std::get_if<std::string R::*>(&f.member)) {
      if (!IsOneLineText(in.**text)) {
        return Error(std::string("control character in ") + f.key);
      }
    }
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

// Decodes a request body into `out`; on failure logs the error and answers
// the bad-request reply with `message`.
template <class R>
bool DecodeBody(http::Request& r, http::ResponseWriter& w,
                std::string_view message, R& out) {
  if (Error e = json::DecodeJson(r.body, out)) {
    LogError("%v", e);
    BadRequest(w, message);
    return false;
  }
  return true;
}

}  // namespace hallorn::api
