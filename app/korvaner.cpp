// Korvaner: the program the user starts.  It builds the argument vector
// (argument 0 is the program's own full path), starts KorvCore under the
// suite's program name and home variable, runs the application's main entry
// KorvaneMain of the library Vantor (found in the program's own folder only)
// and closes KorvCore when the application returns.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fault_signals.h"
#include "korvcore/korvcore.h"
#include "korvos/korv_app.h"

// Tells the graphics driver of a machine with two graphics processors to run
// the process on the discrete one.  Exported from the program (see
// CMakeLists.txt), where the driver looks for it.
extern "C" __attribute__((visibility("default"), used)) const int32_t NvOptimusEnablement = 1;

namespace {

// Displays scale the interface themselves on this platform; there is no
// per-process DPI awareness to ask for.  Kept as the place where such a
// request belongs.
void set_dpi_awareness() {}

// The argument vector: the program path, then the arguments as the program
// got them.  One block, freed with free().
char** argument_vector(const char* program_path, int argc, char** argv, int* out_argc) {
    int count = argc > 0 ? argc : 1;
    size_t size = (static_cast<size_t>(count) + 1) * sizeof(char*) + std::strlen(program_path) + 1;
    for (int i = 1; i < argc; ++i) size += std::strlen(argv[i]) + 1;
    char* block = static_cast<char*>(std::malloc(size));
    if (!block) return nullptr;
    char** vector = reinterpret_cast<char**>(block);
    char* text = block + (static_cast<size_t>(count) + 1) * sizeof(char*);
    for (int i = 0; i < count; ++i) {
        const char* source = i == 0 ? program_path : argv[i];
        size_t length = std::strlen(source) + 1;
        std::memcpy(text, source, length);
        vector[i] = text;
        text += length;
    }
    vector[count] = nullptr;
    *out_argc = count;
    return vector;
}

const korvapp::FaultSignalScope* g_guard = nullptr;

// A fault that nothing inside handled: KorvCore's filter decides; when it
// takes the fault, KorvCore is closed and the process ends with -1.
void on_fault(int signal, korvapp::FaultInfo* info, void* context) {
    if (korvExceptionFilter(static_cast<unsigned>(signal), info) == KR_EXCEPTION_EXECUTE_HANDLER) {
        kr_closedown();
        std::_Exit(-1);
    }
    korvapp::pass_fault_on(g_guard, signal, info, context);
}

}  // namespace

int main(int argc, char** argv) {
    std::string module_path;
    if (!korvos::running_program_path(module_path)) return 0;

    int kr_argc = 0;
    char** kr_argv = argument_vector(module_path.c_str(), argc, argv, &kr_argc);
    if (!kr_argv) return 0;

    korvapp::AltSignalStack alt_stack;
    {
        korvapp::FaultSignalScope guard;
        g_guard = &guard;
        guard.install(on_fault);

        set_dpi_awareness();
        if (kr_initialize("Korvaner", "KORV_HOME", kr_argc, kr_argv))
            kr_rundll("Vantor", "KorvaneMain", kr_argc, kr_argv);
        std::free(kr_argv);
    }
    g_guard = nullptr;
    kr_closedown();
    return 0;
}
