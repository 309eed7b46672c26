// kpxhost: loading plug-ins, image files and rendering.
#include "kpxhost.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "korvcore/korvcore.h"
#include "kpx/node_data.h"

namespace kpxhost {

namespace {

// Largest width or height accepted for a read, generated or rendered image; at the limit one RGBA
// float image is 16384 × 16384 × 4 floats, so every size product below is taken in size_t.
constexpr int kMaxSide = 16384;

// Closes the stream when it leaves scope, so each early return in read_image releases the file
// without an explicit fclose.
struct File {
    FILE* f = nullptr;
    ~File() {
        if (f) std::fclose(f);
    }
};

// Reads one header token of a PFM file (blank separated).
bool pfm_token(FILE* f, std::string& token) {
    // Leading whitespace is skipped, then non-blank characters are collected until the next blank
    // or EOF; a token longer than 64 characters fails. For "PF\n3 2\n-1.0\n" successive calls
    // yield "PF", "3", "2" and "-1.0".
    token.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF && std::isspace(c)) {
    }
    while (c != EOF && !std::isspace(c)) {
        token.push_back(static_cast<char>(c));
        if (token.size() > 64) return false;
        c = std::fgetc(f);
    }
    return !token.empty();  // the single blank after the last token is consumed
}

// Only plain decimal digits are accepted, with no sign, so negative numbers fail here. At most 9
// digits keeps the value below 10^9, which fits an int before atoi runs. "0" passes and is
// rejected later by the callers' range checks.
bool parse_int(const std::string& text, int& value) {
    if (text.empty() || text.size() > 9) return false;
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    value = std::atoi(text.c_str());
    return true;
}

// The magic token has already been read by read_image. The scale token's sign gives the byte order
// of the samples, and its size is ignored. Rows are copied in file order, bottom row first, which
// matches the bottom-up row order that read_pam produces by flipping. "PF" has 3 channels per
// pixel; "Pf" has 1, which is copied into red, green and blue.
bool read_pfm(FILE* f, const std::string& magic, Image& image, std::string& error) {
    std::string w, h, s;
    int width, height;
    if (!pfm_token(f, w) || !pfm_token(f, h) || !pfm_token(f, s) || !parse_int(w, width) || !parse_int(h, height)) {
        error = "broken PFM header";
        return false;
    }
    char* end = nullptr;
    double scale = std::strtod(s.c_str(), &end);
    // strtod must consume the whole token. A zero scale is refused because it has no sign to give
    // the byte order, and -0 also compares equal to 0.
    if (*end != '\0' || scale == 0 || !std::isfinite(scale)) {
        error = "broken PFM scale";
        return false;
    }
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        error = "PFM size out of range";
        return false;
    }
    // A negative scale marks little-endian samples. A positive scale marks big-endian samples,
    // which are swapped one by one below.
    bool little = scale < 0;
    int channels = magic == "PF" ? 3 : 1;
    // Example: a 3×2 "PF" file needs 3·2·3 = 18 floats, which is 72 bytes directly after the
    // header's last blank.
    std::vector<float> samples(size_t(width) * size_t(height) * size_t(channels));
    if (std::fread(samples.data(), sizeof(float), samples.size(), f) != samples.size()) {
        error = "PFM pixel data is short";
        return false;
    }
    if (!little)
        for (float& v : samples) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            u = __builtin_bswap32(u);
            std::memcpy(&v, &u, 4);
        }
    image.width = width;
    image.height = height;
    // Every value starts at 1.0, so alpha stays 1 while the loop below overwrites only the first
    // three channels of each pixel.
    image.rgba.assign(size_t(width) * size_t(height) * 4, 1.0f);
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i)
        for (int c = 0; c < 3; ++c) image.rgba[i * 4 + size_t(c)] = samples[i * size_t(channels) + size_t(channels == 3 ? c : 0)];
    return true;
}

// Reads header lines as KEY VALUE pairs until ENDHDR. Blank and '#' lines are skipped, and an
// unknown key or a non-numeric value fails at once. TUPLTYPE is kept but never consulted: the
// channel layout comes from DEPTH alone, where 1 is grey, 2 is grey and alpha, 3 is RGB, and 4 is
// RGBA.
bool read_pam(FILE* f, Image& image, std::string& error) {
    int width = -1, height = -1, depth = -1, maxval = -1;
    std::string tupltype;
    char line[256];
    bool ended = false;
    while (std::fgets(line, sizeof line, f)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key.empty() || key[0] == '#') continue;
        if (key == "ENDHDR") {
            ended = true;
            break;
        }
        std::string value;
        in >> value;
        if (key == "TUPLTYPE") tupltype = value;
        else if (key == "WIDTH" && parse_int(value, width)) {
        } else if (key == "HEIGHT" && parse_int(value, height)) {
        } else if (key == "DEPTH" && parse_int(value, depth)) {
        } else if (key == "MAXVAL" && parse_int(value, maxval)) {
        } else {
            error = "broken PAM header line: " + key;
            return false;
        }
    }
    // The header must end with ENDHDR, and each of the four numbers must have been set within
    // range. The -1 starting values make a missing key fail here.
    if (!ended || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || depth < 1 || depth > 4 ||
        maxval < 1 || maxval > 65535) {
        error = "broken PAM header";
        return false;
    }
    int bytes = maxval > 255 ? 2 : 1;
    size_t count = size_t(width) * size_t(height) * size_t(depth);
    std::vector<unsigned char> raw(count * size_t(bytes));
    if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) {
        error = "PAM pixel data is short";
        return false;
    }
    image.width = width;
    image.height = height;
    image.rgba.assign(size_t(width) * size_t(height) * 4, 1.0f);
    bool grey = depth <= 2;
    bool alpha = depth == 2 || depth == 4;
    for (int y = 0; y < height; ++y) {
        // Image row y counts from the bottom, so y = 0 reads the last PAM row in the file.
        int row = height - 1 - y;  // PAM rows are top first
        for (int x = 0; x < width; ++x) {
            float v[4];
            for (int c = 0; c < depth; ++c) {
                // Byte offset of sample c. Example with width 4, depth 3 and 2-byte samples, row
                // 1, x 2: ((1·4+2)·3+c)·2 = 36 + 2c.
                size_t i = ((size_t(row) * size_t(width) + size_t(x)) * size_t(depth) + size_t(c)) * size_t(bytes);
                unsigned s = bytes == 2 ? (unsigned(raw[i]) << 8 | raw[i + 1]) : raw[i];
                // Normalised to 0..1; for example, maxval 255 with sample 51 gives 0.2.
                v[c] = float(s) / float(maxval);
            }
            float* p = image.pixel(x, y);
            p[0] = v[0];
            p[1] = grey ? v[0] : v[1];
            p[2] = grey ? v[0] : v[2];
            // With depth 2 or 4, alpha is the last channel; otherwise it is opaque.
            p[3] = alpha ? v[depth - 1] : 1.0f;
        }
    }
    (void)tupltype;
    return true;
}

}  // namespace

// Picks the reader from the first token of the file and prefixes the reader's error with the path.
// The readers fill image only after the pixel data has been fully read, so image is left as it was
// when reading fails.
bool read_image(const std::string& path, Image& image, std::string& error) {
    File file;
    file.f = kr_utf8_fopen(path.c_str(), "rb");
    if (!file.f) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string magic;
    if (!pfm_token(file.f, magic)) {
        error = "'" + path + "' is empty";
        return false;
    }
    bool ok;
    // "PF" is colour PFM, "Pf" is grey PFM and "P7" is PAM. Any other first token, including other
    // netpbm magics, is refused.
    if (magic == "PF" || magic == "Pf") ok = read_pfm(file.f, magic, image, error);
    else if (magic == "P7") ok = read_pam(file.f, image, error);
    else {
        error = "'" + path + "' is neither PFM nor PAM";
        return false;
    }
    if (!ok) error = "'" + path + "': " + error;
    return ok;
}

// The format comes from the extension, compared without regard to case. The data goes to a
// temporary file named path + ".part" + process id, which is renamed onto path only after every
// write, the flush and the close have succeeded. Otherwise the temporary file is removed and false
// is returned.
bool write_image(const std::string& path, const Image& image, std::string& error) {
    const char* ext = file_extension(path.c_str());
    bool pfm = strcasecmp(ext, "pfm") == 0;
    if (!pfm && strcasecmp(ext, "pam") != 0) {
        error = "the output must end in .pfm or .pam";
        return false;
    }
    // The pixel buffer must hold exactly width·height·4 floats, so a default or mis-sized Image is
    // refused before any file is created.
    if (image.width <= 0 || image.height <= 0 || image.rgba.size() != size_t(image.width) * size_t(image.height) * 4) {
        error = "no image to write";
        return false;
    }
    std::string temp = path + ".part" + std::to_string(getpid());
    FILE* f = kr_utf8_fopen(temp.c_str(), "wb");
    if (!f) {
        error = "cannot create '" + temp + "': " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    if (pfm) {
        // A scale of -1.0 declares little-endian floats and no scaling, which is how read_pfm
        // interprets the sign. Alpha is dropped, and rows go out from y = 0 upward, which is PFM's
        // bottom-first order.
        ok = std::fprintf(f, "PF\n%d %d\n-1.0\n", image.width, image.height) > 0;
        std::vector<float> row(size_t(image.width) * 3);
        for (int y = 0; ok && y < image.height; ++y) {  // PFM rows are bottom first
            for (int x = 0; x < image.width; ++x)
                for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + size_t(c)] = image.pixel(x, y)[c];
            ok = std::fwrite(row.data(), sizeof(float), row.size(), f) == row.size();
        }
    } else {
        // PAM output is always 4 channels of 16-bit samples with MAXVAL 65535.
        ok = std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                          image.width, image.height) > 0;
        std::vector<unsigned char> row(size_t(image.width) * 8);
        // PAM rows are top first, so y runs from height-1 down to 0, the reverse of read_pam.
        for (int y = image.height - 1; ok && y >= 0; --y) {
            for (int x = 0; x < image.width; ++x)
                for (int c = 0; c < 4; ++c) {
                    float v = image.pixel(x, y)[c];
                    // NaN and negative values become 0, and values above 1 become 1. Example: 0.5
                    // → lround(32767.5) = 32768 → bytes 0x80, 0x00.
                    v = std::isnan(v) ? 0.0f : v < 0 ? 0.0f : v > 1 ? 1.0f : v;
                    unsigned s = unsigned(std::lround(v * 65535.0f));
                    row[size_t(x) * 8 + size_t(c) * 2] = static_cast<unsigned char>(s >> 8);
                    row[size_t(x) * 8 + size_t(c) * 2 + 1] = static_cast<unsigned char>(s & 0xFF);
                }
            ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
        }
    }
    // The flush and the close run even when ok is already false, because each call is evaluated
    // before "&& ok", so the stream is always closed.
    ok = (std::fflush(f) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        // errno reflects whichever call failed last, and the partial temporary file is removed in
        // every failure case.
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// Two recipes are accepted. "ramp:WxH" gives a gradient with red following x and green following
// y. "WxH:r,g,b[,a]" gives a flat colour with alpha defaulting to 1. %n records how many
// characters were consumed, and the whole recipe must be consumed.
bool generate_image(const std::string& recipe, Image& image, std::string& error) {
    int w = 0, h = 0;
    bool ramp = recipe.rfind("ramp:", 0) == 0;
    std::string rest = ramp ? recipe.substr(5) : recipe;
    float rgba[4] = {0, 0, 0, 1};
    int used = 0;
    if (ramp) {
        if (std::sscanf(rest.c_str(), "%dx%d%n", &w, &h, &used) != 2 || size_t(used) != rest.size()) w = 0;
    } else {
        // n counts the successful conversions, excluding %n. used is set only when all six
        // conversions succeed.
        int n = std::sscanf(rest.c_str(), "%dx%d:%f,%f,%f,%f%n", &w, &h, &rgba[0], &rgba[1], &rgba[2], &rgba[3], &used);
        if (n < 5) w = 0;
        // Exactly five conversions means alpha was omitted. The recipe is scanned again with three
        // floats, so that %n can measure it and be checked against the length below. Example:
        // "4x2:1,0,0" gives n = 5 and then used = 9.
        if (n == 5) {
            rgba[3] = 1;
            used = 0;
            std::sscanf(rest.c_str(), "%dx%d:%f,%f,%f%n", &w, &h, &rgba[0], &rgba[1], &rgba[2], &used);
        }
        // Trailing text is refused; for example, "4x2:1,0,0,1x" stops with used 11 against length
        // 12.
        if (size_t(used) != rest.size()) w = 0;
    }
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
        error = "a generated image is \"WxH:r,g,b[,a]\" or \"ramp:WxH\": " + recipe;
        return false;
    }
    image.width = w;
    image.height = h;
    image.rgba.assign(size_t(w) * size_t(h) * 4, 0.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = image.pixel(x, y);
            if (ramp) {
                // Values are sampled at pixel centres; with w = 4, x = 0 gives 0.125 and x = 3
                // gives 0.875.
                p[0] = (float(x) + 0.5f) / float(w);
                p[1] = (float(y) + 0.5f) / float(h);
                p[2] = 0.5f;
                p[3] = 1.0f;
            } else {
                std::memcpy(p, rgba, sizeof rgba);
            }
        }
    return true;
}

// ---------------------------------------------------------------------------
// Controls
// ---------------------------------------------------------------------------

namespace {

// Returns "?" for a value that matches none of the listed kinds.
const char* kind_name(KpxControlKind kind) {
    switch (kind) {
    case KPX_CONTROL_LABEL: return "label";
    case KPX_CONTROL_BUTTON: return "button";
    case KPX_CONTROL_TEXT: return "text";
    case KPX_CONTROL_CHOICE: return "choice";
    case KPX_CONTROL_CHECKBOX: return "checkbox";
    case KPX_CONTROL_SLIDER: return "slider";
    case KPX_CONTROL_COLOUR: return "colour";
    case KPX_CONTROL_POPUP: return "popup";
    }
    return "?";
}

// The shortest text that reads back as the same double.
std::string number(double value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Wraps the text in double quotes, puts a backslash before each '"' and '\\', and writes each
// newline as \n; other characters pass through unchanged. For example, a"b becomes "a\"b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

std::string colour(const double* rgba) {
    return number(rgba[0]) + "," + number(rgba[1]) + "," + number(rgba[2]) + "," + number(rgba[3]);
}

// Gives "none" when the selected index is negative or past the end of the items, so an empty list
// always reads "none".
std::string selection(const KpxControl& c) {
    if (c.selected < 0 || c.selected >= int(c.items.size())) return "none";
    const KpxControlItem& item = c.items[size_t(c.selected)];
    return quoted(item.label) + " (value " + std::to_string(item.value) + ")";
}

// What a control holds, as text ("" for labels and buttons).
std::string held(const KpxControl& c) {
    switch (c.kind) {
    case KPX_CONTROL_SLIDER: return number(c.value);
    case KPX_CONTROL_CHECKBOX: return c.bool_value ? "on" : "off";
    case KPX_CONTROL_COLOUR: return colour(c.rgba);
    case KPX_CONTROL_TEXT: return quoted(c.text);
    case KPX_CONTROL_CHOICE:
    case KPX_CONTROL_POPUP: return selection(c);
    default: return "";
    }
}

}  // namespace

// Prints one line per control, followed by one indented line per item. The default comes from
// defaults at the same id. When defaults is shorter than the control list, the control is compared
// with itself, so no value is printed for it. A null node yields an empty string.
std::string describe_controls(KpxFXNode* node, const std::vector<KpxControl>& defaults) {
    std::ostringstream out;
    if (!node) return "";
    const KpxNodeData* data = node->Data();
    for (int id = 0; id < node->ControlCount(); ++id) {
        const KpxControl& c = *node->Control(id);
        const KpxControl& d = id < int(defaults.size()) ? defaults[size_t(id)] : c;
        out << "control " << id << ": " << kind_name(c.kind) << " key " << quoted(c.key) << " label "
            << quoted(c.label);
        const std::string now = held(c), then = held(d);
        if (!then.empty()) out << " default " << then;
        // The value is printed only when its text differs from the default's. Labels and buttons
        // hold "" on both sides, so they print neither.
        if (now != then) out << " value " << now;
        if (c.kind == KPX_CONTROL_SLIDER)
            out << " range " << number(c.minimum) << ".." << number(c.maximum) << " step " << number(c.step)
                << (c.animatable ? " animatable" : " not-animatable");
        if (c.kind == KPX_CONTROL_CHECKBOX || c.kind == KPX_CONTROL_COLOUR) out << " flag " << (c.flag ? 1 : 0);
        if (c.kind == KPX_CONTROL_TEXT && c.max_length > 0) out << " max-length " << c.max_length;
        out << " page " << c.page;
        // The page title is appended only when the node has data and the page index falls within
        // its title list.
        if (data && c.page >= 0 && c.page < int(data->page_titles.size()))
            out << " " << quoted(data->page_titles[size_t(c.page)]);
        // Controls laid out by rows only (Ctrl.NewRow) have a row but no column.
        if (c.column < 0) out << " row " << number(c.row) << " not-placed";
        else
            out << " place " << number(c.row) << "," << number(c.column) << " size " << number(c.width) << "x"
                << number(c.height);
        out << (c.enabled ? " enabled" : " disabled") << (c.shown ? " shown" : " hidden");
        if (!c.stored) out << " not-stored";
        if (c.label_icon) out << " icon " << c.label_icon;
        if (!c.tooltip.empty()) out << " tooltip " << quoted(c.tooltip);
        out << "\n";
        for (size_t i = 0; i < c.items.size(); ++i) {
            const KpxControlItem& item = c.items[i];
            out << "  item " << i << ": " << quoted(item.label) << " value " << item.value;
            // An item id of -1 is left out of the line; any other id is printed.
            if (item.id != -1) out << " id " << item.id;
            if (!item.enabled) out << " disabled";
            out << "\n";
        }
    }
    return out.str();
}

// ---------------------------------------------------------------------------
// Plug-ins
// ---------------------------------------------------------------------------

Plugin::~Plugin() {
    // info_ and entry_ were resolved from this library, so they are not usable once it is closed
    // here.
    if (library_) kr_close_library(library_);
}

// Both symbols must resolve. If either is missing, returning nullptr destroys the partly filled
// Plugin, and its destructor closes the library.
std::unique_ptr<Plugin> Plugin::Load(const std::string& path, std::string& error) {
    void* library = kr_open_library(path.c_str(), 0);
    if (!library) {
        const char* why = kr_library_error();
        error = "cannot load '" + path + "': " + (why ? why : "unknown reason");
        return nullptr;
    }
    std::unique_ptr<Plugin> plugin(new Plugin());
    plugin->library_ = library;
    plugin->info_ = static_cast<const KpxInformation*>(kr_resolve_symbol(library, KPX_INFO_SYMBOL));
    plugin->entry_ = reinterpret_cast<KpxActionEntry>(kr_resolve_symbol(library, KPX_ACTION_SYMBOL));
    if (!plugin->info_ || !plugin->entry_) {
        error = "'" + path + "' is not a KPX plug-in (no " KPX_INFO_SYMBOL " or " KPX_ACTION_SYMBOL ")";
        return nullptr;
    }
    return plugin;
}

std::string Plugin::Describe() const {
    const KpxInformation& i = *info_;
    // Null strings print as (null); other strings are quoted as they are, with no escaping.
    auto text = [](const char* s) { return s ? "\"" + std::string(s) + "\"" : std::string("(null)"); };
    std::ostringstream out;
    out << "category: " << text(i.category) << "\n"
        << "name: " << text(i.name) << "\n"
        << "description: " << text(i.description) << "\n"
        << "vendor: " << text(i.vendor) << "\n"
        << "rights_notice: " << text(i.rights_notice) << "\n"
        << "plugin_id: " << text(i.plugin_id) << "\n"
        << "version: " << i.version_major << "." << i.version_minor << "\n"
        << "flags: " << i.flags << "\n"
        << "file_filter: " << text(i.file_filter) << "\n"
        << "inputs: " << i.min_inputs << "-" << i.max_inputs << "\n"
        << "input_names: " << text(i.input_names) << "\n"
        << "interface_version: " << i.interface_version << "\n"
        << "plugin_type: " << i.plugin_type << "\n"
        << "group_id: " << text(i.group_id) << "\n";
    return out.str();
}

// ---------------------------------------------------------------------------
// Host
// ---------------------------------------------------------------------------

Host::~Host() {
    // Plug-in nodes first (their instances may hold textures of image nodes).
    for (KpxFXNode* node : nodes_)
        if (node->GetInformation()) node->Destroy();
    // Every node is deleted only after all plug-in nodes have been destroyed, which is the order
    // the comment above requires.
    for (KpxFXNode* node : nodes_) delete node;
    nodes_.clear();
    // A context obtained from GfxGetContext is left alone; only the headless one made by Start is
    // destroyed.
    if (context_ && owns_context_) krgfxw::Context::Destroy(context_);
}

// Start can be called again without effect. It reuses a context it already has, then one returned
// by GfxGetContext, and only then creates a headless context, which it then owns.
bool Host::Start(std::string& error) {
    if (context_) return true;
    context_ = GfxGetContext();
    if (context_) return true;
    context_ = krgfxw::Context::CreateHeadless();
    owns_context_ = context_ != nullptr;
    if (!context_) error = "no headless OpenGL 4.1 context (see the messages above)";
    return context_ != nullptr;
}

// The node is registered in nodes_ only after Create succeeds, so the destructor never calls
// Destroy on an instance that was never created; a refused node is deleted here.
KpxFXNode* Host::NewNode(const Plugin& plugin, std::string& error) {
    KpxFXNode* node = KpxFXNode::NewPluginNode(plugin.Info(), plugin.Entry());
    if (!node) {
        error = "no node";
        return nullptr;
    }
    if (!node->Create()) {
        error = std::string("the plug-in refused to create an instance (action 0)");
        delete node;
        return nullptr;
    }
    nodes_.push_back(node);
    return node;
}

namespace {

// The image as a float texture, or null with `error` set.
TextureRef* TextureOf(const Image& image, std::string& error) {
    // The texture is built from image.rgba as 4 float channels of width × height.
    TextureRef* texture = TextureRef::FromPixels(image.width, image.height, 4, IMAGE_DEPTH_FLOAT, image.rgba.data());
    if (!texture) error = "the image cannot be made a texture";
    return texture;
}

}  // namespace

// The host keeps the node in nodes_ and deletes it in ~Host or DeleteNode, so callers must not
// delete it themselves.
KpxFXNode* Host::NewImageNode(const Image& image, std::string& error) {
    if (!context_) {
        error = "the host is not started";
        return nullptr;
    }
    TextureRef* texture = TextureOf(image, error);
    if (!texture) return nullptr;
    KpxFXNode* node = KpxFXNode::NewImageNode(image.width, image.height);
    node->AddFrame(texture);
    nodes_.push_back(node);
    return node;
}

bool Host::AddRightEye(KpxFXNode* node, const Image& image, std::string& error) {
    if (!context_ || !node) {
        error = "the host is not started";
        return false;
    }
    TextureRef* texture = TextureOf(image, error);
    if (!texture) return false;
    // When AddFrame refuses the frame, the texture is released here because no node holds it.
    if (!node->AddFrame(texture, 2)) {
        texture->Release();
        error = "only image nodes take frames";
        return false;
    }
    return true;
}

// A pointer that is not in nodes_ is ignored. A plug-in node, recognised by having information, is
// destroyed before deletion, as in ~Host.
void Host::DeleteNode(KpxFXNode* node) {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
        if (*it == node) {
            nodes_.erase(it);
            if (node->GetInformation()) node->Destroy();
            delete node;
            return;
        }
}

bool Host::Render(KpxFXNode* node, double time, int width, int height, Image& out, std::string& error) {
    if (!node || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        error = "nothing to render at that size";
        return false;
    }
    // The target is released right after readback, whether or not the read succeeded.
    RBTextureRef* target = node->Render(time, width, height);
    if (!target) {
        error = "the plug-in did not render the frame (action 6 failed)";
        return false;
    }
    out.width = width;
    out.height = height;
    // out is sized to width·height·4 floats for ReadPixels to fill.
    out.rgba.assign(size_t(width) * size_t(height) * 4, 0.0f);
    bool ok = target->ReadPixels(out.rgba.data());
    target->Release();
    if (!ok) error = "the frame cannot be read back";
    return ok;
}

}  // namespace kpxhost
