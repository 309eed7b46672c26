// Tests of the FTDI driver stand-in itself: handles, parameters and the
// simulation folder's bounds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "korvos/korv_ftdi.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary root holding "sim", the simulation folder with one adapter
// folder "A1", and an "outside" folder beside it; KORV_FTDI_SIMULATE points at "sim" until
// TearDown removes everything.
class Ftdi : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ftdi-test-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directory(root_ / "sim");
        fs::create_directory(root_ / "sim" / "A1");
        fs::create_directory(root_ / "outside");  // a folder beside the simulation
        setenv("KORV_FTDI_SIMULATE", (root_ / "sim").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KORV_FTDI_SIMULATE");
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(Ftdi, OpensOnlyAdaptersOfTheSimulationFolder) {
    // The handle starts non-null so each refused open can be checked to write nullptr back.
    KORV_FT_HANDLE handle = reinterpret_cast<KORV_FT_HANDLE>(1);
    // Paths that climb out of "sim", name "sim" itself, are empty or name no adapter folder must
    // all be refused.
    for (const char* serial : {"../outside", "..", ".", "", "A1/..", "B2"}) {
        EXPECT_EQ(korv_ft_open_ex(serial, KORV_FT_OPEN_BY_SERIAL_NUMBER, &handle), KORV_FT_DEVICE_NOT_FOUND) << serial;
        EXPECT_EQ(handle, nullptr);
    }
    // The refused "../outside" open must leave no log in the folder beside the simulation.
    EXPECT_FALSE(fs::exists(root_ / "outside" / "log"));
    ASSERT_EQ(korv_ft_open_ex("A1", KORV_FT_OPEN_BY_SERIAL_NUMBER, &handle), KORV_FT_OK);
    EXPECT_EQ(korv_ft_close(handle), KORV_FT_OK);
}

TEST_F(Ftdi, RefusesUnknownHandlesAndBadParameters) {
    KORV_FT_HANDLE handle = nullptr;
    ASSERT_EQ(korv_ft_open_ex("A1", KORV_FT_OPEN_BY_SERIAL_NUMBER, &handle), KORV_FT_OK);
    uint32_t written = 0;
    uint8_t byte = 0;
    // Rejected parameters do not close the handle: the valid write after them still succeeds.
    EXPECT_EQ(korv_ft_set_divisor(handle, 0), KORV_FT_INVALID_PARAMETER);
    EXPECT_EQ(korv_ft_set_data_characteristics(handle, 9, 2, 0), KORV_FT_INVALID_PARAMETER);
    EXPECT_EQ(korv_ft_write(handle, nullptr, 1, &written), KORV_FT_INVALID_PARAMETER);
    EXPECT_EQ(korv_ft_write(handle, &byte, 1, nullptr), KORV_FT_INVALID_PARAMETER);
    EXPECT_EQ(korv_ft_write(handle, &byte, 1, &written), KORV_FT_OK);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(korv_ft_close(handle), KORV_FT_OK);
    // The handle is gone after close.
    EXPECT_EQ(korv_ft_close(handle), KORV_FT_INVALID_HANDLE);
    EXPECT_EQ(korv_ft_write(handle, &byte, 1, &written), KORV_FT_INVALID_HANDLE);
    // A null handle is refused the same way as a closed one.
    EXPECT_EQ(korv_ft_set_break_on(nullptr), KORV_FT_INVALID_HANDLE);

    char text[KORV_FT_STRING_SIZE];
    uint32_t count = 0;
    // The count matches the single adapter folder "A1".
    EXPECT_EQ(korv_ft_list_devices(&count, nullptr, KORV_FT_LIST_NUMBER_ONLY), KORV_FT_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(korv_ft_list_devices(nullptr, nullptr, KORV_FT_LIST_NUMBER_ONLY), KORV_FT_INVALID_PARAMETER);
    // The index goes in the pointer argument as an integer; without KORV_FT_LIST_BY_INDEX this
    // call is refused, and with it index 1 is past the only adapter.
    EXPECT_EQ(korv_ft_list_devices(reinterpret_cast<void*>(uintptr_t(0)), text, KORV_FT_OPEN_BY_SERIAL_NUMBER),
              KORV_FT_INVALID_PARAMETER);
    EXPECT_EQ(korv_ft_list_devices(reinterpret_cast<void*>(uintptr_t(1)), text,
                                   KORV_FT_LIST_BY_INDEX | KORV_FT_OPEN_BY_SERIAL_NUMBER),
              KORV_FT_DEVICE_NOT_FOUND);
}

// No fixture here, so the real driver is queried rather than a simulation folder.
TEST(FtdiAdapters, WithoutSimulationTheUsbAdaptersAreListed) {
    // This machine has no adapter (often no USB at all): the count is 0 or
    // cannot be had, and opening a serial number finds nothing.
    unsetenv("KORV_FTDI_SIMULATE");
    uint32_t count = 0;
    KORV_FT_STATUS status = korv_ft_list_devices(&count, nullptr, KORV_FT_LIST_NUMBER_ONLY);
    // The expectations below assume no adapter, so a machine with adapters skips the test.
    if (status == KORV_FT_OK && count > 0) GTEST_SKIP() << "FTDI adapters are attached";
    EXPECT_TRUE(status == KORV_FT_OK || status == KORV_FT_OTHER_ERROR);
    KORV_FT_HANDLE handle = nullptr;
    EXPECT_NE(korv_ft_open_ex("NO-SUCH-SERIAL", KORV_FT_OPEN_BY_SERIAL_NUMBER, &handle), KORV_FT_OK);
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
