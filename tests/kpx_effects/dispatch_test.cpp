// The class-style frame on its own: the dispatcher's handling of instances
// that throw or cannot work, and the library-wide program state.
#include <gtest/gtest.h>

#include <stdexcept>

#include "effect_frame.h"
#include "effects_support.h"
#include "kpx_plugin.h"

namespace {

// Counts live Probe objects. The constructor adds one only after the mode-1 throw is passed, and
// the destructor takes one away. After each CREATE the count is therefore 1 exactly when an
// instance was kept, and it is 0 again once a refused or destroyed instance is gone.
int g_alive = 0;

// A plug-in class whose behaviour the test chooses through the record's
// reserved field: 1 throws in the constructor, 2 is not usable, 3 throws in
// HandleAction.
class Probe final : public KpxPlugin {
public:
    // The mode is the integer the test stored in the record's reserved pointer, cast back from
    // that pointer.
    explicit Probe(KpxInformation* info) : mode_(reinterpret_cast<intptr_t>(info->reserved)) {
        if (mode_ == 1) throw std::runtime_error("no");
        ++g_alive;
    }
    ~Probe() { --g_alive; }
    // Mode 2 builds a whole object that reports itself unusable, so the dispatcher has to destroy
    // it again after construction.
    bool Usable() const { return mode_ != 2; }
    // Mode 3 throws from every action that reaches the instance. The other modes answer true only
    // for action 5.
    bool HandleAction(int action, void*) override {
        if (mode_ == 3) throw std::runtime_error("no");
        return action == 5;
    }

private:
    intptr_t mode_;
};

// Each case pairs a mode with whether CREATE leaves an instance. Modes 0 and 3 keep one; mode 1
// (constructor throws) and mode 2 (unusable) do not.
TEST(ClassFrame, DispatcherKeepsExceptionsAndUnusableInstancesInside) {
    struct Case {
        intptr_t mode;
        bool created;
    };
    for (Case c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{3, true}}) {
        SCOPED_TRACE(c.mode);
        KpxInformation info{};
        info.reserved = reinterpret_cast<void*>(c.mode);
        // The dispatcher turns a constructor exception and an unusable instance alike into a false
        // answer, not an escaping exception.
        EXPECT_EQ(kpxcf::Dispatch<Probe>(&info, KPX_ACTION_CREATE, nullptr), c.created);
        EXPECT_EQ(info.instance != nullptr, c.created);
        EXPECT_EQ(g_alive, c.created ? 1 : 0) << "a refused instance is destroyed again";
        // Only mode 0 answers true. Mode 3's throw from HandleAction is caught and becomes false,
        // and modes 1 and 2 have no instance to ask.
        EXPECT_EQ(kpxcf::Dispatch<Probe>(&info, KPX_ACTION_QUERY_CAPS, nullptr), c.created && c.mode != 3);
        EXPECT_FALSE(kpxcf::Dispatch<Probe>(&info, KPX_ACTION_RENDER, nullptr));
        // DESTROY succeeds whether or not CREATE kept an instance, and it clears the record's
        // instance pointer.
        EXPECT_TRUE(kpxcf::Dispatch<Probe>(&info, KPX_ACTION_DESTROY, nullptr));
        EXPECT_EQ(info.instance, nullptr);
        EXPECT_EQ(g_alive, 0);
    }
    // A null record is refused without being dereferenced.
    EXPECT_FALSE(kpxcf::Dispatch<Probe>(nullptr, KPX_ACTION_CREATE, nullptr));
}

// A variant lookup that has no shader for any back end, so the program it belongs to can never be
// fetched.
const sg_shader_desc* no_variant(sg_backend) { return nullptr; }

TEST(ClassFrame, ModuleFetchesUntilEveryProgramCameAndAgainAfterTheLastInstance) {
    ASSERT_NE(effects_context(), nullptr);
    // A program without a variant for this back end: never fetched, so the
    // module keeps asking at every render.
    kpxcf::EffectModule broken({{"class_frame_test_missing", no_variant, nullptr}});
    MessageCapture quiet;
    EXPECT_FALSE(broken.FetchPrograms());
    EXPECT_FALSE(broken.Fetched());
    // A failed fetch is not remembered as done: each call tries again and fails again.
    EXPECT_FALSE(broken.FetchPrograms());
    EXPECT_EQ(broken.Program(0), nullptr);
    // Index 5 lies past the single program, and it also yields nullptr rather than failing.
    EXPECT_EQ(broken.Program(5), nullptr);

    // A module with no programs, which also shows the default frame size of 1920 x 1080.
    kpxcf::EffectModule module({});
    EXPECT_EQ(module.frame_width, 1920);
    EXPECT_EQ(module.frame_height, 1080);
    KpxInformation info{};
    info.get_suite = kpx_get_suite;
    // Two creations counted on one module. The log is obtained through the record's get_suite, so
    // it must be set first.
    module.InstanceCreated(&info);
    module.InstanceCreated(&info);
    EXPECT_NE(module.Log(), nullptr);
    // With nothing to fetch, the fetch succeeds straight away.
    EXPECT_TRUE(module.FetchPrograms());
    EXPECT_TRUE(module.Fetched());
    module.InstanceDestroyed();
    EXPECT_TRUE(module.Fetched()) << "one instance is left";
    // Only when the instance count drops to zero is Fetched cleared, so the next instance fetches
    // again.
    module.InstanceDestroyed();
    EXPECT_FALSE(module.Fetched()) << "the last instance clears the flag";
    EXPECT_EQ(module.Instances(), 0);
}

// A bare reset counts whatever its payload is, while a change action counts as a reset only
// without a control id. ChangedControl gives the id only for a change action that carries one, and
// -1 otherwise.
TEST(ClassFrame, ResetRequestsAndChangedControls) {
    int32_t id = 4;
    EXPECT_TRUE(kpxcf::IsResetRequest(KPX_ACTION_RESET, nullptr));
    EXPECT_TRUE(kpxcf::IsResetRequest(KPX_ACTION_RESET, &id));
    EXPECT_TRUE(kpxcf::IsResetRequest(KPX_ACTION_CONTROL_CHANGED, nullptr));
    EXPECT_TRUE(kpxcf::IsResetRequest(KPX_ACTION_VALUES_CHANGED, nullptr));
    EXPECT_FALSE(kpxcf::IsResetRequest(KPX_ACTION_CONTROL_CHANGED, &id));
    EXPECT_FALSE(kpxcf::IsResetRequest(KPX_ACTION_LOADED, nullptr));
    EXPECT_EQ(kpxcf::ChangedControl(KPX_ACTION_VALUES_CHANGED, &id), 4);
    EXPECT_EQ(kpxcf::ChangedControl(KPX_ACTION_CONTROL_CHANGED, nullptr), -1);
    EXPECT_EQ(kpxcf::ChangedControl(KPX_ACTION_RESET, &id), -1);
}

}  // namespace
