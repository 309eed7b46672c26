// Fonts: text rasterised with FreeType from the DejaVu fonts and drawn as a
// textured quad; the "Font" suite's functions and the widget font info.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "fonts.h"
#include "gfx_internal.h"
#include "korvcore/korvcore.h"

// A sized font handle whose face is borrowed from the shared per-file face in the state, so
// several handles may point at one face and each sets its own pixel size before use.
struct KpxFont_s {
    FT_Face face = nullptr;
    float size_x = 0, size_y = 0;
    float ascender = 0, descender = 0;  // pixels above and below the baseline (descender <= 0)
};

namespace {

constexpr const char* kFontFolder = "/usr/share/fonts/truetype/dejavu/";
// Upper bound on either pixel size that font_get accepts; larger sizes give null.
constexpr float kMaxFontSize = 2048;

// Process-wide font state reached only through state(); release_fonts closes the faces and the
// library and drops the font handles that borrow those faces.
struct FontState {
    FT_Library library = nullptr;
    std::map<std::string, FT_Face> faces;                      // one face per font file
    std::map<std::string, std::unique_ptr<KpxFont_s>> fonts;  // handles by file and size
    // Text colour as straight RGBA; font_begin resets it to opaque white and font_draw
    // premultiplies it by alpha.
    float colour[4] = {1, 1, 1, 1};
    // Set by Widget_small_font; it makes Widget_get_fontinfo answer the small font for any index
    // other than 0 and 1.
    bool small = false;
};

FontState& state() {
    static FontState s;
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The file of a font name: a path to a font file as it is, else a DejaVu face
// chosen by the words of the name (mono, serif, condensed, bold, italic).
std::string font_file(const char* name) {
    // A name with a slash is taken as a path and used only if readable, with no DejaVu fallback
    // for it.
    std::string n = name ? name : "";
    if (n.find('/') != std::string::npos) return access(n.c_str(), R_OK) == 0 ? n : std::string();
    std::string l = lower(n);
    std::string family = "DejaVuSans";
    // Example: "DejaVu Serif Bold Italic" contains serif but not sans, so it maps to
    // DejaVuSerif-BoldItalic.ttf; "Sans Serif" stays DejaVuSans because it also contains sans.
    if (l.find("mono") != std::string::npos) family = "DejaVuSansMono";
    else if (l.find("serif") != std::string::npos && l.find("sans") == std::string::npos) family = "DejaVuSerif";
    else if (l.find("condensed") != std::string::npos) family = "DejaVuSansCondensed";
    bool bold = l.find("bold") != std::string::npos;
    bool italic = l.find("italic") != std::string::npos || l.find("oblique") != std::string::npos;
    std::string style;
    // The serif family names its slanted styles Italic, the sans families Oblique.
    if (bold && italic) style = family == "DejaVuSerif" ? "-BoldItalic" : "-BoldOblique";
    else if (bold) style = "-Bold";
    else if (italic) style = family == "DejaVuSerif" ? "-Italic" : "-Oblique";
    std::string path = kFontFolder + family + style + ".ttf";
    if (access(path.c_str(), R_OK) == 0) return path;
    // A styled file that is not installed falls back to plain DejaVuSans; the result is empty only
    // if that is missing too.
    path = std::string(kFontFolder) + "DejaVuSans.ttf";
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// Decodes one UTF-8 character; malformed bytes read as U+FFFD.
uint32_t next_char(const unsigned char*& p) {
    uint32_t c = *p++;
    // The lead byte gives the count of continuation bytes; a lone continuation byte (0x80 to 0xBF)
    // reads as U+FFFD.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (c >= 0x80 && extra == 0) return 0xFFFD;
    // Keeps only the payload bits of the lead byte. Example: "é" is C3 A9, so c becomes 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9.
    if (extra) c &= 0x3Fu >> extra;
    for (int i = 0; i < extra; ++i) {
        // A NUL terminator also fails this test and is not consumed, so callers looping on *p stop
        // at the end of the string.
        if ((*p & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (*p++ & 0x3F);
    }
    return c;
}

// Faces are shared by the sizes of a file: each use sets its size first.
void use_size(KpxFont_s* font) {
    // Sizes round to whole pixels, so 12.4 and 12 render alike while being cached as separate
    // handles.
    FT_Set_Pixel_Sizes(font->face, FT_UInt(std::lround(font->size_x)), FT_UInt(std::lround(font->size_y)));
}

float advance_of(KpxFont_s* font, uint32_t c) {
    // A glyph that cannot load adds no width; the advance is in 26.6 fixed point, hence the
    // division by 64.
    if (FT_Load_Char(font->face, c, FT_LOAD_DEFAULT) != 0) return 0;
    return float(font->face->glyph->advance.x) / 64.0f;
}

}  // namespace

namespace kgfx {

void release_fonts() {
    FontState& s = state();
    // Faces are freed before the library they were opened from; the handles borrow these faces, so
    // they are cleared as well.
    for (auto& entry : s.faces) FT_Done_Face(entry.second);
    s.faces.clear();
    s.fonts.clear();
    if (s.library) FT_Done_FreeType(s.library);
    s.library = nullptr;
}

KpxFont font_get(const char* name, float size_x, float size_y) {
    if (!std::isfinite(size_x) || !std::isfinite(size_y) || size_x < 1 || size_y < 1 || size_x > kMaxFontSize ||
        size_y > kMaxFontSize)
        return nullptr;
    std::string file = font_file(name);
    if (file.empty()) return nullptr;
    FontState& s = state();
    char key[64];
    // Handles are cached under the file path plus both sizes, e.g. ".../DejaVuSans.ttf@12,12",
    // while the face itself is shared by every size of that file.
    std::snprintf(key, sizeof key, "@%g,%g", double(size_x), double(size_y));
    auto found = s.fonts.find(file + key);
    if (found != s.fonts.end()) return found->second.get();
    if (!s.library && FT_Init_FreeType(&s.library) != 0) {
        s.library = nullptr;
        msgerror("KorvServices: FreeType cannot be started");
        return nullptr;
    }
    // operator[] inserts an empty entry on the first lookup; if opening fails the entry is erased
    // so a later call tries the file again.
    FT_Face& face = s.faces[file];
    if (!face && FT_New_Face(s.library, file.c_str(), 0, &face) != 0) {
        face = nullptr;
        s.faces.erase(file);
        msgerror("KorvServices: font file '%s' cannot be read", file.c_str());
        return nullptr;
    }
    auto font = std::make_unique<KpxFont_s>();
    font->face = face;
    font->size_x = size_x;
    font->size_y = size_y;
    // The metrics depend on the size set on the shared face, so the size is set before they are
    // read.
    use_size(font.get());
    font->ascender = float(font->face->size->metrics.ascender) / 64.0f;
    font->descender = float(font->face->size->metrics.descender) / 64.0f;
    KpxFont handle = font.get();
    s.fonts.emplace(file + key, std::move(font));
    return handle;
}

void font_measure(KpxFont font, const char* text, float* width, float* height) {
    float w = 0, h = 0;
    if (font && text && *text) {
        use_size(font);
        for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p;) w += advance_of(font, next_char(p));
        // The line height does not depend on the text: ascender minus the negative descender, e.g.
        // 11 - (-3) = 14 pixels.
        h = font->ascender - font->descender;
    }
    if (width) *width = w;
    if (height) *height = h;
}

void font_begin() {
    FontState& s = state();
    s.colour[0] = s.colour[1] = s.colour[2] = s.colour[3] = 1;
}

void font_set_colour(float r, float g, float b, float a) {
    FontState& s = state();
    s.colour[0] = r;
    s.colour[1] = g;
    s.colour[2] = b;
    s.colour[3] = a;
}

void font_draw(KpxFont font, const char* text, float x, float y, float box_width, float box_height, int flags) {
    krgfxw::Context* context = current_context();
    if (!context || !font || !text || !*text) return;
    float w = 0, h = 0;
    font_measure(font, text, &w, &h);
    // One pixel of margin on every side, so the bitmap is two pixels wider and taller than the
    // measured text.
    const int bw = int(std::ceil(w)) + 2, bh = int(std::ceil(h)) + 2;
    // A zero width, as when no glyph loaded, leaves nothing to draw.
    if (bw <= 2 || bh <= 2 || bw > 16384 || bh > 16384) return;
    use_size(font);
    // Coverage, rows top first, baseline `ascender` below the top.
    std::vector<unsigned char> coverage(size_t(bw) * size_t(bh), 0);
    float pen = 1;
    // Baseline row counted from the top, below the one-pixel margin.
    const int baseline = 1 + int(std::lround(font->ascender));
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p;) {
        uint32_t c = next_char(p);
        if (FT_Load_Char(font->face, c, FT_LOAD_RENDER) != 0) continue;
        FT_GlyphSlot g = font->face->glyph;
        const FT_Bitmap& bitmap = g->bitmap;
        // Bitmap offsets are relative to the pen on the baseline; bitmap_top counts upward, so it
        // is subtracted from the baseline row.
        int left = int(std::lround(pen)) + g->bitmap_left, top = baseline - g->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row)
            for (unsigned col = 0; col < bitmap.width; ++col) {
                int px = left + int(col), py = top + int(row);
                // Glyph pixels that overhang the bitmap are clipped.
                if (px < 0 || py < 0 || px >= bw || py >= bh) continue;
                unsigned char v = bitmap.buffer[int(row) * bitmap.pitch + int(col)];
                unsigned char& d = coverage[size_t(py) * size_t(bw) + size_t(px)];
                // Taking the maximum lets overlapping glyphs merge without summing past full
                // coverage.
                d = std::max(d, v);
            }
        pen += float(g->advance.x) / 64.0f;
    }
    // Premultiplied white, rows bottom first.
    std::vector<unsigned char> rgba(size_t(bw) * size_t(bh) * 4);
    for (int row = 0; row < bh; ++row)
        for (int col = 0; col < bw; ++col) {
            // Rows are flipped because the texture is stored bottom row first, matching the
            // bottom-left origin of the placement.
            unsigned char v = coverage[size_t(bh - 1 - row) * size_t(bw) + size_t(col)];
            // All four channels take the coverage value: premultiplied white, tinted later by the
            // context colour.
            std::memset(&rgba[(size_t(row) * size_t(bw) + size_t(col)) * 4], v, 4);
        }
    TextureRef* texture = TextureRef::FromPixels(bw, bh, 4, IMAGE_DEPTH_8, rgba.data());
    if (!texture) return;
    // Placement in the box (x, y)-(x + box_width, y + box_height), origin
    // bottom-left: bit 0 top, bit 1 vertical centre, else bottom; bit 2
    // horizontal centre, bit 4 right, else left (bit 3).
    float px = x - 1, py = y - 1;
    // Example: box_width 100, w 40, flags 4 gives px = x + 30 - 1; the minus one cancels the
    // bitmap margin so the ink starts at the computed position.
    if (flags & 4) px = x + (box_width - w) / 2 - 1;
    else if (flags & 16) px = x + box_width - w - 1;
    if (flags & 1) py = y + box_height - h - 1;
    else if (flags & 2) py = y + (box_height - h) / 2 - 1;
    // Rounding to whole pixels keeps texels aligned with the target so the glyphs are not
    // resampled.
    px = std::floor(px + 0.5f);
    py = std::floor(py + 0.5f);
    FontState& s = state();
    float saved[4];
    // The context colour is borrowed for this draw and restored afterwards so later primitives
    // keep their colour.
    std::memcpy(saved, context->colour, sizeof saved);
    const float a = s.colour[3];
    // The text colour is premultiplied to match the texture, e.g. (1, 0, 0, 0.5) becomes (0.5, 0,
    // 0, 0.5).
    context->colour[0] = s.colour[0] * a;
    context->colour[1] = s.colour[1] * a;
    context->colour[2] = s.colour[2] * a;
    context->colour[3] = a;
    draw_quad(px, py, px + float(bw), py + float(bh), 0, 0, 1, 1, texture, true);
    std::memcpy(context->colour, saved, sizeof saved);
    // The texture is made for this one call and released once the quad is drawn.
    texture->Release();
}

}  // namespace kgfx

// ---------------------------------------------------------------------------
// Widget fonts
// ---------------------------------------------------------------------------

void Widget_small_font() { state().small = true; }

const WidgetFontInfo* Widget_get_fontinfo(int which) {
    static const WidgetFontInfo kNormal = {"DejaVu Sans", 12.0f};
    static const WidgetFontInfo kSmall = {"DejaVu Sans", 9.0f};
    // Index 1 always gives the small font and 0 always the normal one; any other index follows the
    // flag set by Widget_small_font.
    return which == 1 || (which != 0 && state().small) ? &kSmall : &kNormal;
}
