/*
 * Loads plug-ins from private copies and builds the image nodes the plug-in tests feed them.
 * fresh_copy copies the binary into a new temporary directory, loads it from there, and then
 * removes the directory. Bench's Solid fills a float buffer with one colour and hands it to
 * Pixels, which records the texture and keeps the node.
 */
#include "plugin_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

std::unique_ptr<kpxhost::Plugin> fresh_copy(const std::string& file) {
    static int counter = 0;
    char dir[] = "/tmp/kpx_plugin_copy_XXXXXX";
    if (!mkdtemp(dir)) return nullptr;
    // Each call gets its own number, so the second copy of X.kpx is named 2_X.kpx.
    std::string copy = std::string(dir) + "/" + std::to_string(++counter) + "_" + file;
    std::string command = "cp '" + bin_path(file) + "' '" + copy + "'";
    if (std::system(command.c_str()) != 0) return nullptr;
    std::string error;
    auto loaded = kpxhost::Plugin::Load(copy, error);
    // The mapping stays valid after the file is gone.
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    // A failed load records a test failure and still returns null.
    if (!loaded) ADD_FAILURE() << error;
    return loaded;
}

std::ostream& operator<<(std::ostream& out, const Rgba& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

KpxFXNode* Bench::Node(const kpxhost::Plugin& plugin) { return PluginNode(plugin); }

KpxFXNode* Bench::Pixels(int width, int height, const std::vector<float>& rgba) {
    KpxFXNode* node = ImageNode(width, height, rgba, &last_texture);
    if (node) nodes_.insert(nodes_.begin(), node);  // image nodes go after the plug-in nodes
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

