// The shader cache: one linked program per key, built from a plug-in's
// descriptor on first request, and the upload of uniform blocks as the
// descriptor lays them out.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "gfx_internal.h"
#include "korvcore/korvcore.h"

namespace krgfxw {

// Builds and frees the ShaderProgram objects the cache hands out: make stores the key and the
// linked GL name, and destroy deletes the object. Only find_or_new_shader and drop call these
// here.
struct ShaderCacheAccess {
    static ShaderProgram* make(const char* key, GLuint program) {
        auto* p = new ShaderProgram();
        p->key_ = key;
        p->program_ = program;
        return p;
    }
    static void destroy(ShaderProgram* p) { delete p; }
};

// The GL program is deleted only when a name was set and a context is current at the time of
// destruction.
ShaderProgram::~ShaderProgram() {
    if (program_ && kgfx::current_context()) glDeleteProgram(program_);
}

// Ignores all three arguments, so every caller gets -1 whatever block it passes.
int ShaderProgram::SetUniformBlock(int stage, const void* data, int size) {
    (void)stage;
    (void)data;
    (void)size;
    return -1;  // OpenGL: blocks go through set_uniforms_and_bindings
}

int ShaderProgram::IsMetal() const { return 0; }

// Returns -1 without a program or a name; otherwise the driver's answer, which is also -1 for a
// name the linked program does not use.
int ShaderProgram::UniformLocation(const char* name) const {
    if (!program_ || !name) return -1;
    return glGetUniformLocation(program_, name);
}

namespace {

// A library that asked for programs, named by where its code lies.
using Holder = const void*;

// The library whose code made the call that is running: the object file
// (program or shared library) holding the return address.  Two copies of one
// plug-in loaded from two files are two libraries.
Holder caller_library(const void* return_address) {
    // dli_fbase is the load base of the object file, so every address in one loaded file gives the
    // same holder. A failed lookup gives nullptr, which then counts as one holder of its own.
    Dl_info info{};
    return dladdr(return_address, &info) != 0 ? info.dli_fbase : nullptr;
}

// A release callback is identified by its (call, user) pair; holder records which library to drop
// it with.
struct Callback {
    shader_cache::ReleaseCallback call;
    void* user;
    Holder holder;  // the library that handed it over
};

// user_count sums the counts in holders; callbacks run when the entry is dropped.
struct Entry {
    ShaderProgram* program = nullptr;
    // The libraries that use the program, each with the number of times it
    // asked for it.
    std::map<Holder, int> holders;
    std::vector<Callback> callbacks;
};

// The mutex is recursive because drop runs callbacks while the lock is held, so a callback may
// call back into the cache on the same thread. builds counts successful builds per key and
// outlives the entries, so a key built, released and built again reads 2.
struct Cache {
    std::recursive_mutex mutex;
    std::map<std::string, Entry> entries;
    std::map<std::string, int> builds;
};

Cache& cache() {
    static Cache c;
    return c;
}

// Returns the linked GL name, or 0 after logging why. Both stages need source and the entry point
// "main".
GLuint build_program(const sg_shader_desc* desc, const char* key) {
    const char* label = desc->label ? desc->label : key;
    if (!desc->vs.source || !desc->fs.source) {
        msgerror("KorvServices: shader '%s' has no source", label);
        return 0;
    }
    if (!desc->vs.entry || std::strcmp(desc->vs.entry, "main") != 0 || !desc->fs.entry ||
        std::strcmp(desc->fs.entry, "main") != 0) {
        msgerror("KorvServices: shader '%s' must have the entry point \"main\"", label);
        return 0;
    }
    // Attribute i is bound to location i. A null name leaves that slot to the driver, because
    // link_program skips it.
    const char* attribute_names[SG_MAX_VERTEX_ATTRIBUTES];
    for (int i = 0; i < SG_MAX_VERTEX_ATTRIBUTES; ++i) attribute_names[i] = desc->attrs[i].name;
    kgfx::LinkedProgram linked =
        kgfx::link_program(desc->vs.source, desc->fs.source, attribute_names, /*log_size=*/2048);
    if (linked.program) return linked.program;
    if (linked.failed_stage)
        msgerror("KorvServices: %s shader of '%s' does not compile:",
                 linked.failed_stage == GL_VERTEX_SHADER ? "vertex" : "fragment", label);
    else
        msgerror("KorvServices: shader '%s' does not link:", label);
    msgcont("%s", linked.log.c_str());
    return 0;
}

// Size and alignment of one uniform in a block.
int type_components(sg_uniform_type type) {
    // Counts 4-byte components: a vec3 gives 3 and a mat4 gives 16. An unknown type gives 0, so it
    // takes no bytes and is not uploaded.
    switch (type) {
    case SG_UNIFORMTYPE_FLOAT: case SG_UNIFORMTYPE_INT: return 1;
    case SG_UNIFORMTYPE_FLOAT2: case SG_UNIFORMTYPE_INT2: return 2;
    case SG_UNIFORMTYPE_FLOAT3: case SG_UNIFORMTYPE_INT3: return 3;
    case SG_UNIFORMTYPE_FLOAT4: case SG_UNIFORMTYPE_INT4: return 4;
    case SG_UNIFORMTYPE_MAT4: return 16;
    default: return 0;
    }
}

// Any array aligns to 16. Otherwise a float or int aligns to 4, a two-component vector to 8, and
// the rest to 16.
int std140_alignment(sg_uniform_type type, int array_count) {
    if (array_count > 1) return 16;
    switch (type_components(type)) {
    case 1: return 4;
    case 2: return 8;
    default: return 16;
    }
}

// Array elements are padded to 16 bytes, or 64 for mat4. A single value takes only its own size,
// for example 12 for a vec3.
int std140_stride(sg_uniform_type type, int array_count) {
    if (array_count > 1) return type == SG_UNIFORMTYPE_MAT4 ? 64 : 16;
    return type_components(type) * 4;
}

// Walks the uniforms in declared order up to the first INVALID one and keeps a byte offset, which
// is packed tight for the native layout and std140 otherwise. The program must be in use. Example
// in std140 with float a, vec3 b and float c[2]: a sits at 0, b at 16 and ends at 28, and c aligns
// to 32 with stride 16. Native puts a at 0, b at 4 and c at 16.
void upload_block(GLuint program, const sg_shader_uniform_block_desc& block, const void* data) {
    if (!data || block.size == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    bool native = block.layout == SG_UNIFORMLAYOUT_NATIVE;
    size_t offset = 0;
    for (const sg_shader_uniform_desc& u : block.uniforms) {
        if (u.type == SG_UNIFORMTYPE_INVALID) break;
        int count = u.array_count > 1 ? u.array_count : 1;
        int components = type_components(u.type);
        if (!native) {
            size_t align = static_cast<size_t>(std140_alignment(u.type, u.array_count));
            offset = (offset + align - 1) / align * align;
        }
        size_t stride = native ? size_t(components) * 4 : size_t(std140_stride(u.type, u.array_count));
        size_t element = size_t(components) * 4;
        // The last element ends at offset + stride×(count−1) + element; for c above that is
        // 32+16+4 = 36. Uploads stop at the first uniform that does not fit, so earlier uniforms
        // stay set.
        if (offset + stride * size_t(count - 1) + element > block.size) {
            msgerror("KorvServices: uniform '%s' lies beyond its block of %zu bytes", u.name ? u.name : "",
                     block.size);
            return;
        }
        // An unnamed uniform, or one the driver reports as absent, is skipped, but its bytes still
        // advance the offset.
        GLint location = u.name ? glGetUniformLocation(program, u.name) : -1;
        if (location >= 0) {
            // Gather the elements tightly (std140 arrays pad every element to 16 bytes).
            std::vector<unsigned char> packed(element * size_t(count));
            for (int i = 0; i < count; ++i)
                std::memcpy(packed.data() + element * size_t(i), bytes + offset + stride * size_t(i), element);
            // Both views cover the same bytes, and the uniform's type picks which one is read.
            const auto* f = reinterpret_cast<const GLfloat*>(packed.data());
            const auto* n = reinterpret_cast<const GLint*>(packed.data());
            switch (u.type) {
            case SG_UNIFORMTYPE_FLOAT: glUniform1fv(location, count, f); break;
            case SG_UNIFORMTYPE_FLOAT2: glUniform2fv(location, count, f); break;
            case SG_UNIFORMTYPE_FLOAT3: glUniform3fv(location, count, f); break;
            case SG_UNIFORMTYPE_FLOAT4: glUniform4fv(location, count, f); break;
            case SG_UNIFORMTYPE_INT: glUniform1iv(location, count, n); break;
            case SG_UNIFORMTYPE_INT2: glUniform2iv(location, count, n); break;
            case SG_UNIFORMTYPE_INT3: glUniform3iv(location, count, n); break;
            case SG_UNIFORMTYPE_INT4: glUniform4iv(location, count, n); break;
            case SG_UNIFORMTYPE_MAT4: glUniformMatrix4fv(location, count, GL_FALSE, f); break;
            default: break;
            }
        }
        // For std140 the last element also takes a full stride, so c above advances the offset
        // from 32 to 48. For native the last element takes only its own size.
        offset += stride * size_t(count - 1) + (native ? element : size_t(std140_stride(u.type, u.array_count)));
    }
}

}  // namespace

// Uploads uniform block 0 of each stage and points each used fragment sampler at texture unit i.
// It does nothing without a description, a program or a GL name.
void set_uniforms_and_bindings(const sg_shader_desc* desc, const void* vs, const void* fs, ShaderProgram* program) {
    if (!desc || !program || !program->GlName()) return;
    GLuint name = program->GlName();
    GLint in_use = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &in_use);
    // glUniform* writes to the program in use, so this one is bound for the uploads and the
    // previous one is restored afterwards.
    if (static_cast<GLuint>(in_use) != name) glUseProgram(name);
    upload_block(name, desc->vs.uniform_blocks[0], vs);
    upload_block(name, desc->fs.uniform_blocks[0], fs);
    for (int i = 0; i < SG_MAX_SHADERSTAGE_IMAGESAMPLERPAIRS; ++i) {
        const auto& pair = desc->fs.image_sampler_pairs[i];
        if (!pair.used || !pair.glsl_name) continue;
        GLint location = glGetUniformLocation(name, pair.glsl_name);
        if (location >= 0) glUniform1i(location, i);
    }
    if (static_cast<GLuint>(in_use) != name) glUseProgram(static_cast<GLuint>(in_use));
}

namespace shader_cache {

// Empty or null keys give nullptr. A missing entry is built only when a builder is given and a
// context is current. Every successful call, whether it builds or not, adds one use by the calling
// library.
ShaderProgram* find_or_new_shader(const char* key, sg_shader_builder builder, ReleaseCallback on_release, void* user) {
    // __builtin_return_address(0) is this function's own return address, which lies in the library
    // that called it.
    const Holder holder = caller_library(__builtin_return_address(0));
    if (!key || !*key) return nullptr;
    Cache& c = cache();
    std::lock_guard<std::recursive_mutex> lock(c.mutex);
    auto it = c.entries.find(key);
    if (it == c.entries.end()) {
        if (!builder) return nullptr;
        if (!kgfx::current_context()) {
            msgerror("KorvServices: no graphics context for shader '%s'", key);
            return nullptr;
        }
        const sg_shader_desc* desc = builder(kHostBackend);
        if (!desc) {
            msgerror("KorvServices: shader '%s' has no variant for this back end", key);
            return nullptr;
        }
        GLuint program = build_program(desc, key);
        if (!program) return nullptr;
        // Failed builds are not counted.
        ++c.builds[key];
        it = c.entries.emplace(key, Entry{ShaderCacheAccess::make(key, program), {}, {}}).first;
    }
    Entry& e = it->second;
    ++e.holders[holder];
    if (on_release) {
        bool known = false;
        // A (call, user) pair already known is not added again, even from another library, so it
        // stays tied to the library that first handed it over.
        for (const Callback& cb : e.callbacks) known = known || (cb.call == on_release && cb.user == user);
        if (!known) e.callbacks.push_back({on_release, user, holder});
    }
    return e.program;
}

namespace {
// The entry is copied before erase so its program and callbacks outlive the map node. Every
// callback sees the program before it is destroyed, and it is unbound first if it is current.
void drop(std::map<std::string, Entry>::iterator it) {
    Entry e = it->second;
    cache().entries.erase(it);
    krgfxw::Context* context = kgfx::current_context();
    if (context && context->CurrentProgram() == e.program) context->UseProgram(nullptr);
    for (const Callback& cb : e.callbacks) cb.call(e.program, cb.user);
    ShaderCacheAccess::destroy(e.program);
}

// A release by `holder`: while other libraries use the program, only the
// holder's use of it ends (with the callbacks it handed over, which it may
// not be there to answer later); the program is dropped when no other
// library uses it.  So a plug-in whose last instance releases its programs
// does so as ever when it is their only user, and leaves them to another
// copy of itself, or another library, that still draws with them.
void release_by(std::map<std::string, Entry>::iterator it, Holder holder) {
    // Example: holders {A:2, B:1}. A release by A removes A's whole count and its callbacks,
    // leaving {B:1}. A release by B then drops the program. A sole holder drops the program at
    // once, whatever its count.
    Entry& e = it->second;
    const bool others = std::any_of(e.holders.begin(), e.holders.end(),
                                    [holder](const auto& h) { return h.first != holder; });
    if (!others) {
        drop(it);
        return;
    }
    e.holders.erase(holder);
    std::erase_if(e.callbacks, [holder](const Callback& cb) { return cb.holder == holder; });
}
}  // namespace

// A null or unknown key does nothing.
void release_shader(const char* key) {
    const Holder holder = caller_library(__builtin_return_address(0));
    if (!key) return;
    std::lock_guard<std::recursive_mutex> lock(cache().mutex);
    auto it = cache().entries.find(key);
    if (it != cache().entries.end()) release_by(it, holder);
}

// Finds the entry by a linear search over the pointers.
void release_shader(ShaderProgram* program) {
    const Holder holder = caller_library(__builtin_return_address(0));
    if (!program) return;
    std::lock_guard<std::recursive_mutex> lock(cache().mutex);
    for (auto it = cache().entries.begin(); it != cache().entries.end(); ++it)
        if (it->second.program == program) {
            release_by(it, holder);
            return;
        }
}

// Returns -1 when no entry exists. Because empty keys are never stored, a null key always gives
// -1.
int user_count(const char* key) {
    std::lock_guard<std::recursive_mutex> lock(cache().mutex);
    auto it = cache().entries.find(key ? key : "");
    if (it == cache().entries.end()) return -1;
    int users = 0;
    for (const auto& [holder, asked] : it->second.holders) users += asked;
    return users;
}

// Returns 0 for a key that was never built successfully; the count remains after the program is
// dropped.
int build_count(const char* key) {
    std::lock_guard<std::recursive_mutex> lock(cache().mutex);
    auto it = cache().builds.find(key ? key : "");
    return it == cache().builds.end() ? 0 : it->second;
}

// Looks the program up without adding a use.
ShaderProgram* peek(const char* key) {
    std::lock_guard<std::recursive_mutex> lock(cache().mutex);
    auto it = cache().entries.find(key ? key : "");
    return it == cache().entries.end() ? nullptr : it->second.program;
}

// Drops every entry whatever its holders, running all callbacks. The loop always takes begin
// because drop erases it.
void release_all() {
    std::lock_guard<std::recursive_mutex> lock(cache().mutex);
    while (!cache().entries.empty()) drop(cache().entries.begin());
}

}  // namespace shader_cache
}  // namespace krgfxw
