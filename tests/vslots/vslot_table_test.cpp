// The slot of every virtual operation whose place in its class's table of
// virtual operations is fixed (8 bytes a slot): a host and a library built
// apart from each other meet only through these numbers.
//
// On this ABI (Itanium C++ ABI, x86-64) a pointer to a virtual member
// function holds, in its first word, the byte offset of the operation in the
// table plus one; a pointer to a non-virtual one holds the function's address,
// which is even.  So slot = (word - 1) / 8.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "bgt_job.h"
#include "bgt_job_consolidate.h"
#include "bgt_jobmanager.h"
#include "bgt_link.h"
#include "dmx_usb.h"
#include "korvcore/korvcore.h"
#include "korvservices/app_services.h"
#include "kpx/videoio.h"
#include "link.h"
#include "publish_job.h"
#include "publish_worker.h"
#include "request_util.h"

namespace {

// Fails for each of the classes that has a C++ virtual destructor, giving
// its place in the list (the function's own name lists the classes).
template <class... Classes>
void expect_no_virtual_destructor() {
    const bool has_one[] = {std::has_virtual_destructor_v<Classes>...};
    for (size_t i = 0; i < sizeof...(Classes); ++i)
        EXPECT_FALSE(has_one[i]) << "class " << i + 1 << " of " << __PRETTY_FUNCTION__;
}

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

// Every row names its class the same way, unqualified.
using krgfxw::Context;
using csd::CCommunication;

#define SLOT(cls, op, n) SlotCase{#cls "::" #op, slot_of(&cls::op), n}

TEST(VirtualSlots, EveryOperationSitsAtItsFixedSlot) {
    const SlotCase cases[] = {
        // KorvCore's buffered writer, as the image-format plug-ins call it.
        SLOT(fWriteBuffer, open, 9),
        SLOT(fWriteBuffer, abort, 10),
        SLOT(fWriteBuffer, write, 11),
        SLOT(fWriteBuffer, close, 16),
        // The graphics context, as the application's main entry calls it.
        SLOT(Context, IsSupported, 3),
        // Video I/O: the host's listener and frame sink, the device-change
        // client the iterator derives from, and what a video-input library
        // implements.
        SLOT(KorvVideoIoListener, OnDeviceEvent, 0),
        SLOT(KorvVideoIoFrameSink, OnFrame, 0),
        SLOT(KrWmDeviceChangeClient, DeletingDestructor, 0),
        SLOT(KrWmDeviceChangeClient, OnDeviceChange, 1),
        SLOT(KorvVideoIoDeviceIterator, Slot00, 0),
        SLOT(KorvVideoIoDeviceIterator, GetCount, 1),
        SLOT(KorvVideoIoDeviceIterator, GetDevice, 2),
        SLOT(KorvVideoIoDeviceIterator, SetListener, 3),
        SLOT(KorvVideoIoDeviceIterator, Slot04, 4),
        SLOT(KorvVideoIoDevice, GetName, 0),
        SLOT(KorvVideoIoDevice, GetId, 1),
        SLOT(KorvVideoIoDevice, Slot02, 2),
        SLOT(KorvVideoIoDevice, Slot14, 14),
        SLOT(KorvVideoIoDevice, GetInputCount, 15),
        SLOT(KorvVideoIoDevice, GetChannelCount, 16),
        SLOT(KorvVideoIoDevice, Slot19, 19),
        SLOT(KorvVideoIoDevice, Start, 20),
        SLOT(KorvVideoIoDevice, Stop, 21),
        SLOT(KorvVideoIoDevice, SetFrameSink, 22),
        SLOT(KorvVideoIoDevice, ReleaseFrame, 23),
        SLOT(KorvVideoIoDevice, Slot31, 31),
        SLOT(KorvVideoIoDevice, GetVersionText, 32),
        SLOT(KorvVideoIoDevice, Idle, 33),
        SLOT(KorvVideoIoDevice, Slot35, 35),
        SLOT(KorvVideoIoDevice, DeletingDestructor, 36),
        SLOT(KorvVideoIoFrame, GetData, 0),
        SLOT(KorvVideoIoFrame, GetDataSize, 1),
        SLOT(KorvVideoIoFrame, GetWidth, 2),
        SLOT(KorvVideoIoFrame, GetHeight, 3),
        SLOT(KorvVideoIoFrame, GetFrameRate, 4),
        SLOT(KorvVideoIoFrame, GetPixelFormat, 5),
        SLOT(KorvVideoIoFrame, Slot06, 6),
        SLOT(KorvVideoIoFrame, Slot09, 9),
        SLOT(KorvVideoIoFrame, GetExtraDataA, 10),
        SLOT(KorvVideoIoFrame, GetExtraDataB, 11),
        SLOT(KorvVideoIoFrame, GetAudioData, 12),
        SLOT(KorvVideoIoFrame, GetAudioFormat, 13),
        SLOT(KorvVideoIoFrame, Slot15, 15),
        // DMX512 adapters and their list.
        SLOT(DMX_USB_Device, DeletingDestructor, 0),
        SLOT(DMX_USB_Device, GetSerialNumber, 1),
        SLOT(DMX_USB_Device, GetDescription, 2),
        SLOT(DMX_USB_Device, GetRefreshRate, 3),
        SLOT(DMX_USB_Device, SetRefreshRate, 4),
        SLOT(DMX_USB_Device, GetUserIndex, 5),
        SLOT(DMX_USB_Device, SetUserIndex, 6),
        SLOT(DMX_USB_Device, IsRunning, 7),
        SLOT(DMX_USB_Device, Start, 8),
        SLOT(DMX_USB_Device, Stop, 9),
        SLOT(DMX_USB_Device, SetChannelData, 10),
        // The control-surface drivers' link.
        SLOT(CCommunication, DeletingDestructor, 0),
        // Background jobs: the host link, the job status, the jobs, the job
        // manager and the type managers, the request parameter list.
        SLOT(ShMem, DeletingDestructor, 0),
        SLOT(BGTMemShare, DeletingDestructor, 0),
        SLOT(BGTManager, DeletingDestructor, 0),
        SLOT(BGTJobStatus, DeletingDestructor, 0),
        SLOT(BGTJobStatus, SetState, 1),
        SLOT(BGTJobStatus, SetError, 2),
        SLOT(BGTJobStatus, SetFlags, 3),
        SLOT(BGTJobStatus, SetMessage, 4),
        SLOT(BGTJobStatus, SetProgress, 5),
        SLOT(BGTJobStatus, SetTimestamp, 6),
        SLOT(ConsolidateJobStatus, DeletingDestructor, 0),
        SLOT(ConsolidateJobStatus, SetTimestamp, 6),
        SLOT(PublishJobStatus, DeletingDestructor, 0),
        SLOT(PublishJobStatus, SetTimestamp, 6),
        SLOT(BGTJob, ReadStatusExtras, 0),
        SLOT(BGTJob, WriteStatusExtras, 1),
        SLOT(BGTJob, LoadJobElement, 2),
        SLOT(BGTJob, DeletingDestructor, 3),
        SLOT(BGTJob, GetType, 4),
        SLOT(ConsolidateJob, ReadStatusExtras, 0),
        SLOT(ConsolidateJob, WriteStatusExtras, 1),
        SLOT(ConsolidateJob, LoadJobElement, 2),
        SLOT(ConsolidateJob, DeletingDestructor, 3),
        SLOT(ConsolidateJob, GetType, 4),
        SLOT(PublishJob, ReadStatusExtras, 0),
        SLOT(PublishJob, WriteStatusExtras, 1),
        SLOT(PublishJob, LoadJobElement, 2),
        SLOT(PublishJob, DeletingDestructor, 3),
        SLOT(PublishJob, GetType, 4),
        SLOT(BGTJobEngine, DeletingDestructor, 0),
        SLOT(BGTJobManager, DeletingDestructor, 0),
        SLOT(BGTTypeManager, DeletingDestructor, 0),
        SLOT(BGTConsolidateManager, DeletingDestructor, 0),
        SLOT(BGTPublishManager, DeletingDestructor, 0),
        SLOT(VParameterList, DeletingDestructor, 0),
    };
    for (const SlotCase& c : cases) EXPECT_EQ(c.slot, c.expected) << c.operation;
}

// A class whose table has a one-slot deleting destructor has no C++ virtual
// destructor, whose two slots would move everything after it.
TEST(VirtualSlots, NoTwoSlotDestructorWhereTheTableHasOne) {
    expect_no_virtual_destructor<KrWmDeviceChangeClient, KorvVideoIoDevice, DMX_USB_Device, DMX_USB_Devices,
                                 csd::CCommunication, ShMem, BGTManager, BGTJobStatus, BGTJob, BGTJobEngine,
                                 BGTTypeManager, VParameterList>();
}

// A host built from the slot tables alone: it calls an operation by reading
// the object's table of virtual operations at the slot's number.
template <class R, class... Args>
R call_slot(void* object, int slot, Args... args) {
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<R (*)(void*, Args...)>(table[slot])(object, args...);
}

std::vector<std::string> g_messages;
void keep_message(int, const char* text, void*) { g_messages.emplace_back(text); }

TEST(VirtualSlots, AWriterDrivenBySlotNumbersWritesTheFile) {
    char folder[] = "/tmp/vslot_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/out.bin";

    auto* out = new fWriteBuffer;
    ASSERT_TRUE((call_slot<bool, const char*, int, bool>(out, 9, path.c_str(), 0, true)));
    EXPECT_EQ((call_slot<size_t, const void*, size_t, size_t>(out, 11, "abcdef", 3, 2)), 2u);
    EXPECT_EQ(call_slot<int>(out, 16), 0);

    // The slots between are placeholders: reported, answered 0, no harm done.
    g_messages.clear();
    kr_set_message_sink(keep_message, nullptr);
    EXPECT_EQ(call_slot<int64_t>(out, 3), 0);
    EXPECT_EQ(call_slot<int64_t>(out, 12), 0);
    kr_set_message_sink(nullptr, nullptr);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"fWriteBuffer: unexpected call of virtual slot 3",
                                                    "fWriteBuffer: unexpected call of virtual slot 12"}));
    delete out;

    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char got[16] = {};
    EXPECT_EQ(std::fread(got, 1, sizeof got, f), 6u);
    std::fclose(f);
    EXPECT_STREQ(got, "abcdef");

    // Slot 10 drops what was written: the target keeps its old contents.
    out = new fWriteBuffer;
    ASSERT_TRUE((call_slot<bool, const char*, int, bool>(out, 9, path.c_str(), 0, true)));
    call_slot<size_t, const void*, size_t, size_t>(out, 11, "zz", 1, 2);
    call_slot<void, bool>(out, 10, true);
    delete out;
    f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(got, 1, sizeof got, f), 6u);
    std::fclose(f);
    unlink(path.c_str());
    rmdir(folder);
}

// The deleting destructor in its one slot: flags 1 ends and frees the whole
// object (the sanitizer builds check the free), flags 0 only ends it.
TEST(VirtualSlots, TheDeletingDestructorSlotEndsTheWholeObject) {
    static int ended = 0;
    struct Client final : KrWmDeviceChangeClient {
        ~Client() { ++ended; }
        void* DeletingDestructor(unsigned int flags) override {
            this->~Client();
            if (flags & 1) ::operator delete(static_cast<void*>(this));
            return this;
        }
    };
    ended = 0;
    kr_wm_watch_devices(false);  // no watcher thread: nothing is delivered here
    KrWmDeviceChangeClient* client = new Client;
    const int registered = kr_wm_device_change_client_count();
    void* address = client;
    EXPECT_EQ(call_slot<void*>(client, 0, 1u), address);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(kr_wm_device_change_client_count(), registered - 1);

    // Flags 0: the object is ended in place and its memory stays the caller's.
    void* memory = ::operator new(sizeof(ConsolidateJobStatus));
    auto* status = new (memory) ConsolidateJobStatus;
    call_slot<void, int32_t>(status, 1, BGT_JOB_PROCESSING);
    call_slot<void, double>(status, 5, 0.5);
    EXPECT_EQ(status->GetState(), BGT_JOB_PROCESSING);
    EXPECT_EQ(status->GetProgress(), 0.5);
    EXPECT_EQ(call_slot<void*>(status, 0, 0u), memory);
    ::operator delete(memory);

    // A job through slot 3, as the type managers delete one: its status
    // object goes with it.
    BGTJob* job = new ConsolidateJob("/nowhere/a.job");
    EXPECT_EQ(call_slot<BGTJobType>(job, 4), BGT_JOB_TYPE_CONSOLIDATE);
    call_slot<void*>(job, 3, 1u);
}

}  // namespace
