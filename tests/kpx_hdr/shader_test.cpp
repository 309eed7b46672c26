// The "RgbeToFloat" program: its descriptors per back end, and its life in
// the host's shader cache (shared by the instances, released with the last).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hdr_support.h"
#include "rgbe_to_float_shader.h"
#include "rle.h"

using namespace hdrtest;

namespace {

// Checks the descriptor tables each back end gets, and that repeated calls return the same pointer
// rather than a rebuilt copy.
TEST(RadianceHdrShader, DescriptorPerBackEnd) {
    const sg_shader_desc* glsl = rgbe_to_float_prog_shader_desc(SG_BACKEND_GLSL410);
    ASSERT_NE(glsl, nullptr);
    EXPECT_EQ(rgbe_to_float_prog_shader_desc(SG_BACKEND_GLSL410), glsl) << "filled once, handed out unchanged";
    EXPECT_EQ(std::strncmp(glsl->vs.source, "#version 410\n", 13), 0);
    EXPECT_EQ(std::strncmp(glsl->fs.source, "#version 410\n", 13), 0);
    EXPECT_STREQ(glsl->vs.entry, "main");
    EXPECT_STREQ(glsl->fs.entry, "main");
    EXPECT_STREQ(glsl->attrs[0].name, "VertexPosition");
    EXPECT_STREQ(glsl->attrs[1].name, "VertexColor");
    EXPECT_STREQ(glsl->attrs[2].name, "VertexTexCoord");
    // Four vec4 values of 16 bytes each make the 64-byte vertex uniform block.
    EXPECT_EQ(glsl->vs.uniform_blocks[0].size, 64u);
    EXPECT_STREQ(glsl->vs.uniform_blocks[0].uniforms[0].name, "vs_params");
    EXPECT_EQ(glsl->vs.uniform_blocks[0].uniforms[0].type, SG_UNIFORMTYPE_FLOAT4);
    EXPECT_EQ(glsl->vs.uniform_blocks[0].uniforms[0].array_count, 4);
    EXPECT_NE(std::strstr(glsl->vs.source, "uniform vec4 vs_params[4];"), nullptr);
    // The fragment block holds a single vec4, hence 16 bytes.
    EXPECT_EQ(glsl->fs.uniform_blocks[0].size, 16u);
    EXPECT_TRUE(glsl->fs.image_sampler_pairs[0].used);
    EXPECT_STREQ(glsl->fs.image_sampler_pairs[0].glsl_name, "txSrc_smpSrc");
    EXPECT_STREQ(glsl->label, "rgbe_to_float_prog_shader");

    const sg_shader_desc* metal = rgbe_to_float_prog_shader_desc(SG_BACKEND_METAL);
    ASSERT_NE(metal, nullptr);
    EXPECT_STREQ(metal->vs.entry, "main0");
    EXPECT_STREQ(metal->fs.entry, "main0");
    EXPECT_NE(std::strstr(metal->vs.source, "[[buffer(0)]]"), nullptr);
    EXPECT_NE(std::strstr(metal->fs.source, "texture2d<float> txSrc [[texture(0)]]"), nullptr);
    EXPECT_NE(std::strstr(metal->fs.source, "sampler smpSrc [[sampler(0)]]"), nullptr);
    EXPECT_EQ(metal->vs.uniform_blocks[0].size, 64u);
    EXPECT_STREQ(metal->label, "rgbe_to_float_prog_shader");

    // Raw back-end values 7 and 0 are expected to yield no descriptor.
    EXPECT_EQ(rgbe_to_float_prog_shader_desc(static_cast<sg_backend>(7)), nullptr);
    EXPECT_EQ(rgbe_to_float_prog_shader_desc(static_cast<sg_backend>(0)), nullptr);
}

TEST(RadianceHdrShader, SharedByInstancesAndReleasedWithTheLast) {
    // The cache entry must be absent at the start, or the build counts and release checks below
    // would be thrown off by a leftover program.
    ASSERT_EQ(krgfxw::shader_cache::peek("RgbeToFloat"), nullptr) << "no instance of an earlier test is left";
    std::string path = scratch("lifetime.hdr");
    write_file(path, plain_header(8, 2) + rle_pixels(varied_pixels(8, 2, 5), 8, 2));
    // The count is taken as a baseline, so the test compares increments rather than totals.
    const int builds = krgfxw::shader_cache::build_count("RgbeToFloat");

    auto* first = new Decoder();
    auto* second = new Decoder();
    std::vector<uint8_t> stored;
    std::vector<float> rgba;
    ASSERT_TRUE(first->ReadPixels(path, stored));
    ASSERT_TRUE(second->ReadPixels(path, stored));
    // Reading pixels alone must not touch the cache; the program appears only after the first GPU
    // conversion.
    EXPECT_EQ(krgfxw::shader_cache::peek("RgbeToFloat"), nullptr) << "fetched on the first conversion only";
    ASSERT_TRUE(first->ConvertGpu(stored, rgba));
    krgfxw::ShaderProgram* program = krgfxw::shader_cache::peek("RgbeToFloat");
    ASSERT_NE(program, nullptr);
    EXPECT_GE(program->UniformLocation("vs_params"), 0);
    EXPECT_GE(program->UniformLocation("txSrc_smpSrc"), 0);
    ASSERT_TRUE(second->ConvertGpu(stored, rgba));
    EXPECT_EQ(krgfxw::shader_cache::peek("RgbeToFloat"), program);
    // Two decoders of one loaded library count as a single cache user, and the program is built
    // once, so the count rises by exactly 1.
    EXPECT_EQ(krgfxw::shader_cache::user_count("RgbeToFloat"), 1) << "one program object for the library";
    EXPECT_EQ(krgfxw::shader_cache::build_count("RgbeToFloat"), builds + 1);

    delete first;
    EXPECT_EQ(krgfxw::shader_cache::peek("RgbeToFloat"), program) << "an instance still lives";
    delete second;
    // Deleting the first decoder keeps the program; only deleting the second removes the entry,
    // after which user_count reports -1.
    EXPECT_EQ(krgfxw::shader_cache::peek("RgbeToFloat"), nullptr) << "released with the last instance";
    EXPECT_EQ(krgfxw::shader_cache::user_count("RgbeToFloat"), -1);

    // A later instance fetches it again.
    Decoder third;
    ASSERT_TRUE(third.ReadPixels(path, stored));
    ASSERT_TRUE(third.ConvertGpu(stored, rgba));
    EXPECT_NE(krgfxw::shader_cache::peek("RgbeToFloat"), nullptr);
    // The fresh decoder triggers a second build, two above the baseline.
    EXPECT_EQ(krgfxw::shader_cache::build_count("RgbeToFloat"), builds + 2);
}

// get_suite of a host that lacks one suite.
const char* g_missing = nullptr;
// Hides only the suite named by g_missing; with g_missing null, every request is forwarded to
// kpx_get_suite unchanged.
void* lacking_get_suite(const char* name) {
    if (name && g_missing && std::strcmp(name, g_missing) == 0) return nullptr;
    return kpx_get_suite(name);
}

TEST(RadianceHdrShader, RefusedCreationLeavesALiveDecoderConvertingTheSame) {
    std::string path = scratch("live.hdr");
    write_file(path, plain_header(8, 2) + rle_pixels(varied_pixels(8, 2, 9), 8, 2));
    Decoder live;
    std::vector<uint8_t> stored;
    std::vector<float> before, after;
    ASSERT_TRUE(live.ReadPixels(path, stored));
    ASSERT_TRUE(live.ConvertGpu(stored, before));
    // Each pass withholds a different suite so that Create fails at a different point.
    for (const char* missing : {"Log", "GFX", "NodeV2"}) {
        SCOPED_TRACE(missing);
        KpxFXNode* refused = KpxFXNode::NewPluginNode(plugin().Info(), plugin().Entry());
        ASSERT_NE(refused, nullptr);
        g_missing = missing;
        // The node's host information is redirected before Create so that Create sees the lacking
        // host.
        refused->GetInformation()->get_suite = lacking_get_suite;
        {
            MessageCapture messages;
            // The capture covers only the refused Create call.
            EXPECT_FALSE(refused->Create());
        }
        // Cleared before the node is deleted and before the live decoder runs again, so those
        // steps see the full host.
        g_missing = nullptr;
        delete refused;
        ASSERT_TRUE(live.ReadPixels(path, stored));
        ASSERT_TRUE(live.ConvertGpu(stored, after));
        // A refused node must not release or disturb the program the live decoder shares, so its
        // output must match bit for bit.
        EXPECT_EQ(after, before);
    }
}

// A copy of the plug-in loaded from a file of its own.
std::unique_ptr<kpxhost::Plugin> load_copy(const std::string& name) {
    // KORV_BIN_DIR locates the built plug-in, and the current directory is used when it is unset.
    const char* dir = std::getenv("KORV_BIN_DIR");
    const std::string path = scratch(name);
    // Copying the binary under a new name makes each load a separate library copy.
    write_file(path, read_file(std::string(dir ? dir : ".") + "/KpxRadianceHdr.kpx"));
    std::string error;
    auto copy = kpxhost::Plugin::Load(path, error);
    // A failed load is reported and returns null, which the caller's ASSERT then stops on.
    if (!copy) ADD_FAILURE() << error;
    return copy;
}

TEST(RadianceHdrShader, TwoCopiesShareTheProgramUntilTheLastUserGoes) {
    ASSERT_EQ(krgfxw::shader_cache::peek("RgbeToFloat"), nullptr) << "no instance of an earlier test is left";
    auto first = load_copy("first.kpx"), second = load_copy("second.kpx");  // outlive the decoders
    ASSERT_TRUE(first && second);
    std::string path = scratch("copies.hdr");
    write_file(path, plain_header(8, 2) + rle_pixels(varied_pixels(8, 2, 3), 8, 2));
    // Each decoder is bound to its own library copy.
    auto a = std::make_unique<Decoder>(*first);
    auto b = std::make_unique<Decoder>(*second);
    std::vector<uint8_t> stored;
    std::vector<float> of_a, before, after;
    ASSERT_TRUE(a->ReadPixels(path, stored));
    ASSERT_TRUE(a->ConvertGpu(stored, of_a));
    ASSERT_TRUE(b->ReadPixels(path, stored));
    ASSERT_TRUE(b->ConvertGpu(stored, before));
    // Both copies must convert the same file identically.
    EXPECT_EQ(before, of_a);
    krgfxw::ShaderProgram* program = krgfxw::shader_cache::peek("RgbeToFloat");
    ASSERT_NE(program, nullptr);

    // The first copy's only decoder is destroyed while the second copy's still lives, so the
    // shared program must stay.
    a.reset();  // the first copy's last instance
    EXPECT_EQ(krgfxw::shader_cache::peek("RgbeToFloat"), program) << "the second copy still uses it";
    // The survivor still converts with the program the other copy had used, giving the same
    // output.
    ASSERT_TRUE(b->ConvertGpu(stored, after));
    EXPECT_EQ(after, before);
    b.reset();
    EXPECT_EQ(krgfxw::shader_cache::peek("RgbeToFloat"), nullptr) << "released with the last user";
}

}  // namespace

// The last test leaves no instance, and so no program, behind.
TEST(RadianceHdrShader, NothingLeftAfterTheTests) {
    {
        // Scoped in a block so the decoder is destroyed before the final check.
        Decoder decoder;
        std::vector<uint8_t> stored;
        std::vector<float> rgba;
        std::string path = scratch("last.hdr");
        // The 32 bytes fill the 8 by 1 image at 4 bytes per pixel.
        write_file(path, plain_header(8, 1) + std::string(32, '\x81'));
        ASSERT_TRUE(decoder.ReadPixels(path, stored));
        ASSERT_TRUE(decoder.ConvertGpu(stored, rgba));
    }
    // With the last decoder gone, no program may remain for later test runs.
    EXPECT_EQ(krgfxw::shader_cache::peek("RgbeToFloat"), nullptr);
}
