// Compiling GLSL stages and linking them into a program: the one path for the
// host's own programs and the programs the shader cache builds for plug-ins.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "gfx_internal.h"

namespace kgfx {

namespace {

// The driver's log of a shader or program, read into `log_size` bytes.
using GetInfoLog = void (*)(GLuint, GLsizei, GLsizei*, GLchar*);
std::string info_log(GetInfoLog get_log, GLuint object, std::size_t log_size) {
    std::vector<char> log(log_size, '\0');
    get_log(object, static_cast<GLsizei>(log_size - 1), nullptr, log.data());
    return log.data();
}

// A compiled shader, or 0 with the driver's log in `log`.
GLuint compile(GLenum type, const char* source, std::size_t log_size, std::string& log) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        log = info_log(glGetShaderInfoLog, shader, log_size);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Graphics processors filter with a few bits of sub-texel precision, so a
// sample within a fraction of a texel of a texel's centre reads that texel
// alone; a software rasteriser filters at full float precision, and the
// rounding of normalised coordinates (about 1e-4 texel across a 2K frame)
// mixes in up to 2e-4 of each neighbour: a 1:1 pass then lets an alpha of 0
// read as above 0 and spreads one NaN to its neighbours.  Fragment programs
// therefore sample 2D textures through kr_texture: a coordinate within 1/512
// texel of a texel's centre inside the texture (the weight an 8-bit filter
// rounds to 0) reads that texel exactly; any other goes to the filter as
// before.  The filtered read is made in every case, so that it stays in
// uniform control flow.
constexpr const char* kExactTexelPreamble =
    "vec4 kr_texture(sampler2D kr_s, vec2 kr_uv) {\n"
    "    vec4 kr_filtered = texture(kr_s, kr_uv);\n"
    "    ivec2 kr_size = textureSize(kr_s, 0);\n"
    "    vec2 kr_t = kr_uv * vec2(kr_size) - 0.5;\n"
    "    vec2 kr_c = floor(kr_t + 0.5);\n"
    "    bool kr_exact = all(lessThanEqual(abs(kr_t - kr_c), vec2(1.0 / 512.0))) &&\n"
    "                    all(greaterThanEqual(kr_c, vec2(0.0))) && all(lessThan(kr_c, vec2(kr_size)));\n"
    "    return kr_exact ? texelFetch(kr_s, ivec2(kr_c), 0) : kr_filtered;\n"
    "}\n"
    "#define texture(kr_a, kr_b) kr_texture(kr_a, kr_b)\n";

bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when every sampler the source declares is a sampler2D and every call
// of texture() has two arguments: the only form kr_texture stands in for.
bool only_plain_2d_sampling(const std::string& source) {
    static const std::regex other_sampler(
        "[iu]?sampler(1D|2D|3D|Cube|2DRect|1DArray|2DArray|Buffer|2DMS|2DMSArray|CubeArray)(Shadow)?");
    for (std::size_t at = source.find("sampler"); at != std::string::npos; at = source.find("sampler", at + 1)) {
        std::size_t begin = at, end = at;
        while (begin > 0 && identifier_char(source[begin - 1])) --begin;
        while (end < source.size() && identifier_char(source[end])) ++end;
        const std::string word = source.substr(begin, end - begin);
        if (word != "sampler2D" && std::regex_match(word, other_sampler)) return false;
    }
    for (std::size_t at = source.find("texture"); at != std::string::npos; at = source.find("texture", at + 1)) {
        if (at > 0 && identifier_char(source[at - 1])) continue;
        std::size_t open = at + 7;
        if (open < source.size() && identifier_char(source[open])) continue;
        while (open < source.size() && (source[open] == ' ' || source[open] == '\t')) ++open;
        if (open >= source.size() || source[open] != '(') continue;
        int depth = 0, commas = 0;
        std::size_t i = open;
        for (; i < source.size(); ++i) {
            const char c = source[i];
            if (c == '(' || c == '[') ++depth;
            else if (c == ')' || c == ']') {
                if (--depth == 0) break;
            } else if (c == ',' && depth == 1) ++commas;
        }
        if (i >= source.size() || commas != 1) return false;
    }
    return true;
}

// The fragment source with kr_texture placed after its #version line, or the
// source as it is when it samples in another way.
std::string with_exact_texels(const char* source) {
    std::string text = source ? source : "";
    if (text.find("texture") == std::string::npos || !only_plain_2d_sampling(text)) return text;
    std::size_t insert = 0;
    if (text.compare(0, 8, "#version") == 0) {
        const std::size_t line_end = text.find('\n');
        if (line_end == std::string::npos) return text;
        insert = line_end + 1;
    }
    // Extensions and precision statements stay ahead of the function.
    while (text.compare(insert, 10, "#extension") == 0 || text.compare(insert, 9, "precision") == 0) {
        const std::size_t line_end = text.find('\n', insert);
        if (line_end == std::string::npos) return text;
        insert = line_end + 1;
    }
    // The lines after it keep their numbers in the driver's messages.
    const long next_line = long(std::count(text.begin(), text.begin() + long(insert), '\n')) + 1;
    text.insert(insert, std::string(kExactTexelPreamble) + "#line " + std::to_string(next_line) + "\n");
    return text;
}

}  // namespace

LinkedProgram link_program(const char* vertex_source, const char* fragment_source,
                           std::span<const char* const> attribute_names, std::size_t log_size) {
    LinkedProgram result;
    GLuint vs = compile(GL_VERTEX_SHADER, vertex_source, log_size, result.log);
    if (!vs) {
        result.failed_stage = GL_VERTEX_SHADER;
        return result;
    }
    const std::string fragment = with_exact_texels(fragment_source);
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragment.c_str(), log_size, result.log);
    if (!fs) {
        glDeleteShader(vs);
        result.failed_stage = GL_FRAGMENT_SHADER;
        return result;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    for (std::size_t i = 0; i < attribute_names.size(); ++i)
        if (attribute_names[i]) glBindAttribLocation(program, static_cast<GLuint>(i), attribute_names[i]);
    glLinkProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        result.log = info_log(glGetProgramInfoLog, program, log_size);
        glDeleteProgram(program);
        return result;
    }
    result.program = program;
    return result;
}

}  // namespace kgfx
