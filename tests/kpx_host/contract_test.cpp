// The contract as it crosses the library boundary: the exported record, the
// host's copy of it, the suite tables and the order of actions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "kpxhost.h"
#include "test_support.h"

namespace {

std::unique_ptr<kpxhost::Plugin> load_probe() {
    std::string error;
    auto plugin = kpxhost::Plugin::Load(bin_path("KpxProbe.kpx"), error);
    EXPECT_TRUE(plugin) << error;
    return plugin;
}

// The record is read from the library's exported data before any node copies it, so the fields the
// host fills in later must still hold their exported values here.
TEST(KpxContract, ProbeRecordReadsBackAsExportedWithHostFieldsZero) {
    auto plugin = load_probe();
    ASSERT_TRUE(plugin);
    const KpxInformation* info = plugin->Info();
    expect_record(info, {.category = "Effects",
                         .name = "KPX Probe",
                         .description = nullptr,
                         .plugin_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                         .version_minor = 2,
                         .flags = 32,
                         .min_inputs = 0,
                         .input_names = "Source",
                         .plugin_type = KPX_TYPE_EFFECT});
    // Host fields and padding are zero in the exported bytes.
    const auto* bytes = reinterpret_cast<const unsigned char*>(info);
    // Each offset is checked over four bytes when it is not a multiple of eight and over eight
    // bytes otherwise: 0x3C % 8 is 4, so bytes 0x3C to 0x3F are checked, while 0x60 % 8 is 0, so
    // bytes 0x60 to 0x67 are.
    for (size_t offset : {0x3Cu, 0x5Cu, 0x60u, 0x68u, 0x70u, 0x78u, 0x84u})
        for (size_t i = 0; i < (offset % 8 ? 4u : 8u); ++i) EXPECT_EQ(bytes[offset + i], 0) << "offset " << offset;
}

TEST(KpxContract, PlugInIsLoadedWithLocalBinding) {
    auto plugin = load_probe();
    ASSERT_TRUE(plugin);
    // Its exports serve nobody else: a global lookup does not find them.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "KPX_Info"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "KPX_LumethAction"), nullptr);
    std::string error;
    // Loading succeeds at the dynamic-loader level here, so the refusal has to come from the
    // host's own check of the library, and the error text must say why.
    EXPECT_FALSE(kpxhost::Plugin::Load(bin_path("libKorvServices.so"), error)) << "a library that is no plug-in";
    EXPECT_NE(error.find("is not a KPX plug-in"), std::string::npos) << error;
}

TEST(KpxContract, HostFillsItsOwnCopyOfTheRecord) {
    auto plugin = load_probe();
    ASSERT_TRUE(plugin);
    // Building a node from the exported record and entry point gives the node its own copy of the
    // record, which the following checks compare against the original.
    std::unique_ptr<KpxFXNode> node(KpxFXNode::NewPluginNode(plugin->Info(), plugin->Entry()));
    KpxInformation* copy = node->GetInformation();
    ASSERT_NE(copy, plugin->Info());
    EXPECT_EQ(copy->get_suite, &kpx_get_suite);
    EXPECT_EQ(copy->node, node.get());
    EXPECT_EQ(copy->instance, nullptr);
    EXPECT_STREQ(copy->name, "KPX Probe");
    // The exported record keeps null host fields, so several nodes of one plug-in can share it
    // without their pointers leaking into each other.
    EXPECT_EQ(plugin->Info()->get_suite, nullptr);
    EXPECT_EQ(plugin->Info()->node, nullptr);
    // A plug-in finds the record through its node: a pointer at byte 0x9B0
    // of the node object (null in a node that runs no plug-in).
    std::unique_ptr<KpxFXNode> image(KpxFXNode::NewImageNode(4, 4));
    // The image node runs no plug-in, so its pointer and GetInformation() must both be null; the
    // check at the end rules out the plug-in node passing only because both sides were null.
    for (KpxFXNode* n : {node.get(), image.get()}) {
        KpxInformation* held = nullptr;
        std::memcpy(&held, reinterpret_cast<const unsigned char*>(n) + 0x9B0, sizeof held);
        EXPECT_EQ(held, n->GetInformation());
    }
    EXPECT_NE(node->GetInformation(), nullptr);
}

// Every slot a plug-in calls is filled, at its offset in the table.
TEST(KpxContract, EverySuiteSlotThePlugInsCallIsFilled) {
    struct Suite {
        const char* name;
        std::initializer_list<size_t> offsets;
    };
    const Suite suites[] = {
        {"Log", {0x08, 0x18, 0x20}},
        {"Image", {0x10, 0x18, 0x20, 0x28}},
        {"GFX", {0x00, 0x08, 0x10, 0x18, 0x20, 0x30, 0x38, 0x58, 0x60, 0x70, 0x90, 0x98, 0xB0, 0xB8}},
        {"Ctrl", {0x00, 0x08, 0x18, 0x38, 0x48, 0x50, 0x58, 0x60, 0x88, 0x90, 0x98, 0xA0, 0xB0, 0xC0, 0xC8,
                  0xD0, 0xD8, 0xF8, 0x108, 0x110, 0x118, 0x120, 0x130, 0x138, 0x148, 0x150, 0x158, 0x160,
                  0x168, 0x170, 0x178, 0x188, 0x1D0, 0x1F0, 0x218, 0x238, 0x2A0, 0x2A8, 0x2E0, 0x2E8, 0x2F0}},
        {"Utils", {0x00, 0x20, 0x60}},
        {"NodeV2", {0x18, 0x28, 0x40, 0x50, 0x60, 0x68, 0x80, 0x98, 0xA8, 0xC0, 0xC8, 0xD8, 0x108, 0x118}},
        {"Node", {0x18}},
        {"Font", {0x10, 0x28, 0x30, 0x40, 0x90}},
        {"Ovl", {0x20, 0x30, 0x48, 0x50}},
        {"MultiProc", {}},
    };
    // A suite with no listed offsets, such as MultiProc, is checked only for being found at all.
    for (const Suite& suite : suites) {
        auto* table = static_cast<const unsigned char*>(kpx_get_suite(suite.name));
        ASSERT_NE(table, nullptr) << suite.name;
        for (size_t offset : suite.offsets) {
            void* slot = nullptr;
            // The slot is copied out byte-wise because the table is addressed as raw bytes and an
            // offset need not be pointer-aligned for the compiler.
            std::memcpy(&slot, table + offset, sizeof slot);
            EXPECT_NE(slot, nullptr) << suite.name << " slot 0x" << std::hex << offset;
        }
    }
    // Unknown, empty and null suite names all return null rather than a table.
    EXPECT_EQ(kpx_get_suite("Stage"), nullptr);
    EXPECT_EQ(kpx_get_suite(""), nullptr);
    EXPECT_EQ(kpx_get_suite(nullptr), nullptr);
}

TEST(KpxContract, ProbeAnswersActionsWithoutAnInstanceAsTheContractSays) {
    auto plugin = load_probe();
    ASSERT_TRUE(plugin);
    // A copy of the record lets the probe write its instance field without touching the exported
    // data, and get_suite is set because the exported record holds null there.
    KpxInformation record = *plugin->Info();
    record.get_suite = kpx_get_suite;
    // Destroy without an instance succeeds and leaves the field clear.
    EXPECT_TRUE(plugin->Entry()(&record, KPX_ACTION_DESTROY, nullptr));
    EXPECT_EQ(record.instance, nullptr);
    // Other actions before create are refused.
    uint8_t caps[4] = {0, 0, 0, 0};
    int32_t id = 0;
    KpxRenderData render{};
    EXPECT_FALSE(plugin->Entry()(&record, KPX_ACTION_QUERY_CAPS, caps));
    EXPECT_FALSE(plugin->Entry()(&record, KPX_ACTION_RENDER, &render));
    EXPECT_FALSE(plugin->Entry()(&record, KPX_ACTION_CONTROL_CHANGED, &id));
    EXPECT_EQ(caps[0], 0);
}

int g_calls = 0;
int g_last_action = -1;
// An entry point that counts calls and remembers the last action, so the test can see which
// actions the node passes on.
bool counting_entry(KpxInformation* info, int action, void*) {
    ++g_calls;
    g_last_action = action;
    // The static gives one stable non-null address to stand as the instance for every create.
    static int instance;
    if (action == KPX_ACTION_CREATE) info->instance = &instance;
    if (action == KPX_ACTION_DESTROY) info->instance = nullptr;
    return true;
}

TEST(KpxContract, HostSendsOnlyCreateAndDestroyWhileThereIsNoInstance) {
    KpxInformation exported{};
    exported.name = "counting";
    std::unique_ptr<KpxFXNode> node(KpxFXNode::NewPluginNode(&exported, counting_entry));
    // Reset after construction so that only calls made from here on are counted.
    g_calls = 0;
    KpxInformation* info = node->GetInformation();
    // Before Create, each action is refused by the node itself: g_calls stays 0, so the entry
    // point is never reached.
    for (int action : {KPX_ACTION_RENDER, KPX_ACTION_QUERY_CAPS, KPX_ACTION_CONTROL_CHANGED, KPX_ACTION_LOADED})
        EXPECT_FALSE(node->LumethAction(info, action, nullptr)) << action;
    EXPECT_EQ(g_calls, 0);
    EXPECT_TRUE(node->Create());
    EXPECT_EQ(g_last_action, KPX_ACTION_CREATE);
    EXPECT_TRUE(node->LumethAction(info, KPX_ACTION_LOADED, nullptr));
    EXPECT_EQ(g_last_action, KPX_ACTION_LOADED);
    EXPECT_FALSE(node->Create()) << "a second create on one node";
    EXPECT_TRUE(node->Destroy());
    EXPECT_EQ(g_last_action, KPX_ACTION_DESTROY);
    int before = g_calls;
    // After Destroy the node again refuses a render without calling the entry point, as the
    // unchanged count shows.
    EXPECT_FALSE(node->LumethAction(info, KPX_ACTION_RENDER, nullptr));
    EXPECT_EQ(g_calls, before);
}

void* g_hidden = nullptr;
// A suite lookup that returns null for the one name stored in g_hidden and passes every other name
// on to kpx_get_suite.
void* suites_without(const char* name) {
    if (g_hidden && std::strcmp(name, static_cast<const char*>(g_hidden)) == 0) return nullptr;
    return kpx_get_suite(name);
}

TEST(KpxContract, MissingSuiteFailsCreateWithTheClassNameAndNoInstance) {
    auto plugin = load_probe();
    ASSERT_TRUE(plugin);
    struct Case {
        const char* hidden;
        bool logged;
    };
    // Hiding GFX or Ctrl makes create fail with the probe's log message; hiding Log makes it fail
    // with no message at all.
    for (Case c : {Case{"GFX", true}, Case{"Ctrl", true}, Case{"Log", false}}) {
        std::unique_ptr<KpxFXNode> node(KpxFXNode::NewPluginNode(plugin->Info(), plugin->Entry()));
        // The node's own copy of the record is redirected before Create, so the probe's suite
        // lookups during create go through the filter.
        node->GetInformation()->get_suite = suites_without;
        g_hidden = const_cast<char*>(c.hidden);
        MessageCapture capture;
        EXPECT_FALSE(node->Create()) << c.hidden;
        EXPECT_FALSE(node->HasInstance());
        EXPECT_EQ(capture.Contains("KpxProbe: Failed to fetch suites"), c.logged) << c.hidden;
    }
    // Cleared so that no later lookup through suites_without hides a suite.
    g_hidden = nullptr;
}

}  // namespace
