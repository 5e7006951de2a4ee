// What the settings handlers hand to the serial screen driver: the preset
// each trigger shows. The driver implements ScreenTriggers; handlers reach it
// through ApiContext::screen_triggers, which is empty on models without a
// screen.
#pragma once

#include <boost/describe.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace hallorn {
class Executor;
}

namespace hallorn::api {

// `[system] model` of the only model with a screen.
inline constexpr std::string_view kScreenModel = "PW84-R";

// For each trigger the id of the preset to show, as decimal text, or
// "Disabled"; an empty text means "keep the current one".
struct ScreenTriggerInfo {
  std::string play_music;
  std::string alarm;
  std::string screen1;
  std::string screen2;
  std::string screen3;
  std::string screen4;
  std::string screen5;
  std::string screen6;
  std::string screen7;
  std::string screen8;
  std::string screen9;

  bool operator==(const ScreenTriggerInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(ScreenTriggerInfo, (),
                      (play_music, alarm, screen1, screen2, screen3, screen4,
                       screen5, screen6, screen7, screen8, screen9))

// Copies every non-empty text of `source` into `destination`.
void CopyNonEmptyFields(ScreenTriggerInfo& destination,
                        const ScreenTriggerInfo& source);

// The driver's trigger table. Implementations must allow UpdateFields from
// any thread while the driver reads the table.
class ScreenTriggers {
 public:
  virtual ~ScreenTriggers() = default;
  // Takes every non-empty text of `source` (CopyNonEmptyFields).
  virtual void UpdateFields(const ScreenTriggerInfo& source) = 0;

  // Where UpdateFieldsInBackground runs the updates: set once by the
  // service before any handler runs. None: at once, on the caller's thread.
  void set_executor(Executor* executor) { executor_ = executor; }
  Executor* executor() const { return executor_; }

 private:
  Executor* executor_ = nullptr;
};

// Calls UpdateFields on the table's executor, so that a request never waits
// for the screen. The task shares ownership of the driver and owns its copy
// of the triggers. Does nothing when `screen` is empty.
void UpdateFieldsInBackground(std::shared_ptr<ScreenTriggers> screen,
                              ScreenTriggerInfo source);

}  // namespace hallorn::api
