// Descriptors filled from a program layout: what each back end gets, and what
// it must not get (GLSL names in the Metal variant, members past the layout's
// last one, a variant for a back end other than Metal and GLSL 410).
#include <gtest/gtest.h>

#include <cstring>

#include "kpx/simple_sokol_shader.h"

namespace {

const kpxsk::VertexStage kVertex = {
    {"glsl vertex", "metal vertex"},
    {"pos_in", nullptr, "uv_in"},
    {0, -1, 3},
};

kpxsk::DescriptorVariants g_program({
    .label = "layout_program",
    .vertex = &kVertex,
    .fragment = {"glsl fragment", "metal fragment"},
    .fs_block_size = 20,
    .textures = {"aTx_smp", "bTx_smp"},
    .fs_members = {{"_9.gain", SG_UNIFORMTYPE_FLOAT}, {"_9.taps", SG_UNIFORMTYPE_FLOAT4, 3}},
});

TEST(ProgramLayout, EachBackEndGetsItsTextsAndOnlyGlslGetsNames) {
    struct Case {
        sg_backend backend;
        const char* vs;
        const char* fs;
        const char* entry;
        bool names;
    } cases[] = {
        {SG_BACKEND_GLSL410, "glsl vertex", "glsl fragment", "main", true},
        {SG_BACKEND_METAL, "metal vertex", "metal fragment", "main0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const sg_shader_desc* d = g_program.Get(c.backend);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d, g_program.Get(c.backend)) << "filled once, in static storage";
        EXPECT_STREQ(d->label, "layout_program");
        EXPECT_STREQ(d->vs.source, c.vs);
        EXPECT_STREQ(d->fs.source, c.fs);
        EXPECT_STREQ(d->vs.entry, c.entry);
        EXPECT_STREQ(d->fs.entry, c.entry);

        // Attribute names for GLSL only; semantics for both, where given.
        EXPECT_EQ(d->attrs[0].name != nullptr, c.names);
        EXPECT_EQ(d->attrs[1].name, nullptr);
        EXPECT_EQ(d->attrs[2].name != nullptr, c.names);
        EXPECT_STREQ(d->attrs[0].sem_name, "TEXCOORD");
        EXPECT_EQ(d->attrs[0].sem_index, 0);
        EXPECT_EQ(d->attrs[1].sem_name, nullptr);
        EXPECT_STREQ(d->attrs[2].sem_name, "TEXCOORD");
        EXPECT_EQ(d->attrs[2].sem_index, 3);

        // The vertex block is the matrix; the fragment block rounds up to 16.
        EXPECT_EQ(d->vs.uniform_blocks[0].size, 64u);
        EXPECT_EQ(d->fs.uniform_blocks[0].size, 32u);
        EXPECT_EQ(d->fs.uniform_blocks[0].layout, SG_UNIFORMLAYOUT_STD140);
        if (c.names) {
            EXPECT_STREQ(d->fs.uniform_blocks[0].uniforms[0].name, "_9.gain");
            EXPECT_EQ(d->fs.uniform_blocks[0].uniforms[1].type, SG_UNIFORMTYPE_FLOAT4);
            EXPECT_EQ(d->fs.uniform_blocks[0].uniforms[1].array_count, 3);
        }
        EXPECT_EQ(d->fs.uniform_blocks[0].uniforms[c.names ? 2 : 0].type, SG_UNIFORMTYPE_INVALID);

        // Textures at slots 0 and 1, each with its own sampler; none after.
        for (int slot = 0; slot < 2; ++slot) {
            EXPECT_TRUE(d->fs.images[slot].used);
            EXPECT_TRUE(d->fs.samplers[slot].used);
            EXPECT_EQ(d->fs.image_sampler_pairs[slot].sampler_slot, slot);
        }
        EXPECT_STREQ(d->fs.image_sampler_pairs[1].glsl_name, "bTx_smp");
        EXPECT_FALSE(d->fs.images[2].used);
    }
    EXPECT_EQ(g_program.Get(static_cast<sg_backend>(1)), nullptr);
}

}  // namespace
