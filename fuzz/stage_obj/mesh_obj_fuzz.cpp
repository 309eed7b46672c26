// Fuzz target: the wall-mesh OBJ reader fed arbitrary text.  A read ends
// with whole triangles whose every corner is one of the file's vertices, or
// with an error and an empty mesh.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "korvcore/korvcore.h"
#include "kpx/stage.h"

namespace {

void quiet(int, const char*, void*) {}

// The positions of the "v" lines, read independently of the reader (strtod
// of the first three fields, rounded to float; a line the reader refuses fails the
// whole file, so only successful reads are compared).
std::set<std::tuple<float, float, float>> vertices_of(const std::string& text) {
    std::set<std::tuple<float, float, float>> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const char* p = line.c_str();
        while (*p == ' ' || *p == '\t') ++p;
        if (p[0] != 'v' || (p[1] != ' ' && p[1] != '\t')) continue;
        p += 2;
        float c[3];
        bool ok = true;
        for (float& f : c) {
            char* e = nullptr;
            const double d = std::strtod(p, &e);
            if (e == p || !std::isfinite(d) || std::fabs(d) > 3.0e38) ok = false;
            f = ok ? static_cast<float>(d) : 0.0f;
            p = e;
        }
        if (ok) out.emplace(c[0], c[1], c[2]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (kr_set_message_sink(quiet, nullptr), true);
    (void)init;
    const std::string text(reinterpret_cast<const char*>(data), size);
    KrMeshObj* mesh = KrMeshObj::Create();
    std::string error;
    const bool ok = mesh->LoadObjText(text, "fuzz.obj", &error);
    const int n = mesh->VertexCount();
    if (!ok) {
        if (n != 0 || mesh->HasTexCoords() || error.empty()) std::abort();
    } else {
        if (n <= 0 || n % 3 != 0 || static_cast<size_t>(n) > KrMeshObj::kMaxVertices) std::abort();
        // Each face corner takes at least two bytes of the text ("1 "), and a
        // face of k corners gives 3 (k - 2) triangle corners.
        if (static_cast<size_t>(n) > 3 * (size / 2 + 1)) std::abort();
        const float* pos = mesh->Positions();
        const auto vertices = vertices_of(text);
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c)
                if (!std::isfinite(pos[3 * i + c])) std::abort();
            // Only vertices of the file: an index outside them would give
            // something else (or read outside the list).
            if (!vertices.count({pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]})) std::abort();
        }
        if (const float* uv = mesh->TexCoords())
            for (int i = 0; i < 2 * n; ++i)
                if (!std::isfinite(uv[i])) std::abort();
    }
    KrMeshObj::Destroy(mesh);
    return 0;
}
