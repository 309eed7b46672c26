#include "colour_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {
class GraphicsEnvironment : public testing::Environment {
public:
    void TearDown() override {
        if (krgfxw::Context* context = GfxGetContext()) krgfxw::Context::Destroy(context);
    }
};
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new GraphicsEnvironment);

krgfxw::Context* context() {
    if (krgfxw::Context* c = GfxGetContext()) return c;
    return krgfxw::Context::CreateHeadless();
}
}  // namespace

std::string bin_path(const std::string& name) {
    const char* dir = std::getenv("KORV_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

const kpxhost::Plugin& plugin(const std::string& file) {
    static std::map<std::string, std::unique_ptr<kpxhost::Plugin>> loaded;
    auto& slot = loaded[file];
    if (!slot) {
        std::string error;
        slot = kpxhost::Plugin::Load(bin_path(file), error);
        if (!slot) {
            ADD_FAILURE() << error;
            std::abort();
        }
    }
    return *slot;
}

Bench::Bench() { EXPECT_NE(context(), nullptr); }

Bench::~Bench() {
    for (KpxFXNode* node : nodes_)
        if (node->HasInstance()) node->Destroy();
    for (KpxFXNode* node : nodes_) delete node;
}

KpxFXNode* Bench::Node(const kpxhost::Plugin& plugin, KpxGetSuite suites, bool* created) {
    KpxFXNode* node = KpxFXNode::NewPluginNode(plugin.Info(), plugin.Entry());
    if (!node) return nullptr;
    if (suites) node->GetInformation()->get_suite = suites;
    nodes_.push_back(node);
    bool ok = node->Create();
    if (created) *created = ok;
    return ok ? node : nullptr;
}

KpxFXNode* Bench::Frames(int width, int height, const std::vector<std::vector<float>>& frames) {
    KpxFXNode* node = KpxFXNode::NewImageNode(width, height);
    for (const std::vector<float>& rgba : frames) {
        TextureRef* texture = TextureRef::FromPixels(width, height, 4, IMAGE_DEPTH_FLOAT, rgba.data());
        if (!texture) {
            delete node;
            return nullptr;
        }
        texture->GetNode()->set_filter(16);  // nearest: every pixel is a case of its own
        node->AddFrame(texture);
    }
    nodes_.push_back(node);
    return node;
}

bool Bench::Render(KpxFXNode* node, int width, int height, Frame& frame, double time) {
    RBTextureRef* target = node->Render(time, width, height);
    if (!target) return false;
    frame.width = width;
    frame.height = height;
    frame.rgba.assign(size_t(width) * size_t(height) * 4, -1.0f);
    bool ok = target->ReadPixels(frame.rgba.data());
    target->Release();
    return ok;
}

void Bench::Destroy(KpxFXNode* node) {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
        if (*it == node) {
            nodes_.erase(it);
            if (node->HasInstance()) node->Destroy();
            delete node;
            return;
        }
}

bool Bench::Set(KpxFXNode* node, const char* key, const char* value) {
    std::string error;
    bool ok = node->SetControlFromText(key, value, &error);
    EXPECT_TRUE(ok) << key << "=" << value << ": " << error;
    return ok;
}

bool action(KpxFXNode* node, int code, void* data) {
    return node->LumethAction(node->GetInformation(), code, data);
}
