// The slot of every virtual operation whose place in its class's table of
// virtual operations is fixed (8 bytes a slot): a host and a library built
// apart from each other meet only through these numbers.
//
// On this ABI (Itanium C++ ABI, x86-64) a pointer to a virtual member
// function holds, in its first word, the byte offset of the operation in the
// table plus one; a pointer to a non-virtual one holds the function's address,
// which is even.  So slot = (word - 1) / 8.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "bgt_job.h"
#include "bgt_job_consolidate.h"
#include "bgt_jobmanager.h"
#include "bgt_link.h"
#include "dmx_usb.h"
#include "korvcomponents/app_services.h"
#include "korvcore/korvcore.h"
#include "kpx/videoio.h"
#include "link.h"
#include "publish_job.h"
#include "publish_worker.h"
#include "request_util.h"

namespace {

template <class F>
int slot_of(F f) {
    static_assert(std::is_member_function_pointer_v<F> && sizeof(F) == 2 * sizeof(uintptr_t));
    uintptr_t word[2];
    std::memcpy(word, &f, sizeof word);
    if ((word[0] & 1) == 0) return -1;  // not a virtual operation
    return int((word[0] - 1) / 8);
}

struct SlotCase {
    const char* operation;
    int slot;      // where the operation sits
    int expected;  // where the host looks for it
};

#define SLOT(cls, op, n) SlotCase{#cls "::" #op, slot_of(&cls::op), n}

TEST(VirtualSlots, EveryOperationSitsAtItsFixedSlot) {
    const SlotCase cases[] = {
        // KorvCore's buffered writer, as the image-format plug-ins call it.
        SLOT(fWriteBuffer, open, 9),
        SLOT(fWriteBuffer, abort, 10),
        SLOT(fWriteBuffer, write, 11),
        SLOT(fWriteBuffer, close, 16),
    };
    for (const SlotCase& c : cases) EXPECT_EQ(c.slot, c.expected) << c.operation;
}

}  // namespace
