// ipannounce: speaks the device's IPv4 address through the loudspeaker,
// digit by digit, when nothing is configured that would make the device
// reachable otherwise (no SIP or P2P account, multicast player or ONVIF), or
// always when the user asked for it. Takes no arguments. Exit status 1 after
// a run, announced or not; 0 when /etc/speaker.conf cannot be loaded; a
// SIGTERM, SIGINT or SIGHUP ends it by that signal once the amplifier is off.
#include <hiredis/hiredis.h>
#include <iniparser.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "shell.hpp"

namespace {

using ipannounce::ExitStatus;
using ipannounce::RunShell;
using ipannounce::RunShellFirstLine;
using ipannounce::StopSignal;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kSpeakerConf[] = "/etc/speaker.conf";
constexpr char kVolumeConf[] = "/oem/etc/volctrl.conf";

// Whichever of these is "yes" makes the device reachable without the
// announcement; read in this order.
constexpr const char* kEnableKeys[] = {
    "account_info_1:enable",   "account_info_2:enable",
    "account_info_3:enable",   "account_info_p2p:enable",
    "multicast_player:enable", "onvif:enable",
};

constexpr char kSoundsEn[] = "/home/fenwold/target/share/sounds/en/";
constexpr char kSoundsCn[] = "/home/fenwold/target/share/sounds/cn/";

constexpr char kAnnounceVolume[] = "/usr/bin/amixer -q sset 'Master',0 29";
constexpr char kAmplifierOn[] = "/etc/scripts/pa_mute.sh 0";
constexpr char kAmplifierOff[] = "/etc/scripts/pa_mute.sh 1";
constexpr char kVolumeResume[] = "/etc/scripts/set_volume.sh resume";
constexpr char kAddressPipeline[] =
    "/sbin/ifconfig br0 | grep inet | cut -d\":\" -f2 | cut -d\" \" -f1";

// The address line is read with at most this many bytes and counts only
// when it is longer than kShortestLine bytes, its line feed included.
constexpr size_t kAddressLineMax = 31;
constexpr size_t kShortestLine = 9;

// Deadlines: the mixer, the scripts and the address pipeline end at once on
// a sound device; a prompt lasts about a second.
constexpr milliseconds kCommandDeadline = seconds(10);
constexpr milliseconds kPlaybackBase = seconds(5);
constexpr milliseconds kPerPrompt = seconds(3);

constexpr std::string_view kPlayerCommand = ";mpg123 ";
constexpr std::string_view kDigitPrompt = "digit-0.mp3 ";
constexpr std::string_view kDotPrompt = "dian.mp3 ";

// A shell command line of fixed size: an append that does not fit is
// refused, never written past the end.
class CommandLine {
 public:
  static constexpr size_t kCapacity = 512;

  bool Append(std::string_view text) {
    if (text.size() >= kCapacity - size_) return false;
    std::memcpy(text_.data() + size_, text.data(), text.size());
    size_ += text.size();
    text_[size_] = '\0';
    return true;
  }
  const char* c_str() const { return text_.data(); }

 private:
  std::array<char, kCapacity> text_{};
  size_t size_ = 0;
};

// "cd <folder>;mpg123 " and one prompt for each of the longest address's
// characters.
static_assert(3 + sizeof kSoundsEn - 1 + kPlayerCommand.size() +
                      kAddressLineMax * kDigitPrompt.size() <
                  CommandLine::kCapacity,
              "the longest prompt sequence fits the command line");
static_assert(sizeof kSoundsEn == sizeof kSoundsCn);

// Loads an INI file with iniparser; the caller frees it.
dictionary* Load(const char* path) {
  dictionary* ini = iniparser_load(path);
  if (ini == nullptr) fprintf(stderr, "cannot parse file: %s\n", path);
  return ini;
}

bool IsValue(const dictionary* ini, const char* key, const char* fallback,
             const char* value) {
  return std::strcmp(iniparser_getstring(ini, key, fallback), value) == 0;
}

// Amplifier off and the configured volume back: after every playback,
// whether its prompts played, failed or were stopped, and after a stop
// signal.
void EndPlayback() {
  RunShell(kAmplifierOff, kCommandDeadline, true);
  RunShell(kVolumeResume, kCommandDeadline, true);
}

// Pushes the operation-log line as the command's own argument: no text of
// the address is ever read as part of a command or a format.
void WriteLog(const std::string& address) {
  char line[96];
  static_assert(sizeof "FUNCTION,Play IP Address," + kAddressLineMax <=
                sizeof line);
  snprintf(line, sizeof line, "%s,%s,%s", "FUNCTION", "Play IP Address",
           address.c_str());
  const timeval timeout{1, 0};
  redisContext* redis = redisConnectWithTimeout("127.0.0.1", 6379, timeout);
  if (redis == nullptr || redis->err) {
    fputs(redis ? redis->errstr : "cannot allocate redis context", stdout);
    if (redis) redisFree(redis);
    return;
  }
  redisSetTimeout(redis, timeout);
  const char* argv[] = {"LPUSH", "writelog-channel", line};
  void* reply = redisCommandArgv(redis, 3, argv, nullptr);
  if (reply == nullptr) {
    fputs(redis->errstr, stdout);
  } else {
    freeReplyObject(reply);
  }
  redisFree(redis);
}

void Announce() {
  bool english = false;
  if (dictionary* speaker = Load(kSpeakerConf)) {
    english = IsValue(speaker, "system:language", "", "en");
    iniparser_freedict(speaker);
  }
  const std::string_view sounds = english ? kSoundsEn : kSoundsCn;

  RunShell(kAnnounceVolume, kCommandDeadline);
  RunShell(kAmplifierOn, kCommandDeadline);

  std::optional<std::string> address =
      RunShellFirstLine(kAddressPipeline, kAddressLineMax, kCommandDeadline);
  if (StopSignal()) {
    EndPlayback();
    return;
  }
  if (!address) {
    fputs("ip wrong", stdout);
    fflush(stdout);  // before the player's own output
  }
  if (!address || address->size() <= kShortestLine) {
    CommandLine failed;
    failed.Append("mpg123 ");
    failed.Append(sounds);
    failed.Append("get_ip_failed.mp3");
    RunShell(failed.c_str(), kPlaybackBase + kPerPrompt);
    EndPlayback();
    return;
  }
  if (address->back() == '\n') address->pop_back();

  // Only prompt names reach the shell, never the address's own characters.
  CommandLine play;
  play.Append("cd ");
  play.Append(sounds);
  play.Append(kPlayerCommand);
  int prompts = 0;
  for (char c : *address) {
    bool added = false;
    if (c >= '0' && c <= '9') {
      std::string digit(kDigitPrompt);
      digit[6] = c;
      added = play.Append(digit);
    } else if (c == '.') {
      added = play.Append(kDotPrompt);
    }
    if (added) ++prompts;
  }
  RunShell(play.c_str(), kPlaybackBase + kPerPrompt * prompts);
  EndPlayback();
  if (!StopSignal()) WriteLog(*address);
}

// Sets the mixer level three times before the announcement (its own setting
// makes the fourth).
void PrepareMixer() {
  for (int i = 0; i < 3; ++i) RunShell(kAnnounceVolume, kCommandDeadline);
}

}  // namespace

int main() {
  ipannounce::PrepareChildWaits();
  if (!ipannounce::Pause(seconds(2))) return ExitStatus(1);

  bool always = false;
  if (dictionary* volume = Load(kVolumeConf)) {
    always = IsValue(volume, "volume:always_play_ip", "", "yes");
    iniparser_freedict(volume);
  }
  if (always) {
    PrepareMixer();
    Announce();
    return ExitStatus(1);
  }

  dictionary* speaker = Load(kSpeakerConf);
  if (speaker == nullptr) return ExitStatus(0);
  bool reachable = false;
  for (const char* key : kEnableKeys) {
    if (IsValue(speaker, key, "no", "yes")) {
      reachable = true;
      break;
    }
  }
  if (!reachable) {
    PrepareMixer();
    Announce();
  }
  iniparser_freedict(speaker);
  return ExitStatus(1);
}
