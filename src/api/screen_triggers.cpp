#include "api/screen_triggers.hpp"

#include <boost/mp11/algorithm.hpp>

#include "common/executor.hpp"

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
  Executor* executor = screen->executor();
  if (executor == nullptr) {
    screen->UpdateFields(source);
    return;
  }
  // Refused (logged) when the executor is full or stopping: the settings are
  // saved, and the screen takes them at its next start.
  executor->Post("screen trigger update",
                 [screen = std::move(screen), source = std::move(source)] {
                   screen->UpdateFields(source);
                 });
}

}  // namespace hallorn::api
