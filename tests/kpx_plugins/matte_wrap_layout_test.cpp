// The matte wrap plug-in on a render target laid out as the host fixes it
// and no other way: an object whose bytes are all poisoned except the bound flag
// (the byte at 0x7D) and the format record (an `_image_str` at 0x18, its
// flags word at 0x24), whose table has slots 7 and 8 (acquire, give back),
// and whose RBTextureRef::Bind, UnBind and set_format are this program's
// (they interpose the stand-in's, which they forward to for every other
// target).  Drawing into the made-up target goes into a real "shadow"
// target, which the test reads back.
//
// Bound or not, alpha flag set or clear: the plug-in binds the target only
// when the flag at 0x7D says it is not bound, draws into it, and sets the
// format again with 0x100 added to the record at 0x18 only when its flags
// lack it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <typeinfo>
#include <vector>

#include "plugin_support.h"

namespace {

constexpr size_t kObjectBytes = 0x100;
constexpr unsigned char kPoison = 0xA5;

// The made-up target and what the plug-in did to it.
struct MadeUp {
    alignas(16) unsigned char bytes[kObjectBytes];
    RBTextureRef* shadow = nullptr;  // where drawing into it lands
    int binds = 0, unbinds = 0, acquired = 0, given_back = 0;
    std::vector<std::vector<unsigned char>> formats_set;  // each record given to set_format
};
MadeUp* g_made_up = nullptr;

bool is_made_up(const void* object) { return g_made_up && object == g_made_up->bytes; }

// The stand-in's own function of a mangled name (the next definition after
// this program's).
template <class Function>
Function real(const char* mangled) {
    auto f = reinterpret_cast<Function>(dlsym(RTLD_NEXT, mangled));
    if (!f) std::abort();
    return f;
}

bool acquire(void* self) {
    if (is_made_up(self)) ++g_made_up->acquired;
    return true;
}
void give_back(void* self) {
    if (is_made_up(self)) ++g_made_up->given_back;
}
template <int Slot>
void no_such_slot(void*) {
    ADD_FAILURE() << "the plug-in called slot " << Slot << " of the render target";
}

// The made-up target's table: this platform's two words in front, then
// slots 0 to 8, of which the plug-in may call 7 and 8.
void* g_table[2 + 9] = {
    nullptr,
    const_cast<std::type_info*>(&typeid(RBTextureRef)),
    reinterpret_cast<void*>(&no_such_slot<0>),
    reinterpret_cast<void*>(&no_such_slot<1>),
    reinterpret_cast<void*>(&no_such_slot<2>),
    reinterpret_cast<void*>(&no_such_slot<3>),
    reinterpret_cast<void*>(&no_such_slot<4>),
    reinterpret_cast<void*>(&no_such_slot<5>),
    reinterpret_cast<void*>(&no_such_slot<6>),
    reinterpret_cast<void*>(&acquire),
    reinterpret_cast<void*>(&give_back),
};

}  // namespace

// RBTextureRef::Bind, UnBind and set_format as this program gives them: the
// made-up target is bound through its shadow, and its bound flag follows;
// every other target goes to the stand-in.
__attribute__((visibility("default"))) bool RBTextureRef::Bind() {
    if (!is_made_up(this)) return real<bool (*)(RBTextureRef*)>("_ZN12RBTextureRef4BindEv")(this);
    ++g_made_up->binds;
    bool bound = g_made_up->shadow->Bind();
    g_made_up->bytes[KR_RENDER_TARGET_BOUND_OFFSET] = bound ? 1 : 0;
    return bound;
}

__attribute__((visibility("default"))) void RBTextureRef::UnBind(bool restore) {
    if (!is_made_up(this)) return real<void (*)(RBTextureRef*, bool)>("_ZN12RBTextureRef6UnBindEb")(this, restore);
    ++g_made_up->unbinds;
    g_made_up->shadow->UnBind(restore);
    g_made_up->bytes[KR_RENDER_TARGET_BOUND_OFFSET] = 0;
}

__attribute__((visibility("default"))) void RBTextureRef::set_format(const _image_str* format) {
    if (!is_made_up(this))
        return real<void (*)(RBTextureRef*, const _image_str*)>("_ZN12RBTextureRef10set_formatEPK10_image_str")(this,
                                                                                                            format);
    const auto* b = reinterpret_cast<const unsigned char*>(format);
    g_made_up->formats_set.emplace_back(b, b + sizeof(_image_str));
}

namespace {

const kpxhost::Plugin& matte_wrap() { return plugin("KpxMatteWrap.kpx"); }

// One row of alphas under one colour; Size 0 and no Invert give
// 1 - alpha where alpha > 0, else 0.
const float kAlphas[] = {0.0f, 0.25f, 0.5f, 1.0f};
constexpr int kWidth = 4;

struct LayoutCase {
    const char* name;
    bool bound;  // the flag at 0x7D says the target is bound
    bool alpha;  // its format's flags have 0x100
};

class MatteWrapOnTheHostsTarget : public testing::TestWithParam<LayoutCase> {};

TEST_P(MatteWrapOnTheHostsTarget, ReadsTheBoundFlagAndTheFormatAtTheirFixedOffsets) {
    const LayoutCase c = GetParam();
    Bench bench;
    std::vector<float> row;
    for (float a : kAlphas) row.insert(row.end(), {0.2f, 0.4f, 0.6f, a});
    KpxFXNode* source = bench.Pixels(kWidth, 1, row);
    KpxFXNode* node = bench.Node(matte_wrap());
    ASSERT_TRUE(source && node);
    node->SetInputNode(0, source);

    // The shadow that receives what is drawn into the made-up target.
    _image_str shadow_format{kWidth, 1, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA), nullptr};
    RBTextureRef* shadow = RBTextureRef::NewRef(&shadow_format, "shadow");
    ASSERT_NE(shadow, nullptr);
    ASSERT_TRUE(shadow->Allocate());

    MadeUp made_up;
    std::memset(made_up.bytes, kPoison, sizeof made_up.bytes);
    void* table = &g_table[2];
    std::memcpy(made_up.bytes, &table, sizeof table);
    const _image_str format{kWidth, 1, 4, int(IMAGE_DEPTH_FLOAT) | (c.alpha ? int(IMAGE_FLAG_ALPHA) : 0), nullptr};
    std::memcpy(made_up.bytes + 0x18, &format, sizeof format);
    made_up.bytes[0x7D] = c.bound ? 1 : 0;
    made_up.shadow = shadow;
    g_made_up = &made_up;
    auto* target = reinterpret_cast<RBTextureRef*>(made_up.bytes);

    // A bound target is bound the way the host binds it before a render.
    if (c.bound) {
        ASSERT_TRUE(shadow->Bind());
    }
    KpxRenderData render{0.0, target, kWidth, 1, 0, {}};
    const bool rendered = node->LumethAction(node->GetInformation(), KPX_ACTION_RENDER, &render);
    if (c.bound) shadow->UnBind(true);
    g_made_up = nullptr;

    EXPECT_TRUE(rendered);
    EXPECT_EQ(made_up.binds, c.bound ? 0 : 1) << "the plug-in binds the target only when 0x7D says it is not bound";
    EXPECT_EQ(made_up.unbinds, made_up.binds) << "and unbinds what it bound";
    EXPECT_EQ(made_up.acquired, 1) << "slot 7";
    EXPECT_EQ(made_up.given_back, 1) << "slot 8";
    if (c.alpha) {
        EXPECT_TRUE(made_up.formats_set.empty()) << "the flags at 0x24 have 0x100 already";
    } else {
        _image_str with_alpha = format;
        with_alpha.flags |= IMAGE_FLAG_ALPHA;
        const auto* want = reinterpret_cast<const unsigned char*>(&with_alpha);
        ASSERT_EQ(made_up.formats_set.size(), 1u) << "the flags at 0x24 lack 0x100";
        EXPECT_EQ(made_up.formats_set[0], std::vector<unsigned char>(want, want + sizeof with_alpha))
            << "set_format gets the record at 0x18 with 0x100 added";
    }
    // The band landed in the target (through its shadow).
    std::vector<float> pixels(size_t(kWidth) * 4);
    ASSERT_TRUE(shadow->ReadPixels(pixels.data()));
    for (int x = 0; x < kWidth; ++x) {
        const float a = kAlphas[x];
        EXPECT_EQ(pixels[size_t(x) * 4 + 3], a > 0 ? 1.0f - a : 0.0f) << "source alpha " << a;
        EXPECT_EQ(pixels[size_t(x) * 4 + 0], 0.2f);
    }
    shadow->Release();
}

INSTANTIATE_TEST_SUITE_P(BoundAndAlpha, MatteWrapOnTheHostsTarget,
                         testing::Values(LayoutCase{"Unbound_AlphaClear", false, false},
                                         LayoutCase{"Unbound_AlphaSet", false, true},
                                         LayoutCase{"Bound_AlphaClear", true, false},
                                         LayoutCase{"Bound_AlphaSet", true, true}),
                         [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Our stand-in's render targets are laid out as the host fixes them: the byte at
// 0x7D follows the binding and the record at 0x18 is the target's format.
TEST(MatteWrapOnTheHostsTarget, TheStandInsTargetsHaveTheFixedLayout) {
    Bench bench;
    _image_str format{3, 2, 4, IMAGE_DEPTH_FLOAT, nullptr};
    RBTextureRef* target = RBTextureRef::NewRef(&format, "layout");
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->Allocate());
    const auto* bytes = reinterpret_cast<const unsigned char*>(target);
    _image_str at_0x18;
    std::memcpy(&at_0x18, bytes + 0x18, sizeof at_0x18);
    EXPECT_EQ(at_0x18.width, 3);
    EXPECT_EQ(at_0x18.height, 2);
    int32_t flags;
    std::memcpy(&flags, bytes + 0x24, sizeof flags);
    EXPECT_EQ(flags, target->Format()->flags);
    EXPECT_EQ(bytes[0x7D], 0);
    ASSERT_TRUE(target->Bind());
    EXPECT_NE(bytes[0x7D], 0);
    target->UnBind(true);
    EXPECT_EQ(bytes[0x7D], 0);
    target->Release();
}

}  // namespace
