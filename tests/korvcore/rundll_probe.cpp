// A library run by kr_rundll in the tests: its entry sums the lengths of its
// arguments and adds 1000, so the test sees both the call and the arguments.
#include <cstring>

extern "C" __attribute__((visibility("default"))) int ProbeMain(int argc, char** argv) {
    int total = 1000;
    for (int i = 0; i < argc; ++i) total += static_cast<int>(std::strlen(argv[i]));
    return total;
}
