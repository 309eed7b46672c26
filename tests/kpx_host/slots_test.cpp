// Every virtual operation that crosses between the host and the plug-ins sits
// at the slot of the host's table that both sides agree on, counted from 0 in
// 8-byte entries.  The slot is read from the member-function pointer: on this
// ABI a pointer to a virtual member holds the operation's byte offset in the
// table plus one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "KpxMatteWrap/matte_wrap_shader.h"
#include "KpxPlaneToWall/stage_frame.h"
#include "KpxRadianceHdr/rgbe_to_float_shader.h"
#include "imageformat/imageformat.h"
#include "korvcore/korvcore.h"
#include "kpx/korvservices.h"
#include "kpx/stage.h"
#include "kpx_plugin.h"

namespace {

// The slot of a virtual member, or -1 when the member is not virtual.
template <class Member>
long SlotOf(Member member) {
    static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t words[2];
    std::memcpy(words, &member, sizeof words);
    if ((words[0] & 1) == 0) return -1;
    return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// Fails for each of the classes that has a C++ virtual destructor, giving
// its place in the list (the function's own name lists the classes).
template <class... Classes>
void expect_no_virtual_destructor() {
    const bool has_one[] = {std::has_virtual_destructor_v<Classes>...};
    for (size_t i = 0; i < sizeof...(Classes); ++i)
        EXPECT_FALSE(has_one[i]) << "class " << i + 1 << " of " << __PRETTY_FUNCTION__;
}

struct SlotCase {
    const char* operation;
    long slot;      // where the member sits
    long expected;  // where the host's table has it
};

std::ostream& operator<<(std::ostream& out, const SlotCase& c) { return out << c.operation; }

// "Class::Operation" as a test name: Class_Operation.
std::string CaseName(const testing::TestParamInfo<SlotCase>& info) {
    std::string name = info.param.operation;
    for (size_t at; (at = name.find("::")) != std::string::npos;) name.replace(at, 2, "_");
    return name;
}

class Slots : public testing::TestWithParam<SlotCase> {};

TEST_P(Slots, SitWhereTheHostsTableHasThem) { EXPECT_EQ(GetParam().slot, GetParam().expected); }

#define SLOT(member, expected) \
    SlotCase { #member, SlotOf(&member), expected }

const SlotCase kSlots[] = {
    // Image formats and their host
    SLOT(ImageFormatHost::GetOutputChannels, 32),
    SLOT(ImageFormatHost::SetError, 47),
    SLOT(ImageFormatHost::RegisterFormat, 49),
    SLOT(ImageFormat::DeleteSelf, 0),
    SLOT(ImageFormat::GetFormatName, 1),
    SLOT(ImageFormat::GetExtensions, 2),
    SLOT(ImageFormat::ReadImage, 3),
    SLOT(ImageFormat::WriteImage, 4),
    // Nodes
    SLOT(KpxFXNode::GetFlags, 4),
    SLOT(KpxFXNode::SetFlags, 5),
    SLOT(KpxFXNode::GetOutputSize, 51),
    SLOT(KpxFXNode::SetOutputSize, 52),
    SLOT(KpxFXNode::Refresh, 93),
    SLOT(KpxFXNode::GetFrameRange, 97),
    SLOT(KpxFXNode::GetFormatMode, 104),
    SLOT(KpxFXNode::SetNodeOption, 105),
    SLOT(KpxFXNode::GetLayoutMode, 106),
    SLOT(KpxFXNode::GetAudioTracks, 146),
    SLOT(KpxFXNode::GetInput, 175),
    SLOT(KpxFXNode::GetTransform, 181),
    SLOT(KpxFXNode::SetCacheFormat, 226),
    SLOT(KpxFXNode::Invalidate, 291),
    SLOT(KpxFXNode::SetCameraLinked, 305),
    SLOT(KpxFXNode::BakeReset, 355),
    SLOT(KpxFXNode::BakeSetMode, 357),
    SLOT(KpxFXNode::BakePrepare, 362),
    // Textures
    // Textures: slots 3, 7 and 8; TextureRef::Bind and Unbind and the
    // render target's operations are plain functions (-1: not in the table).
    SLOT(TextureRef::GetNode, 3),
    SLOT(TextureRef::Allocate, 7),
    SLOT(TextureRef::Release, 8),
    SLOT(RBTextureRef::Allocate, 7),
    SLOT(RBTextureRef::Release, 8),
    SLOT(TextureRef::UnusedSlot0, 0),
    SLOT(TextureRef::UnusedSlot6, 6),
    SlotCase{"TextureRef::Bind", SlotOf(static_cast<void (TextureRef::*)(int)>(&TextureRef::Bind)), -1},
    SLOT(TextureRef::Unbind, -1),
    SlotCase{"RBTextureRef::Bind", SlotOf(static_cast<bool (RBTextureRef::*)()>(&RBTextureRef::Bind)), -1},
    SLOT(RBTextureRef::UnBind, -1),
    SLOT(RBTextureRef::set_format, -1),
    // The stage, its walls and renderers
    SLOT(StageUpdateNotificationClient::DeleteSelf, 0),
    SLOT(StageUpdateNotificationClient::OnStageUpdate, 1),
    SLOT(stage_frame::WallFrame::DeleteSelf, 0),
    SLOT(stage_frame::WallFrame::OnStageUpdate, 1),
    SLOT(KrMeshObj::LoadObj, 12),
    SLOT(GfxPlaneToWallRenderer::SetMesh, 0),
    SLOT(GfxPlaneToWallRenderer::SetScale, 1),
    SLOT(GfxPlaneToWallRenderer::SetPosition, 2),
    SLOT(GfxPlaneToWallRenderer::SetRotation, 3),
    SLOT(GfxPlaneToWallRenderer::SetCamera, 4),
    SLOT(GfxPlaneToWallRenderer::SetPlanePosition, 5),
    SLOT(GfxPlaneToWallRenderer::SetPlaneRotation, 6),
    SLOT(GfxPlaneToWallRenderer::SetPlaneSize, 7),
    SLOT(GfxPlaneToWallRenderer::Render, 8),
    SLOT(GfxCylindricalToWallRenderer::SetProjection, 0),
    SLOT(GfxCylindricalToWallRenderer::SetMesh, 1),
    SLOT(GfxCylindricalToWallRenderer::SetScale, 2),
    SLOT(GfxCylindricalToWallRenderer::SetPosition, 3),
    SLOT(GfxCylindricalToWallRenderer::SetRotation, 4),
    SLOT(GfxCylindricalToWallRenderer::SetCamera, 5),
    SLOT(GfxCylindricalToWallRenderer::SetCylinderOrientation, 6),
    SLOT(GfxCylindricalToWallRenderer::SetCylinder, 7),
    SLOT(GfxCylindricalToWallRenderer::SetTextureScale, 9),
    SLOT(GfxCylindricalToWallRenderer::Render, 10),
    SLOT(GfxEquiToWallRenderer::SetProjection, 0),
    SLOT(GfxEquiToWallRenderer::SetMesh, 1),
    SLOT(GfxEquiToWallRenderer::SetScale, 2),
    SLOT(GfxEquiToWallRenderer::SetPosition, 3),
    SLOT(GfxEquiToWallRenderer::SetRotation, 4),
    SLOT(GfxEquiToWallRenderer::SetCamera, 5),
    SLOT(GfxEquiToWallRenderer::SetSphereOrientation, 6),
    SLOT(GfxEquiToWallRenderer::SetSphere, 7),
    SLOT(GfxEquiToWallRenderer::SetTextureScale, 9),
    SLOT(GfxEquiToWallRenderer::Render, 10),
    SLOT(GfxMaterial::SetColour, 5),
    SLOT(GfxMaterial::SetEmission, 10),
    SLOT(GfxMaterial::SetSpecular, 14),
    SLOT(GfxSceneRenderer::SetProjection, 0),
    SLOT(GfxSceneRenderer::SetView, 1),
    SLOT(GfxSceneRenderer::Begin, 3),
    SLOT(GfxSceneRenderer::End, 4),
    SLOT(GfxMeshRenderer::SetMesh, 0),
    SLOT(GfxMeshRenderer::SetScale, 1),
    SLOT(GfxMeshRenderer::SetPosition, 2),
    SLOT(GfxMeshRenderer::SetRotation, 3),
    SLOT(GfxMeshRenderer::SetMaterial, 5),
    SLOT(GfxMeshRenderer::Draw, 7),
    // Shaders
    SLOT(MatteWrapShader::DeleteSelf, 0),
    SLOT(MatteWrapShader::Load, 1),
    SLOT(MatteWrapShader::Bind, 2),
    SLOT(MatteWrapShader::Unbind, 3),
    SLOT(MatteWrapShader::SetMVP, 4),
    SLOT(MatteWrapShader::ApplyUniforms, 5),
    SLOT(RgbeToFloatShader::DeleteSelf, 0),
    SLOT(RgbeToFloatShader::Load, 1),
    SLOT(RgbeToFloatShader::Bind, 2),
    SLOT(RgbeToFloatShader::Unbind, 3),
    SLOT(RgbeToFloatShader::SetMVP, 4),
    SLOT(RgbeToFloatShader::ApplyUniforms, 5),
    // Class-style plug-ins
    SLOT(KpxPlugin::HandleAction, 0),
};
INSTANTIATE_TEST_SUITE_P(Host, Slots, testing::ValuesIn(kSlots), CaseName);

#undef SLOT

// Where the host's slot 0 is a deleting destructor taking flags, the class
// has that operation in slot 0 and no C++ virtual destructor, which would
// take two slots here and move every later operation.
TEST(Slots, DeletingDestructorIsOneSlot) {
    expect_no_virtual_destructor<ImageFormat, TextureRef, RBTextureRef, StageUpdateNotificationClient,
                                 stage_frame::WallFrame, KpxPlugin, MatteWrapShader, RgbeToFloatShader>();
}

// A caller that knows only the table: the entry at a slot number is the
// operation the table gives there, and a placeholder reports the call.
TEST(Slots, ACallerByNumberReachesTheOperationOrAReportedPlaceholder) {
    GfxMaterial material;
    void* const* table = *reinterpret_cast<void* const* const*>(&material);
    using SetColour = void (*)(GfxMaterial*, float, float, float, float);
    reinterpret_cast<SetColour>(table[5])(&material, 0.25f, 0.5f, 0.75f, 1);
    EXPECT_EQ(material.Colour()[0], 0.25f);
    EXPECT_EQ(material.Colour()[2], 0.75f);

    static std::vector<std::string> messages;
    messages.clear();
    void* previous_user = nullptr;
    kr_msg_sink previous = kr_set_message_sink(
        [](int, const char* text, void*) { messages.emplace_back(text); }, nullptr, &previous_user);
    reinterpret_cast<void (*)(GfxMaterial*)>(table[2])(&material);
    kr_set_message_sink(previous, previous_user);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("GfxMaterial: unexpected call of slot 2"), std::string::npos) << messages[0];
}

}  // namespace
