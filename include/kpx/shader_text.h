// The texts of shader programs, put together at compile time from the pieces
// every program of a back end repeats.
//
// A program's text is written once per back end: GLSL 410 (entry "main") and
// Metal (entry "main0"), in the form the shader cross-compiler gives.  What
// all of them say alike (the version line or preamble, the "vs_params"
// vertex block, the vertex stage's main, the fragment stage's in and out)
// lives here; a program writes only what is its own and joins it with these
// pieces:
//
//     constexpr auto kParams = kpxsk::struct_text("fs_params", "    float gain;\n");
//     constexpr auto kMetalFragment = kpxsk::join_texts(
//         kpxsk::kMetalPreamble, kParams, kpxsk::kMetalPassthroughFragmentIo,
//         "fragment main0_out main0(...)\n" ...);
//     ... .fragment = {kGlslFragment.text, kMetalFragment.text} ...
//
// Every piece is a character array or a JoinedText, and join_texts takes
// either, so joined pieces nest.  The pieces that end a section (a struct,
// the version line, the preamble, the fragment in/out) end with its blank
// line.  Locations are single digits (0 to 9).
#pragma once

#include <cstddef>
#include <type_traits>

namespace kpxsk {

// A text joined at compile time from pieces.  `text` is the joined text with
// its terminating zero.
template <size_t N>
struct JoinedText {
    char text[N];
};

namespace text_detail {

// The length of a piece with its terminating zero.
template <class T>
struct PieceSize;
template <size_t N>
struct PieceSize<char[N]> {
    static constexpr size_t value = N;
};
template <size_t N>
struct PieceSize<JoinedText<N>> {
    static constexpr size_t value = N;
};

template <size_t N>
consteval const char* chars(const char (&piece)[N]) {
    return piece;
}
template <size_t N>
consteval const char* chars(const JoinedText<N>& piece) {
    return piece.text;
}

// A location or semantic number as its digit.
constexpr char digit(int n) {
    if (n < 0 || n > 9) throw "a location is a single digit";
    return static_cast<char>('0' + n);
}

}  // namespace text_detail

// The pieces, string literals and joined texts alike, one after the other.
template <class... Piece>
consteval JoinedText<(text_detail::PieceSize<std::remove_cvref_t<Piece>>::value + ... + 1) - sizeof...(Piece)>
join_texts(const Piece&... pieces) {
    JoinedText<(text_detail::PieceSize<std::remove_cvref_t<Piece>>::value + ... + 1) - sizeof...(Piece)> joined{};
    size_t at = 0;
    [[maybe_unused]] auto append = [&](const char* piece, size_t length) {
        for (size_t i = 0; i < length; ++i) joined.text[at++] = piece[i];
    };
    (append(text_detail::chars(pieces), text_detail::PieceSize<std::remove_cvref_t<Piece>>::value - 1), ...);
    joined.text[at] = '\0';
    return joined;
}

// A struct (a uniform block or a stage's interface) as both languages write
// it: "struct <name>", the member lines (each indented four spaces and ending
// with its newline), and the blank line after it.  A block whose members read
// alike in GLSL and Metal (int, float) is written once for both.
template <size_t N, class... Members>
consteval auto struct_text(const char (&name)[N], const Members&... members) {
    return join_texts("struct ", name, "\n{\n", members..., "};\n\n");
}

// ---------------------------------------------------------------------------
// GLSL 410
// ---------------------------------------------------------------------------

// The opening of every GLSL text.
inline constexpr char kGlslVersion[] =
    "#version 410\n"
    "\n";

// The vertex block as GLSL takes it: the model-view-projection matrix as four
// columns.
inline constexpr char kGlslVertexBlock[] = "uniform vec4 vs_params[4];\n";

// The vertex attribute at `location`: "layout(location = 0) in vec3 name;".
template <size_t T, size_t N>
consteval auto glsl_attribute(int location, const char (&type)[T], const char (&name)[N]) {
    const char number[] = {text_detail::digit(location), '\0'};
    return join_texts("layout(location = ", number, ") in ", type, " ", name, ";\n");
}

// A vertex stage's output: "out vec2 name;".
template <size_t T, size_t N>
consteval auto glsl_out(const char (&type)[T], const char (&name)[N]) {
    return join_texts("out ", type, " ", name, ";\n");
}

// The vertex stage's main: the attribute `position` through the matrix, then
// the statements of `body` (the outputs), each indented four spaces.
template <size_t P, class... Body>
consteval auto glsl_vertex_main(const char (&position)[P], const Body&... body) {
    return join_texts("void main()\n"
                      "{\n"
                      "    mat4 mvp = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);\n"
                      "    gl_Position = mvp * vec4(",
                      position, ", 1.0);\n", body..., "}\n");
}

// A whole GLSL vertex text: version, vertex block, `io` (the attributes and
// outputs: glsl_attribute, glsl_out), a blank line and the main.
template <class Io, size_t P, class... Body>
consteval auto glsl_vertex_text(const Io& io, const char (&position)[P], const Body&... body) {
    return join_texts(kGlslVersion, kGlslVertexBlock, io, "\n", glsl_vertex_main(position, body...));
}

// What a fragment stage takes in (one input) and gives out, and the blank
// line after: "in vec2 texcoord;", "layout(location = 0) out vec4 frag_colour;".
template <size_t T, size_t N, size_t O>
consteval auto glsl_fragment_io(const char (&in_type)[T], const char (&in_name)[N], const char (&out_name)[O]) {
    return join_texts("in ", in_type, " ", in_name, ";\n", "layout(location = 0) out vec4 ", out_name, ";\n\n");
}

// The fragment in/out behind the pass-through vertex stage: `texcoord` in,
// `frag_colour` out.
inline constexpr auto kGlslPassthroughFragmentIo = glsl_fragment_io("vec2", "texcoord", "frag_colour");

// ---------------------------------------------------------------------------
// Metal
// ---------------------------------------------------------------------------

// The opening of every Metal text.
inline constexpr char kMetalPreamble[] =
    "#include <metal_stdlib>\n"
    "#include <simd/simd.h>\n"
    "\n"
    "using namespace metal;\n"
    "\n";

// The vertex block as Metal takes it.
inline constexpr auto kMetalVertexBlock = struct_text("vs_params", "    float4x4 ModelViewProjectionMatrix;\n");

// A member of the vertex stage's input: "float3 name [[attribute(0)]];".
template <size_t T, size_t N>
consteval auto metal_attribute(int location, const char (&type)[T], const char (&name)[N]) {
    const char number[] = {text_detail::digit(location), '\0'};
    return join_texts("    ", type, " ", name, " [[attribute(", number, ")]];\n");
}

// A value passed from the vertex to the fragment stage: "float2 name
// [[user(locn0)]];".
template <size_t T, size_t N>
consteval auto metal_varying(int location, const char (&type)[T], const char (&name)[N]) {
    const char number[] = {text_detail::digit(location), '\0'};
    return join_texts("    ", type, " ", name, " [[user(locn", number, ")]];\n");
}

// The vertex stage's output struct: the varyings, then the position.
template <class... Varyings>
consteval auto metal_vertex_out(const Varyings&... varyings) {
    return struct_text("main0_out", varyings..., "    float4 gl_Position [[position]];\n");
}

// A stage's input struct: attributes (vertex stage) or varyings (fragment
// stage).
template <class... Members>
consteval auto metal_stage_in(const Members&... members) {
    return struct_text("main0_in", members...);
}

// The vertex stage's main: the block is named `block` (the cross-compiler's
// number, "_21"), the attribute `position` goes through the matrix, then the
// statements of `body` (the outputs, "out.x = in.y;"), each indented four
// spaces.
template <size_t B, size_t P, class... Body>
consteval auto metal_vertex_main(const char (&block)[B], const char (&position)[P], const Body&... body) {
    return join_texts("vertex main0_out main0(main0_in in [[stage_in]], constant vs_params& ", block,
                      " [[buffer(0)]])\n"
                      "{\n"
                      "    main0_out out = {};\n"
                      "    out.gl_Position = ",
                      block, ".ModelViewProjectionMatrix * float4(in.", position, ", 1.0);\n", body...,
                      "    return out;\n"
                      "}\n");
}

// A whole Metal vertex text: preamble, vertex block, output struct from
// `varyings`, input struct from `attributes` and the main.
template <class Varyings, class Attributes, size_t B, size_t P, class... Body>
consteval auto metal_vertex_text(const Varyings& varyings, const Attributes& attributes, const char (&block)[B],
                                 const char (&position)[P], const Body&... body) {
    return join_texts(kMetalPreamble, kMetalVertexBlock, metal_vertex_out(varyings), metal_stage_in(attributes),
                      metal_vertex_main(block, position, body...));
}

// The fragment stage's output struct: one colour, "float4 name [[color(0)]];".
template <size_t O>
consteval auto metal_fragment_out(const char (&out_name)[O]) {
    return struct_text("main0_out", "    float4 ", out_name, " [[color(0)]];\n");
}

// What a fragment stage gives out and takes in (one varying at location 0).
template <size_t T, size_t N, size_t O>
consteval auto metal_fragment_io(const char (&in_type)[T], const char (&in_name)[N], const char (&out_name)[O]) {
    return join_texts(metal_fragment_out(out_name), metal_stage_in(metal_varying(0, in_type, in_name)));
}

// The fragment in/out behind the pass-through vertex stage: `texcoord` in,
// `frag_colour` out.
inline constexpr auto kMetalPassthroughFragmentIo = metal_fragment_io("float2", "texcoord", "frag_colour");

}  // namespace kpxsk
