// A plug-in that reaches the host in one way the contract does not give, the
// way CONTRACT_PROBE_OFFENCE names, when it renders; with "none" it keeps to
// the contract.  The contract host's test drives it to show that each such
// way fails there.
#include <cstdlib>
#include <cstring>

#include "korvservices.h"
#include "kpx_records.h"

extern "C" {
__attribute__((visibility("default"))) KpxInformation KPX_Info = {
    "Effects", "Contract Probe", "Reaches the host as told", "Korvane Inc", "", "00000000-0000-0000-0000-00000000c0de",
    1, 0, 0, 0, "", 1, 1, "Input", 7, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, ""};
}

namespace {

bool is(const char* offence) {
    const char* chosen = std::getenv("CONTRACT_PROBE_OFFENCE");
    return chosen && std::strcmp(chosen, offence) == 0;
}

template <class R, class... A>
R slot(void* object, int index, A... args) {
    void** table = nullptr;
    std::memcpy(&table, object, sizeof table);
    return reinterpret_cast<R (*)(void*, A...)>(table[index])(object, args...);
}

bool render(KpxInformation* info, void* data) {
    auto* gfx = static_cast<void**>(info->get_suite("GFX"));
    RBTextureRef* target = nullptr;
    std::memcpy(&target, static_cast<char*>(data) + rec::kRenderTarget, sizeof target);
    auto get_input = reinterpret_cast<TextureRef* (*)(int, double, int)>(gfx[0]);
    TextureRef* input = get_input(0, 0.0, -1);
    if (!input || !target) return false;
    if (is("node-slot")) slot<void>(info->node, 3);
    if (is("suite-entry")) reinterpret_cast<void (*)()>(gfx[0x28 / 8])();
    if (is("texture-slot")) slot<void>(input, 1, 0);
    // Every byte of the value differs from the host's null, so the first
    // changed byte is the field's first whatever the address.
    if (is("record")) info->reserved = reinterpret_cast<void*>(~uintptr_t{0});
    if (is("node-bytes")) reinterpret_cast<unsigned char*>(info->node)[0x100] = 0;
    // The bound flag read where the contract does not put it.
    const size_t bound_at = is("target-offset") ? 0x6C : kTargetBoundOffset;
    bool bound = reinterpret_cast<const unsigned char*>(target)[bound_at] != 0;
    if (!bound) target->Bind();
    kr_blit_buffer(input, 0, 0, false, false);
    if (!bound) target->UnBind(true);
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
    static int instance;
    switch (action) {
        case 0:
            info->instance = &instance;
            return true;
        case 1:
            info->instance = nullptr;
            return true;
        case 6:
            return render(info, data);
        default:
            return false;
    }
}
