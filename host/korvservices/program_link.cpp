// Compiling GLSL stages and linking them into a program: the one path for the
// host's own programs and the programs the shader cache builds for plug-ins.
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

}  // namespace

LinkedProgram link_program(const char* vertex_source, const char* fragment_source,
                           std::span<const char* const> attribute_names, std::size_t log_size) {
    LinkedProgram result;
    GLuint vs = compile(GL_VERTEX_SHADER, vertex_source, log_size, result.log);
    if (!vs) {
        result.failed_stage = GL_VERTEX_SHADER;
        return result;
    }
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragment_source, log_size, result.log);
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
