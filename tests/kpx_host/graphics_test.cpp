// The graphics layer on the real headless context: descriptors compile and
// draw, uniform blocks land where the descriptor says, the shader cache
// counts and releases, render targets stack, and the host's conventions
// (origin bottom-left, blending off) hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kpx/simple_sokol_shader.h"
#include "test_support.h"

namespace {

// Mirrors the std140 layout of fs_params: offset at 0, the vec2 scale aligned to 8, weights as two
// 16-byte vec4 entries from 16 to 48, mode at 48, and the block padded to 64, a multiple of 16.
struct test_fs_params_t {
    float offset;          // 0
    float pad0;
    float scale[2];        // 8
    float weights[2][4];   // 16, std140 array of vec4
    int32_t mode;          // 48
    float pad1[3];
};
// Fails the build if the struct stops matching the 64-byte block the descriptor declares.
static_assert(sizeof(test_fs_params_t) == 64);

// What the test program declares: its block, two textures, the coordinate in
// and the colour out.
const std::string kFragmentHead =
    "#version 410\n"
    "struct fs_params { float offset; vec2 scale; vec4 weights[2]; int mode; };\n"
    "uniform fs_params _12;\n"
    "uniform sampler2D aTx_smp_aTx;\n"
    "uniform sampler2D bTx_smp_bTx;\n"
    "in vec2 texcoord;\n"
    "layout(location = 0) out vec4 frag;\n";

// Every uniform member changes the output: a * weights[0] + b * weights[1] + offset + (scale, 0,
// 0) * mode, so one read-back shows whether each member landed at its place.
const std::string kFragment =
    kFragmentHead +
    "void main() {\n"
    "    frag = texture(aTx_smp_aTx, texcoord) * _12.weights[0] + texture(bTx_smp_bTx, texcoord) * _12.weights[1]\n"
    "         + vec4(_12.offset) + vec4(_12.scale, 0.0, 0.0) * float(_12.mode);\n"
    "}\n";

// Both variants share the passthrough vertex stage, the 64-byte fragment block and two textures;
// only the GLSL 4.10 variant names each block member with its type (weights as an array of two
// vec4), while the Metal variant gets a minimal fragment that returns zero and declares no
// members.
void fill(sg_shader_desc& d, sg_backend backend) {
    kpxsk::describe_passthrough_vertex(d, backend);
    kpxsk::describe_fs_block(d, sizeof(test_fs_params_t));
    kpxsk::describe_texture(d, 0, "aTx_smp_aTx");
    kpxsk::describe_texture(d, 1, "bTx_smp_bTx");
    if (backend == SG_BACKEND_GLSL410) {
        d.fs.source = kFragment.c_str();
        d.fs.entry = "main";
        kpxsk::describe_fs_member(d, "_12.offset", SG_UNIFORMTYPE_FLOAT);
        kpxsk::describe_fs_member(d, "_12.scale", SG_UNIFORMTYPE_FLOAT2);
        kpxsk::describe_fs_member(d, "_12.weights", SG_UNIFORMTYPE_FLOAT4, 2);
        kpxsk::describe_fs_member(d, "_12.mode", SG_UNIFORMTYPE_INT);
    } else {
        d.fs.source = "#include <metal_stdlib>\nfragment float4 main0() { return float4(0); }\n";
        d.fs.entry = "main0";
    }
    d.label = "graphics_test_prog_shader";
}

// One builder per back end; Get returns the filled descriptor for Metal or GLSL 4.10, the same
// pointer on every call, and null for any other back end.
kpxsk::DescriptorVariants g_variants([](sg_shader_desc& d) { fill(d, SG_BACKEND_METAL); },
                                     [](sg_shader_desc& d) { fill(d, SG_BACKEND_GLSL410); });
const sg_shader_desc* test_desc(sg_backend backend) { return g_variants.Get(backend); }
// A builder that has a variant for no back end at all.
const sg_shader_desc* no_desc(sg_backend) { return nullptr; }

sg_shader_desc g_broken;
// Copies the working GLSL descriptor and swaps in a fragment that does not compile; the global
// keeps the returned pointer valid after the call.
const sg_shader_desc* broken_desc(sg_backend backend) {
    if (backend != SG_BACKEND_GLSL410) return nullptr;
    g_broken = *test_desc(backend);
    g_broken.fs.source = "#version 410\nvoid main() { this does not compile }\n";
    return &g_broken;
}

// Both stages compile, but the fragment stage calls a function that no stage
// defines.
sg_shader_desc g_unlinked;
// Each stage compiles on its own, so the failure is reported at link time and not at compile time.
const sg_shader_desc* unlinked_desc(sg_backend backend) {
    if (backend != SG_BACKEND_GLSL410) return nullptr;
    g_unlinked = *test_desc(backend);
    g_unlinked.fs.source =
        "#version 410\nvec4 nowhere();\nlayout(location = 0) out vec4 frag;\n"
        "void main() { frag = nowhere(); }\n";
    return &g_unlinked;
}

// TearDown releases every cached program, so a key such as "graphics_test" is built afresh in each
// test rather than carried over from an earlier one.
class Graphics : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(test_context(), nullptr); }
    void TearDown() override { krgfxw::shader_cache::release_all(); }

    // A 1x1 float RGBA texture of one colour.
    static TextureRef* solid(float r, float g, float b, float a) {
        const float pixel[4] = {r, g, b, a};
        return TextureRef::FromPixels(1, 1, 4, IMAGE_DEPTH_FLOAT, pixel);
    }

    // A float RGBA render target in the render buffer's format, checked to have allocated its
    // storage.
    static RBTextureRef* target(int w, int h) {
        _image_str format{w, h, 4, IMAGE_DEPTH_FLOAT, nullptr};
        RBTextureRef* t = RBTextureRef::NewRef(&format, "test", KrRenderBuffer::get_render_format());
        EXPECT_TRUE(t && t->Allocate());
        return t;
    }

    // The target's pixels as w * h * 4 floats.
    static std::vector<float> read(RBTextureRef* t) {
        std::vector<float> px(size_t(t->Width()) * size_t(t->Height()) * 4);
        EXPECT_TRUE(t->ReadPixels(px.data()));
        return px;
    }
};

TEST_F(Graphics, BuildersGiveOneVariantPerBackEnd) {
    const sg_shader_desc* metal = test_desc(SG_BACKEND_METAL);
    ASSERT_NE(metal, nullptr);
    EXPECT_STREQ(metal->vs.entry, "main0");
    EXPECT_STREQ(metal->fs.entry, "main0");
    EXPECT_NE(std::strstr(metal->vs.source, "metal_stdlib"), nullptr);
    const sg_shader_desc* glsl = test_desc(SG_BACKEND_GLSL410);
    ASSERT_NE(glsl, nullptr);
    EXPECT_STREQ(glsl->vs.entry, "main");
    EXPECT_EQ(std::strncmp(glsl->vs.source, "#version 410", 12), 0);
    EXPECT_EQ(test_desc(SG_BACKEND_GLSL410), glsl) << "filled once, returned unchanged";
    for (int backend : {0, 1, 4, 6, 7, 8, 10, -1})
        EXPECT_EQ(test_desc(static_cast<sg_backend>(backend)), nullptr) << backend;
    // The matrix block as every program declares it.
    EXPECT_EQ(glsl->vs.uniform_blocks[0].size, 64u);
    EXPECT_STREQ(glsl->vs.uniform_blocks[0].uniforms[0].name, "vs_params");
    EXPECT_EQ(glsl->vs.uniform_blocks[0].uniforms[0].array_count, 4);
}

TEST_F(Graphics, Glsl410DescriptorLinksAndEveryNameResolves) {
    krgfxw::ShaderProgram* program = krgfxw::shader_cache::find_or_new_shader("graphics_test", test_desc, nullptr, nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->IsMetal(), 0);
    const sg_shader_desc* d = test_desc(SG_BACKEND_GLSL410);
    int names = 0;
    for (const auto* block : {&d->vs.uniform_blocks[0], &d->fs.uniform_blocks[0]})
        for (const auto& u : block->uniforms) {
            if (!u.name) continue;
            ++names;
            EXPECT_GE(program->UniformLocation(u.name), 0) << u.name;
        }
    for (const auto& pair : d->fs.image_sampler_pairs) {
        if (!pair.used) continue;
        ++names;
        EXPECT_GE(program->UniformLocation(pair.glsl_name), 0) << pair.glsl_name;
    }
    // Seven names: vs_params in the vertex block, offset, scale, weights and mode in the fragment
    // block, and the two sampler pairs.
    EXPECT_EQ(names, 7);
    EXPECT_EQ(program->UniformLocation("not_there"), -1);
}

TEST_F(Graphics, DrawWithUploadedBlocksReadsBackExactValues) {
    krgfxw::Context* context = test_context();
    krgfxw::ShaderProgram* program = krgfxw::shader_cache::find_or_new_shader("graphics_test", test_desc, nullptr, nullptr);
    ASSERT_NE(program, nullptr);
    TextureRef* a = solid(0.25f, 0.5f, 0.75f, 1.0f);
    TextureRef* b = solid(1.0f, 0.0f, 0.0f, 0.5f);
    RBTextureRef* out = target(4, 3);
    ASSERT_TRUE(out->Bind());
    GfxMatrix* mv = GfxGetModelViewMatrix();
    mv->Push();
    mv->LoadIdentity();
    mv->Scale(4, 3, 1);  // the 1x1 texture covers the 4x3 target

    ASSERT_EQ(context->UseProgram(program), 0);
    context->BindTexture(b->GetNode(), 1, 1);
    float vs[16];
    // The current model-view-projection matrix becomes the vertex block, so the 4x3 scale set
    // above places the quad over the whole target.
    std::memcpy(vs, GfxGetModelViewProjectionMatrix(), sizeof vs);
    test_fs_params_t fs{};
    fs.offset = 0.125f;
    fs.scale[0] = 0.25f;
    fs.scale[1] = 0.5f;
    for (int i = 0; i < 4; ++i) {
        fs.weights[0][i] = 2.0f;
        fs.weights[1][i] = 0.5f;
    }
    fs.mode = 1;
    ASSERT_TRUE(kpxsk::apply_uniforms(program, test_desc, vs, sizeof vs, &fs, sizeof fs));
    kr_blit_buffer(a, 0, 0, false, false);
    context->UseProgram(nullptr);
    context->BindTexture(b->GetNode(), 0, 1);
    mv->Pop();
    out->UnBind();

    std::vector<float> px = read(out);
    // Traced per channel: red 0.25*2 + 1*0.5 + 0.125 + 0.25*1 = 1.375, green 0.5*2 + 0 + 0.125 +
    // 0.5 = 1.625, blue 0.75*2 + 0 + 0.125 = 1.625 (scale has no third component), alpha 1*2 +
    // 0.5*0.5 + 0.125 = 2.375; values above 1 survive because the target is float.
    const float expected[4] = {0.25f * 2 + 1.0f * 0.5f + 0.125f + 0.25f, 0.5f * 2 + 0.125f + 0.5f,
                               0.75f * 2 + 0.125f, 1.0f * 2 + 0.5f * 0.5f + 0.125f};
    // Twelve pixels, the whole 4x3 target.
    for (size_t p = 0; p < 12; ++p)
        for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(px[p * 4 + size_t(c)], expected[c]) << "pixel " << p << " channel " << c;
    a->Release();
    b->Release();
    out->Release();
}

int g_released = 0;
krgfxw::ShaderProgram* g_released_program = nullptr;
// Counts releases globally and through the user pointer, so the test can tell how many times the
// callback ran and with which user.
void on_release(krgfxw::ShaderProgram* program, void* user) {
    ++g_released;
    g_released_program = program;
    *static_cast<int*>(user) += 1;
}

TEST_F(Graphics, ShaderCacheBuildsOnceCountsUsersAndReleasesByKey) {
    using namespace krgfxw::shader_cache;
    int before = build_count("cache_key");
    int user_hits = 0;
    g_released = 0;
    krgfxw::ShaderProgram* first = find_or_new_shader("cache_key", test_desc, on_release, &user_hits);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(find_or_new_shader("cache_key", test_desc, on_release, &user_hits), first);
    EXPECT_EQ(find_or_new_shader("cache_key", nullptr, nullptr, nullptr), first) << "found without a builder";
    EXPECT_EQ(build_count("cache_key"), before + 1);
    // Three requests count as three users, including the one made without a builder or callback.
    EXPECT_EQ(user_count("cache_key"), 3);

    // Releasing a key that was never built leaves the cache as it was.
    release_shader("no_such_key");
    EXPECT_EQ(peek("cache_key"), first);
    release_shader("cache_key");
    EXPECT_EQ(peek("cache_key"), nullptr);
    EXPECT_EQ(user_count("cache_key"), -1);
    // The same callback and user were registered twice but fire once, and user_count reports -1
    // once the key is gone.
    EXPECT_EQ(g_released, 1) << "one callback for one callback and user pair";
    EXPECT_EQ(g_released_program, first);
    EXPECT_EQ(user_hits, 1);

    // A released key is built again on the next request.
    ASSERT_NE(find_or_new_shader("cache_key", test_desc, nullptr, nullptr), nullptr);
    // Rebuilding raises the build count by one and starts the user count over at 1.
    EXPECT_EQ(build_count("cache_key"), before + 2);
    EXPECT_EQ(user_count("cache_key"), 1);
}

TEST_F(Graphics, NoProgramWithoutADescriptorOrWithBrokenSource) {
    using namespace krgfxw::shader_cache;
    MessageCapture capture;
    // A failed build leaves no cache entry, so user_count stays -1 for each failing key.
    EXPECT_EQ(find_or_new_shader("no_variant", no_desc, nullptr, nullptr), nullptr);
    EXPECT_EQ(user_count("no_variant"), -1);
    EXPECT_EQ(find_or_new_shader("broken", broken_desc, nullptr, nullptr), nullptr);
    EXPECT_EQ(user_count("broken"), -1);
    EXPECT_TRUE(capture.Contains("fragment shader of 'graphics_test_prog_shader' does not compile:"));
    EXPECT_EQ(find_or_new_shader("unlinked", unlinked_desc, nullptr, nullptr), nullptr);
    EXPECT_EQ(user_count("unlinked"), -1);
    EXPECT_TRUE(capture.Contains("shader 'graphics_test_prog_shader' does not link:"));
    // A null or empty key is refused even with a working builder.
    EXPECT_EQ(find_or_new_shader(nullptr, test_desc, nullptr, nullptr), nullptr);
    EXPECT_EQ(find_or_new_shader("", test_desc, nullptr, nullptr), nullptr);
}

// Fragment programs that sample in every way GLSL 4.10 offers still build:
// biased and explicit-level reads, other sampler types, and texture() in
// expressions and comments.
const char* g_sampling_source = nullptr;
sg_shader_desc g_sampling;
// Reuses the working GLSL descriptor with whatever fragment source g_sampling_source holds at the
// time of the call.
const sg_shader_desc* sampling_desc(sg_backend backend) {
    if (backend != SG_BACKEND_GLSL410) return nullptr;
    g_sampling = *test_desc(backend);
    g_sampling.fs.source = g_sampling_source;
    return &g_sampling;
}

TEST_F(Graphics, ProgramsSamplingInAnyFormBuild) {
    const std::string bodies[] = {
        "void main() { frag = texture(aTx_smp_aTx, texcoord, 0.5) + texture(bTx_smp_bTx, texcoord); }\n",
        "void main() { frag = textureLod(aTx_smp_aTx, texcoord, 0.0) + texture (bTx_smp_bTx, vec2(texcoord.x, min(texcoord.y, 1.0))); }\n",
        "uniform samplerCube cube;\nvoid main() { frag = texture(cube, vec3(texcoord, 1.0)) + texture(aTx_smp_aTx, texcoord); }\n",
        "uniform usampler2D counts;\nvoid main() { frag = vec4(texture(counts, texcoord)) + texture(aTx_smp_aTx, texcoord); }\n",
        "// texture(a, b, c) in a comment\nvoid main() { frag = texture(aTx_smp_aTx, texcoord) * texture(bTx_smp_bTx, texcoord).a; }\n",
    };
    int i = 0;
    // Each body gets its own key so that every one is actually built rather than found in the
    // cache.
    for (const std::string& body : bodies) {
        const std::string source = kFragmentHead + body;
        SCOPED_TRACE(body);
        g_sampling_source = source.c_str();
        MessageCapture capture;
        const std::string key = "sampling_" + std::to_string(i++);
        EXPECT_NE(krgfxw::shader_cache::find_or_new_shader(key.c_str(), sampling_desc, nullptr, nullptr), nullptr);
        // Any message logged during a build counts as a failure, so each of these programs has to
        // build without a warning.
        for (const auto& line : capture.lines) ADD_FAILURE() << line.second;
    }
    // A program that does not compile is reported at its own line numbers.
    const std::string broken =
        kFragmentHead + "void main() { frag = texture(aTx_smp_aTx, texcoord); }\nvoid f() { not glsl }\n";
    g_sampling_source = broken.c_str();
    MessageCapture capture;
    EXPECT_EQ(krgfxw::shader_cache::find_or_new_shader("sampling_broken", sampling_desc, nullptr, nullptr), nullptr);
    EXPECT_TRUE(capture.Contains("0:9(")) << (capture.lines.empty() ? "" : capture.lines[0].second);
}

TEST_F(Graphics, RenderTargetsStackViewportAndProjection) {
    krgfxw::Context* context = test_context();
    RBTextureRef* outer = target(8, 4);
    RBTextureRef* inner = target(2, 2);
    ASSERT_TRUE(outer->Bind());
    // Saved so the check after the inner unbind can show that the outer projection came back
    // unchanged.
    std::vector<float> outer_projection(GfxGetProjectionMatrix()->Get(), GfxGetProjectionMatrix()->Get() + 16);
    int viewport[4];
    context->GetViewport(viewport);
    EXPECT_EQ(viewport[2], 8);
    EXPECT_EQ(viewport[3], 4);
    EXPECT_TRUE(outer->IsBound());

    ASSERT_TRUE(inner->Bind());
    context->GetViewport(viewport);
    EXPECT_EQ(viewport[2], 2);
    EXPECT_EQ(viewport[3], 2);
    EXPECT_TRUE(inner->IsBound());
    // Binding the inner target suspends the outer one; unbinding it makes the outer target bound
    // again with its 8x4 viewport.
    EXPECT_FALSE(outer->IsBound());
    const float green[4] = {0, 1, 0, 1};
    GfxClearBackground(krgfxw::CLEAR_COLOUR, green, 1.0f, 0);
    inner->UnBind();

    context->GetViewport(viewport);
    EXPECT_EQ(viewport[2], 8);
    EXPECT_EQ(viewport[3], 4);
    EXPECT_TRUE(outer->IsBound());
    EXPECT_EQ(std::vector<float>(GfxGetProjectionMatrix()->Get(), GfxGetProjectionMatrix()->Get() + 16),
              outer_projection);
    const float red[4] = {1, 0, 0, 1};
    GfxClearBackground(krgfxw::CLEAR_COLOUR, red, 1.0f, 0);
    outer->UnBind();
    EXPECT_FALSE(outer->IsBound());
    // Index 1 is green of the inner target's first pixel and index 0 is red of the outer one, so
    // each target kept its own clear colour.
    EXPECT_EQ(read(inner)[1], 1.0f) << "the inner target kept its own clear";
    EXPECT_EQ(read(outer)[0], 1.0f);
    inner->Release();
    outer->Release();
}

TEST_F(Graphics, OriginIsBottomLeftAndBlendingIsOffByDefault) {
    krgfxw::Context* context = test_context();
    EXPECT_FALSE(context->IsOriginTop());
    RBTextureRef* out = target(4, 4);
    TextureRef* red = solid(1, 0, 0, 0.5f);
    ASSERT_TRUE(out->Bind());
    const float blue[4] = {0, 0, 1, 1};
    GfxClearBackground(krgfxw::CLEAR_COLOUR, blue, 1.0f, 0);
    GfxMatrix* mv = GfxGetModelViewMatrix();
    mv->Push();
    mv->LoadIdentity();
    mv->Scale(4, 2, 1);
    // With the origin at the bottom left, the 4x2 quad covers rows 0 and 1; with blending off, red
    // at alpha 0.5 replaces the blue outright.
    kr_blit_buffer(red, 0, 0, false, false);  // the lower half, unblended
    mv->Pop();
    // The upper half blended with straight alpha.
    EXPECT_EQ(gl_blendfunc(krgfxw::BLEND_SRC_ALPHA, krgfxw::BLEND_ONE_MINUS_SRC_ALPHA, krgfxw::BLEND_ONE,
                           krgfxw::BLEND_ZERO), 0);
    mv->Push();
    mv->LoadIdentity();
    mv->Translate(0, 2, 0);
    mv->Scale(4, 2, 1);
    // The quad moved up by 2 covers rows 2 and 3 and blends: rgb = 0.5*red + 0.5*blue = (0.5, 0,
    // 0.5), and alpha = 1*0.5 + 0*1 = 0.5 under ONE, ZERO.
    kr_blit_buffer(red, 0, 0, false, false);
    mv->Pop();
    EXPECT_EQ(gl_blend(0, 0), 1);
    out->UnBind();

    std::vector<float> px = read(out);
    const float* bottom = &px[0];                 // row 0, the first row read back
    // Row 3 starts at 3 rows * 4 pixels * 4 floats = float 48.
    const float* top = &px[size_t(3 * 4) * 4];    // row 3
    EXPECT_FLOAT_EQ(bottom[0], 1.0f);
    EXPECT_FLOAT_EQ(bottom[2], 0.0f);
    EXPECT_FLOAT_EQ(bottom[3], 0.5f);
    EXPECT_FLOAT_EQ(top[0], 0.5f);
    EXPECT_FLOAT_EQ(top[2], 0.5f);
    EXPECT_FLOAT_EQ(top[3], 0.5f);
    red->Release();
    out->Release();
}

// A stack holding only its first matrix keeps it on a pop: the depth stays 1, element 12 still
// holds the 1 from the translation, and a message is logged.
TEST_F(Graphics, MatrixStackRefusesToPopItsLastMatrix) {
    GfxMatrix m;
    m.Translate(1, 2, 3);
    MessageCapture capture;
    m.Pop();
    EXPECT_EQ(m.Depth(), 1);
    EXPECT_FLOAT_EQ(m.Get()[12], 1.0f);
    EXPECT_TRUE(capture.Contains("pop without a push"));
}

}  // namespace
