/*
 * Measures characters with two FreeType faces, to tell whether a text is wider than the text
 * control. Loading starts the library, opens both faces and sets their size, and hands out an
 * object only when all of that worked. Each measurement then picks a face by character, loads the
 * glyph under a lock and rounds its advance up to whole pixels.
 */
#include "screen/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include "screen/protocol.hpp"

#ifndef HALLORN_SCREEN_FONT_DIR
#define HALLORN_SCREEN_FONT_DIR "/usr/share/font"
#endif
#ifndef HALLORN_SCREEN_ENGLISH_FONT_FACE
#define HALLORN_SCREEN_ENGLISH_FONT_FACE 0
#endif
#ifndef HALLORN_SCREEN_OTHER_FONT_FACE
#define HALLORN_SCREEN_OTHER_FONT_FACE 0
#endif

namespace hallorn::screen {

namespace {

// 300 pixels to the em: a size of 300 points at 72 dots per inch.
constexpr FT_F26Dot6 kCharSize = 300 * 64;
constexpr FT_UInt kDpi = 72;

// FreeType returns null here when it was built without error texts; the number is then shown
// instead.
std::string FreeTypeError(FT_Error code) {
  const char* text = FT_Error_String(code);
  return text ? text : "FreeType error " + std::to_string(code);
}

}  // namespace

class ScreenFonts::Impl {
 public:
  ~Impl() {
    // The faces go before the library, which would otherwise free them itself and leave these
    // pointers dangling.
    if (english_) FT_Done_Face(english_);
    if (other_) FT_Done_Face(other_);
    if (library_) FT_Done_FreeType(library_);
  }

  Error Init() {
    if (FT_Error e = FT_Init_FreeType(&library_))
      return Error(FreeTypeError(e));
    return Error();
  }

  Error LoadFace(const std::string& path, int index, FT_Face* face) {
    if (FT_Error e = FT_New_Face(library_, path.c_str(), index, face)) {
      *face = nullptr;
      return Error("open " + path + " face " + std::to_string(index) + ": " +
                   FreeTypeError(e));
    }
    // On this failure and the next the face stays open in the caller's member, and the destructor
    // closes it.
    if (!FT_IS_SCALABLE(*face)) return Error(path + ": not a scalable font");
    if (FT_Error e =
            FT_Set_Char_Size(*face, kCharSize, kCharSize, kDpi, kDpi)) {
      return Error(path + ": " + FreeTypeError(e));
    }
    return Error();
  }

  int Width(FT_Face face, char32_t c) {
    // Index 0 is the missing-glyph shape, measured like any other.
    FT_UInt glyph = FT_Get_Char_Index(face, c);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) {
      return 0;
    }
    FT_Pos advance = face->glyph->advance.x;  // 26.6 pixels
    // Adding 63 rounds up: an advance of 6400 gives 100 pixels and 6401 gives 101.
    return static_cast<int>((advance + 63) / 64);
  }

  FT_Library library_ = nullptr;
  FT_Face english_ = nullptr;
  FT_Face other_ = nullptr;
};

FontSettings DefaultFontSettings() {
  return {HALLORN_SCREEN_FONT_DIR, HALLORN_SCREEN_ENGLISH_FONT_FACE,
          HALLORN_SCREEN_OTHER_FONT_FACE};
}

bool IsMeasuredWithEnglishFont(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case ' ':
    case '!':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '?':
    case '_':
      return true;
    default:
      return false;
  }
}

// Stops at the first character that goes over the limit; a sum of exactly 1920 still fits. At 300
// pixels each, six characters make 1800 and the seventh, at 2100, makes the text wide. An empty
// `width` would throw, so callers check it first.
bool CheckStringWidth(std::string_view text, const CharWidthFn& width) {
  int64_t sum = 0;
  for (size_t i = 0; i < text.size();) {
    sum += width(NextCodePoint(text, &i));
    if (sum > kTextControlWidth) return true;
  }
  return false;
}

std::unique_ptr<ScreenFonts> ScreenFonts::Load(const FontSettings& settings,
                                               LoadError* error) {
  auto impl = std::make_unique<Impl>();
  if (Error e = impl->Init()) {
    *error = {true, e};
    return nullptr;
  }
  if (Error e = impl->LoadFace(settings.dir + "/droidsans.ttf",
                               settings.english_face, &impl->english_)) {
    *error = {true, e};
    return nullptr;
  }
  if (Error e = impl->LoadFace(settings.dir + "/wqymicroheimono.ttf",
                               settings.other_face, &impl->other_)) {
    *error = {false, e};
    return nullptr;
  }
  return std::unique_ptr<ScreenFonts>(new ScreenFonts(std::move(impl)));
}

ScreenFonts::ScreenFonts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenFonts::~ScreenFonts() = default;

int ScreenFonts::CharWidth(char32_t c) {
  // Loading a glyph overwrites the one slot its face has, so the load and the reading of the
  // advance must not mix with another thread's.
  std::lock_guard lock(mutex_);
  return impl_->Width(
      IsMeasuredWithEnglishFont(c) ? impl_->english_ : impl_->other_, c);
}

}  // namespace hallorn::screen
