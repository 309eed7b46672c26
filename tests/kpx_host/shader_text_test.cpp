// Program texts put together from pieces: joined texts nest, carry no zero
// before their end, and the pieces write the lines both back ends expect.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kpx/shader_text.h"

namespace {

// The size N counts the terminating zero, so strlen equals N - 1 only when the one zero is at the
// end. A zero left between pieces would make strlen shorter and fail here. The text is returned as
// a std::string for plain comparison.
template <size_t N>
std::string whole(const kpxsk::JoinedText<N>& joined) {
    EXPECT_EQ(std::strlen(joined.text), N - 1) << "a zero inside the joined text";
    return joined.text;
}

// Both joins are constexpr, so joining works at compile time: inner is "b" + "" + "cd" = "bcd",
// the empty piece adding nothing. Outer adds "a", inner, an empty join and inner + "e", giving
// "abcdbcde" with one terminating zero.
TEST(ShaderText, JoinedPiecesNestAndEndOnce) {
    constexpr auto inner = kpxsk::join_texts("b", "", "cd");
    constexpr auto outer = kpxsk::join_texts("a", inner, kpxsk::join_texts(), kpxsk::join_texts(inner, "e"));
    EXPECT_EQ(whole(inner), "bcd");
    EXPECT_EQ(whole(outer), "abcdbcde");
    EXPECT_EQ(whole(kpxsk::join_texts()), "");
}

// struct_text takes plain strings and joined texts alike as its body pieces. Each case pairs what
// a piece writes with the exact lines expected, blank lines and indentation included.
TEST(ShaderText, PiecesWriteTheLinesOfEachLanguage) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {whole(kpxsk::struct_text("fs_params", "    int a;\n", kpxsk::join_texts("    float b;\n"))),
         "struct fs_params\n{\n    int a;\n    float b;\n};\n\n"},
        {whole(kpxsk::glsl_attribute(2, "vec3", "uv_in")), "layout(location = 2) in vec3 uv_in;\n"},
        {whole(kpxsk::glsl_out("vec2", "uv")), "out vec2 uv;\n"},
        {whole(kpxsk::glsl_fragment_io("vec3", "tc", "colour")),
         "in vec3 tc;\nlayout(location = 0) out vec4 colour;\n\n"},
        {whole(kpxsk::metal_attribute(9, "float4", "c_in")), "    float4 c_in [[attribute(9)]];\n"},
        {whole(kpxsk::metal_varying(1, "float2", "uv")), "    float2 uv [[user(locn1)]];\n"},
        {whole(kpxsk::metal_vertex_out(kpxsk::metal_varying(0, "float2", "uv"))),
         "struct main0_out\n{\n    float2 uv [[user(locn0)]];\n    float4 gl_Position [[position]];\n};\n\n"},
        {whole(kpxsk::metal_fragment_io("float2", "uv", "colour")),
         "struct main0_out\n{\n    float4 colour [[color(0)]];\n};\n\n"
         "struct main0_in\n{\n    float2 uv [[user(locn0)]];\n};\n\n"},
    };
    // Each case is checked on its own, so every mismatch is reported rather than only the first.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The GLSL text declares vs_params as four vec4 and builds mvp from them before the caller's
// output lines. Its second argument is the attribute that feeds gl_Position, here the vec3 p.
TEST(ShaderText, VertexTextsPutTheMatrixBeforeTheOutputs) {
    EXPECT_EQ(whole(kpxsk::glsl_vertex_text(kpxsk::glsl_attribute(0, "vec3", "p"), "p", "    uv = p.xy;\n")),
              "#version 410\n\nuniform vec4 vs_params[4];\nlayout(location = 0) in vec3 p;\n\n"
              "void main()\n{\n"
              "    mat4 mvp = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);\n"
              "    gl_Position = mvp * vec4(p, 1.0);\n"
              "    uv = p.xy;\n}\n");
    // The first argument names the uniform buffer variable bound at buffer 0, and the second names
    // the member of in used for the position. The caller's lines come after gl_Position and before
    // the return.
    EXPECT_EQ(whole(kpxsk::metal_vertex_main("_7", "p", "    out.uv = in.p.xy;\n")),
              "vertex main0_out main0(main0_in in [[stage_in]], constant vs_params& _7 [[buffer(0)]])\n{\n"
              "    main0_out out = {};\n"
              "    out.gl_Position = _7.ModelViewProjectionMatrix * float4(in.p, 1.0);\n"
              "    out.uv = in.p.xy;\n"
              "    return out;\n}\n");
}

}  // namespace
