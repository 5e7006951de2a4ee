// Text width on the screen, measured with two TrueType fonts: Latin letters,
// digits and common marks with the English font, everything else with the
// other one, 300 pixels to the em, unhinted, each advance rounded up.
//
// Thread-safety: a ScreenFonts may be used from any thread (one lock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hallorn::screen {

// Width of the text control; a wider text scrolls.
inline constexpr int kTextControlWidth = 1920;

// Where the two fonts are: "<dir>/droidsans.ttf" and
// "<dir>/wqymicroheimono.ttf", each with the face to use (a collection holds
// several).
struct FontSettings {
  std::string dir;
  int english_face = 0;
  int other_face = 0;
};

// The build's setting (HALLORN_SCREEN_FONT_DIR and the face indexes).
FontSettings DefaultFontSettings();

// True for the characters measured with the English font: the space, A-Z,
// a-z, 0-9 and ! " ' ( ) , - . : ; ? _.
bool IsMeasuredWithEnglishFont(char32_t c);

// Width of one character in whole pixels.
using CharWidthFn = std::function<int(char32_t)>;

// True when the characters' widths add up to more than the text control.
bool CheckStringWidth(std::string_view text, const CharWidthFn& width);

class ScreenFonts {
 public:
  // Why Load failed, and whether the English font was the one.
  struct LoadError {
    bool english = false;
    Error error;
  };
  // Loads both faces; null, with `error` filled, when one cannot be loaded.
  static std::unique_ptr<ScreenFonts> Load(const FontSettings& settings,
                                           LoadError* error);
  ~ScreenFonts();
  ScreenFonts(const ScreenFonts&) = delete;
  ScreenFonts& operator=(const ScreenFonts&) = delete;

  // The advance of `c` in the font chosen for it, rounded up; a character
  // the font lacks counts with the advance of its missing-glyph shape, and
  // one that cannot be measured counts 0.
  int CharWidth(char32_t c);

  class Impl;

 private:
  explicit ScreenFonts(std::unique_ptr<Impl> impl);
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hallorn::screen
