#include "api/screen_triggers.hpp"

#include <boost/mp11/algorithm.hpp>
#include <system_error>
#include <thread>

#include "common/log.hpp"

namespace hallorn::api {

void CopyNonEmptyFields(ScreenTriggerInfo& destination,
                        const ScreenTriggerInfo& source) {
  using Fields = boost::describe::describe_members<ScreenTriggerInfo,
                                                   boost::describe::mod_public>;
  boost::mp11::mp_for_each<Fields>([&](auto field) {
    const std::string& text = source.*field.pointer;
    if (!text.empty()) destination.*field.pointer = text;
  });
}

void UpdateFieldsInBackground(std::shared_ptr<ScreenTriggers> screen,
                              ScreenTriggerInfo source) {
  if (!screen) return;
  try {
    std::thread([screen = std::move(screen), source = std::move(source)] {
      screen->UpdateFields(source);
    }).detach();
  } catch (const std::system_error& e) {
    // The settings are saved; the screen takes them at its next start.
    LogError("screen trigger update not started: %s", e.what());
  }
}

}  // namespace hallorn::api
