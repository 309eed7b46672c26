// KrMeshObj: a small Wavefront OBJ reader for wall meshes.  Only vertex
// positions, texture coordinates and faces are read; every number and index
// is checked, and a file that does not parse loads nothing.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "korvcore/korvcore.h"
#include "kpx/stage.h"

namespace {

// Skips leading blanks, then parses one number with strtod and advances p past it. It rejects an
// empty field, text that is not a number, overflow, NaN or infinity, and magnitudes above 3.0e38,
// which would not fit a float. It succeeds only if the number ends the field, so "1.5x" fails.
bool parse_float(const char*& p, float& out) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(p, &end);
    if (end == p || errno == ERANGE || !std::isfinite(v) || std::fabs(v) > 3.0e38) return false;
    out = static_cast<float>(v);
    p = end;
    return *p == 0 || *p == ' ' || *p == '\t' || *p == '\r';
}

// One index of a face corner: 1-based, or negative from the end.  0 when
// absent (an empty field), -1 on error.
long long resolve_index(const char*& p, size_t count, bool& present) {
    present = false;
    // An empty field returns 0 with present false. Callers must check present, because 0 is also
    // the valid index of the first element.
    if (*p == '/' || *p == 0 || *p == ' ' || *p == '\t' || *p == '\r') return 0;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return -1;
    p = end;
    present = true;
    // Positive indices are 1-based and negative ones count back from the end. With count 4, v=2
    // gives 1 and v=-1 gives 3, while v=-5 gives -1 and v=0 is rejected.
    long long index = v > 0 ? v - 1 : static_cast<long long>(count) + v;
    if (v == 0 || index < 0 || index >= static_cast<long long>(count)) return -1;
    return index;
}

}  // namespace

KrMeshObj* KrMeshObj::Create() { return new KrMeshObj(); }

void KrMeshObj::Destroy(KrMeshObj* mesh) { delete mesh; }

KrMeshObj::~KrMeshObj() = default;

// Reads the whole file into memory, up to kMaxFileBytes, and hands it to LoadObjText. Every
// failure is reported through msgerror and leaves both arrays empty.
bool KrMeshObj::LoadObj(const char* path) {
    positions_.clear();
    texcoords_.clear();
    if (!path || !*path) {
        msgerror("KrMeshObj: no model file given");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        msgerror("KrMeshObj: cannot open %s", path);
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg returns -1 when the size cannot be found, so a negative size is rejected here too.
    if (size < 0 || static_cast<unsigned long long>(size) > kMaxFileBytes) {
        msgerror("KrMeshObj: %s is larger than %zu bytes", path, kMaxFileBytes);
        return false;
    }
    in.seekg(0);
    std::string text(static_cast<size_t>(size), '\0');
    // An empty file skips the read and later fails in LoadObjText with "no faces".
    if (size > 0 && !in.read(text.data(), size)) {
        msgerror("KrMeshObj: cannot read %s", path);
        return false;
    }
    std::string error;
    if (!LoadObjText(text, path, &error)) {
        msgerror("KrMeshObj: %s", error.c_str());
        return false;
    }
    return true;
}

bool KrMeshObj::LoadObjText(const std::string& text, const char* what, std::string* error) {
    positions_.clear();
    texcoords_.clear();
    std::vector<float> v, vt;
    std::vector<float> pos, uv;
    bool all_uv = true;
    size_t line_no = 0, start = 0;
    // Builds the message as "what:line: why" and clears both outputs, so a failure on any line
    // loads nothing.
    auto fail = [&](const char* why) {
        if (error) {
            char buf[64];
            std::snprintf(buf, sizeof buf, ":%zu: ", line_no);
            *error = std::string(what ? what : "OBJ") + buf + why;
        }
        positions_.clear();
        texcoords_.clear();
        return false;
    };
    // A NUL byte would cut the line short when it is read through c_str(), so such input is
    // refused outright.
    if (text.find('\0') != std::string::npos) return fail("not a text file");
    // The test uses <= so that a last line without '\n' is still read. Text that ends in '\n'
    // yields one more empty line, which is ignored.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++line_no;
        const char* p = line.c_str();
        while (*p == ' ' || *p == '\t') ++p;
        // "vn" and "vt" lines do not match "v " or "v\t", so they never reach this branch.
        if (std::strncmp(p, "v ", 2) == 0 || std::strncmp(p, "v\t", 2) == 0) {
            p += 2;
            float xyz[3];
            for (float& c : xyz)
                if (!parse_float(p, c)) return fail("a vertex needs three numbers");
            v.insert(v.end(), xyz, xyz + 3);  // an optional w or colour is ignored
        } else if (std::strncmp(p, "vt ", 3) == 0 || std::strncmp(p, "vt\t", 3) == 0) {
            p += 3;
            float u = 0, w = 0;
            if (!parse_float(p, u)) return fail("a texture coordinate needs a number");
            const char* q = p;
            while (*q == ' ' || *q == '\t') ++q;
            // The second coordinate is optional and defaults to 0. Any text after it on the line
            // is not checked.
            if (*q && *q != '\r' && !parse_float(p, w)) return fail("bad texture coordinate");
            vt.push_back(u);
            vt.push_back(w);
        } else if (std::strncmp(p, "f ", 2) == 0 || std::strncmp(p, "f\t", 2) == 0) {
            p += 2;
            std::vector<long long> vi, ti;
            for (;;) {
                while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
                if (!*p) break;
                bool present = false;
                // Indices are resolved against the vertices read so far, so a face that refers to
                // a later vertex fails.
                long long a = resolve_index(p, v.size() / 3, present);
                if (a < 0 || !present) return fail("face index outside the vertices");
                // -2 marks a corner without a texture coordinate, for example "3" or "3//5".
                long long t = -2;
                if (*p == '/') {
                    ++p;
                    t = resolve_index(p, vt.size() / 2, present);
                    if (t < 0) return fail("face index outside the texture coordinates");
                    if (!present) t = -2;
                    if (*p == '/') {
                        ++p;
                        bool n_present = false;
                        char* e = nullptr;
                        if (*p && *p != ' ' && *p != '\t' && *p != '\r') {
                            // The normal index only has to parse as an integer; its range is never
                            // checked.
                            std::strtoll(p, &e, 10);
                            if (e == p) return fail("bad normal index");
                            p = e;
                            n_present = true;
                        }
                        (void)n_present;  // normals are not used
                    }
                }
                if (*p && *p != ' ' && *p != '\t' && *p != '\r') return fail("bad face corner");
                vi.push_back(a);
                ti.push_back(t);
            }
            if (vi.size() < 3) return fail("a face needs three corners");
            // Fan triangulation: n corners give n-2 triangles (0,k,k+1). A quad 0,1,2,3 becomes
            // (0,1,2) and (0,2,3).
            for (size_t k = 1; k + 1 < vi.size(); ++k) {
                const size_t corners[3] = {0, k, k + 1};
                for (size_t c : corners) {
                    pos.insert(pos.end(), &v[size_t(vi[c]) * 3], &v[size_t(vi[c]) * 3] + 3);
                    if (ti[c] >= 0) {
                        uv.push_back(vt[size_t(ti[c]) * 2]);
                        uv.push_back(vt[size_t(ti[c]) * 2 + 1]);
                    } else {
                        // A single corner without a texture coordinate in any face makes the
                        // loader drop all texture coordinates at the end.
                        all_uv = false;
                        uv.push_back(0);
                        uv.push_back(0);
                    }
                }
                // Counts the expanded vertices, three per triangle, and checks the limit after
                // each triangle.
                if (pos.size() / 3 > kMaxVertices) return fail("too many triangles");
            }
        }
        // Normals, groups, materials, comments and anything else: ignored.
        if (end == text.size()) break;
    }
    // positions_ holds unindexed xyz for each triangle corner, and texcoords_ holds the matching
    // uv pairs or stays empty.
    if (pos.empty()) return fail("no faces");
    positions_ = std::move(pos);
    if (all_uv) texcoords_ = std::move(uv);
    return true;
}
