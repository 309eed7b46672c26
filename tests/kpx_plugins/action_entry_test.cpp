// What every plug-in's action entry answers for each action code: without an
// instance (null and zero-filled action records) and with one (null action
// record).  One table, so that a change to the entries shows up as a changed
// row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "plugin_support.h"

namespace {

// Every action code of the contract but 0 (creation is tested per plug-in).
constexpr int kActions[] = {
    KPX_ACTION_DESTROY,         KPX_ACTION_MAP_TIME,      KPX_ACTION_SOURCE_FRAMES,   KPX_ACTION_QUERY_CAPS,
    KPX_ACTION_RENDER,          KPX_ACTION_WRITE_FRAME,   KPX_ACTION_READ_HEADER,     KPX_ACTION_READ_PIXELS,
    KPX_ACTION_QUERY_OVERLAY,   KPX_ACTION_DRAW_OVERLAY,  KPX_ACTION_MOUSE_DOWN,      KPX_ACTION_MOUSE_DRAG,
    KPX_ACTION_MOUSE_UP,        KPX_ACTION_CONTROL_CHANGED, KPX_ACTION_MAKE_PREVIEW,  KPX_ACTION_QUERY_FORMAT,
    KPX_ACTION_CONVERT_GPU,     KPX_ACTION_SET_FILE,      KPX_ACTION_LOADED,          KPX_ACTION_RESET,
    KPX_ACTION_QUERY_ENCODER,   KPX_ACTION_QUERY_ACTIVE,  KPX_ACTION_VALUES_CHANGED,  KPX_ACTION_INPUTS_CHANGED,
    KPX_ACTION_BAKE_KEYS,       KPX_ACTION_TICK,          KPX_ACTION_STAGE_CHANGED,
};

// The action codes answered true, as "1 5 15".
template <class Call>
std::string answered(Call call, bool skip_destroy) {
    std::string out;
    for (int action : kActions) {
        if (skip_destroy && action == KPX_ACTION_DESTROY) continue;
        if (call(action)) out += (out.empty() ? "" : " ") + std::to_string(action);
    }
    return out;
}

struct EntryCase {
    const char* file;
    const char* no_instance_null_data;    // actions answered true
    const char* no_instance_filled_data;  // the same with zero-filled action records
    const char* instance_null_data;       // with an instance, action 1 left out
    const char* capabilities;             // action 5's four bytes over 7 7 7 7 ("1771"), "" when refused
};

std::ostream& operator<<(std::ostream& out, const EntryCase& c) { return out << c.file; }

class ActionEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(ActionEntry, AnswersTheTable) {
    const EntryCase& c = GetParam();
    const kpxhost::Plugin& p = plugin(c.file);

    // A record that never made an instance, on a host without suites.
    KpxInformation record = *p.Info();
    record.get_suite = nullptr;
    record.node = nullptr;
    record.instance = nullptr;
    alignas(16) uint8_t zeros[512];
    EXPECT_EQ(answered([&](int a) { return p.Entry()(&record, a, nullptr); }, false), c.no_instance_null_data);
    EXPECT_EQ(answered(
                  [&](int a) {
                      std::memset(zeros, 0, sizeof zeros);
                      return p.Entry()(&record, a, zeros);
                  },
                  false),
              c.no_instance_filled_data);
    EXPECT_EQ(record.instance, nullptr);
    // A null record is refused.
    EXPECT_FALSE(p.Entry()(nullptr, KPX_ACTION_QUERY_CAPS, zeros));

    Bench bench;
    KpxFXNode* node = bench.Node(p);
    ASSERT_NE(node, nullptr);
    KpxInformation* info = node->GetInformation();
    EXPECT_EQ(answered([&](int a) { return node->LumethAction(info, a, nullptr); }, true), c.instance_null_data);
    uint8_t caps[4] = {7, 7, 7, 7};
    std::string bytes;
    if (node->LumethAction(info, KPX_ACTION_QUERY_CAPS, caps))
        for (uint8_t b : caps) bytes += char('0' + b);
    EXPECT_EQ(bytes, c.capabilities);
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, ActionEntry,
    testing::Values(
        EntryCase{"KpxCheckerboard.kpx", "1", "1 5", "15 29", "1771"},
        EntryCase{"KpxVideowall.kpx", "1", "1 5 41", "45", "1771"},
        EntryCase{"KpxColorSpace.kpx", "1 29 45", "1 5 29 45", "15 29 34 42 45", "1771"},
        EntryCase{"KpxStereoGenerator.kpx", "1 15 29 42", "1 5 15 29 41 42", "15 29 42 45", "1771"},
        EntryCase{"KpxMatteWrap.kpx", "1", "1 5", "", "1771"},
        EntryCase{"KpxDeinterlacer.kpx", "1", "1 5", "15", "1711"},
        EntryCase{"KpxGamutCompressor.kpx", "1", "1 5", "", "1777"},
        EntryCase{"KpxPlaneToWall.kpx", "1", "1", "5 15 22 29 42 45 666", "1771"},
        EntryCase{"KpxCylindricalToWall.kpx", "1", "1", "5 15 22 29 42 45 666", "1771"},
        EntryCase{"KpxEquiToWall.kpx", "1", "1", "5 15 22 29 42 666", "1771"},
        EntryCase{"KpxStageMatte.kpx", "1", "1", "5 15 22 29 42 666", "1771"},
        EntryCase{"KpxBrevanta.kpx", "1", "1", "6 10 11 15 22 99", "1777"},
        EntryCase{"KpxEquirectangular.kpx", "1", "1", "10 11 12 13 14 15 29 42", "1771"},
        EntryCase{"KpxView360.kpx", "1", "1", "6 15 29", "1771"},
        EntryCase{"KpxEquiOrigin.kpx", "1", "1", "6", "1771"},
        EntryCase{"KpxBwfWriter.kpx", "1", "1 40", "", ""},
        EntryCase{"KpxRadianceHdr.kpx", "", "", "29", ""}),
    [](const testing::TestParamInfo<EntryCase>& i) {
        std::string name = i.param.file;
        return name.substr(0, name.find('.'));
    });

}  // namespace
