#include "plugin_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <ostream>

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

std::unique_ptr<kpxhost::Plugin> fresh_copy(const std::string& file) {
    static int counter = 0;
    char dir[] = "/tmp/kpx_plugin_copy_XXXXXX";
    if (!mkdtemp(dir)) return nullptr;
    std::string copy = std::string(dir) + "/" + std::to_string(++counter) + "_" + file;
    std::string command = "cp '" + bin_path(file) + "' '" + copy + "'";
    if (std::system(command.c_str()) != 0) return nullptr;
    std::string error;
    auto loaded = kpxhost::Plugin::Load(copy, error);
    // The mapping stays valid after the file is gone.
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    if (!loaded) ADD_FAILURE() << error;
    return loaded;
}

std::ostream& operator<<(std::ostream& out, const Rgba& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

Bench::Bench() { EXPECT_NE(context(), nullptr); }

Bench::~Bench() {
    for (KpxFXNode* node : nodes_)
        if (node->GetInformation()) node->Destroy();
    for (KpxFXNode* node : nodes_) delete node;
}

KpxFXNode* Bench::Node(const kpxhost::Plugin& plugin) {
    KpxFXNode* node = KpxFXNode::NewPluginNode(plugin.Info(), plugin.Entry());
    if (!node) return nullptr;
    if (!node->Create()) {
        delete node;
        return nullptr;
    }
    nodes_.push_back(node);
    return node;
}

KpxFXNode* Bench::Pixels(int width, int height, const std::vector<float>& rgba) {
    TextureRef* texture = TextureRef::FromPixels(width, height, 4, IMAGE_DEPTH_FLOAT, rgba.data());
    if (!texture) return nullptr;
    KpxFXNode* node = KpxFXNode::NewImageNode(width, height);
    node->AddFrame(texture);
    last_texture = texture;
    nodes_.insert(nodes_.begin(), node);  // image nodes go after the plug-in nodes
    return node;
}

KpxFXNode* Bench::Solid(int width, int height, Rgba c) {
    std::vector<float> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = c.r;
        rgba[i + 1] = c.g;
        rgba[i + 2] = c.b;
        rgba[i + 3] = c.a;
    }
    return Pixels(width, height, rgba);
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
            node->Destroy();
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

MessageCapture::MessageCapture() {
    previous_ = kr_set_message_sink(
        [](int level, const char* text, void* user) {
            static_cast<MessageCapture*>(user)->lines.emplace_back(level, text ? text : "");
        },
        this, &previous_user_);
}

MessageCapture::~MessageCapture() { kr_set_message_sink(previous_, previous_user_); }

bool MessageCapture::Contains(const std::string& text) const {
    for (auto& line : lines)
        if (line.second.find(text) != std::string::npos) return true;
    return false;
}
