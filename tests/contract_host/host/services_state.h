// The state of the contract host's KorvServices, shared by its files.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korvservices.h"
#include "ledger.h"

namespace svc {

std::recursive_mutex& lock();

// ---- textures and render targets ------------------------------------------
constexpr size_t kTextureSize = 0x100;
struct Texture {
    void* object = nullptr;
    bool target = false;
    std::string name;
    _image_str* format = nullptr;  // the target's own field, or a host block
    void* node = nullptr;          // its TextureNode
    int references = 0;            // Allocate less Release
    int draws = 0;
    bool created = false;          // made by GFX.CreateTexture
    bool made = false;             // made by RBTextureRef::NewRef: freed at its last give-back
};
Texture* find_texture(const void* object);
Texture& texture(const void* object, const char* what);  // ends the process when it is none
Texture& target(const void* object, const char* what);   // a render target, or the process ends
void* new_texture(const char* name, int width, int height, int flags, bool target);
void free_texture(void* object);
// Host blocks of 24 field bytes in poison: the format records of textures
// and images.
_image_str* new_format_block(int width, int height, int channels, int flags);
bool is_texture_node(const void* object);
// Textures the deliverables made with GFX.CreateTexture and did not destroy.
int live_textures();

// Drawing: into the bound target, or into a given one.
void draw(const char* what);
void draw_into(const void* target, const char* what);
void* bound_target();
void push_target(void* target);
bool pop_target(void* target, const char* what);
int target_depth();

// ---- matrices, programs -----------------------------------------------------
int matrix_depth(int which);  // 0 model-view, 1 projection
const float* mvp();
void* current_program();
bool is_program(const void* object);
int shader_users(const char* key);

// ---- nodes ----------------------------------------------------------------------
constexpr size_t kNodeSize = 0x9C0;
struct Control {
    int id = -1;
    std::string kind, key, label, text;
    double value = 0, minimum = 0, maximum = 0;
    bool flag = false, enabled = true, shown = true;
    double rgba[4] = {0, 0, 0, 0};
    std::vector<KPX_OPTION_ITEM> items;
    std::vector<std::string> item_labels;
    int selected = -1;
};
struct Node {
    void* object = nullptr;
    KpxInformation* record = nullptr;  // null in a source node
    std::array<uint8_t, sizeof(KpxInformation)> snapshot{};
    KpxAction entry = nullptr;
    void* output = nullptr;  // a source node's texture
    std::array<void*, 16> inputs{};
    uint32_t flags = 0;
    int output_width = 64, output_height = 48;
    std::vector<Control> controls;
    bool camera_linked = false;
};
Node* find_node(const void* object);
Node& node(const void* object, const char* what);
Node* current_node();  // the node whose action runs
void* suite(const char* name);
Control* control(Node& node, int id, const char* what);

// ---- stage, video -----------------------------------------------------------------
void stage_forget_all();

}  // namespace svc
