// The description record of a plug-in, checked field by field against what
// the plug-in should export.  Header only, so that test programs with a host
// of their own use it too.
#pragma once

#include <gtest/gtest.h>

#include "kpx/kpx.h"

// What a record should hold.  The fields every plug-in of this product
// shares have their values here; the host's fields (get_suite, node,
// reserved) and the instance are null in a record as exported.
struct RecordWant {
    const char* category;
    const char* name;
    const char* description;  // null: not checked
    const char* plugin_id;
    int version_major = 1;
    int version_minor = 0;
    int flags = 0;
    int min_inputs = 1;
    int max_inputs = 1;
    const char* input_names = "";
    int plugin_type = 0;
    const char* group_id = "";
    const char* vendor = "Korvane Inc";
    const char* file_filter = "";
};

// A plug-in file and the record it should export.
struct PluginRecord {
    const char* file;
    RecordWant want;
};

// A row shows as its file in test output.
inline void PrintTo(const PluginRecord& record, std::ostream* out) { *out << record.file; }

inline void expect_record(const KpxInformation* info, const RecordWant& want) {
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->category, want.category);
    EXPECT_STREQ(info->name, want.name);
    if (want.description) {
        EXPECT_STREQ(info->description, want.description);
    }
    EXPECT_STREQ(info->vendor, want.vendor);
    EXPECT_STREQ(info->plugin_id, want.plugin_id);
    EXPECT_EQ(info->version_major, want.version_major);
    EXPECT_EQ(info->version_minor, want.version_minor);
    EXPECT_EQ(info->flags, want.flags);
    EXPECT_STREQ(info->file_filter, want.file_filter);
    EXPECT_EQ(info->min_inputs, want.min_inputs);
    EXPECT_EQ(info->max_inputs, want.max_inputs);
    EXPECT_STREQ(info->input_names, want.input_names);
    EXPECT_EQ(info->interface_version, 7);
    EXPECT_EQ(info->plugin_type, want.plugin_type);
    EXPECT_STREQ(info->group_id, want.group_id);
    EXPECT_EQ(info->get_suite, nullptr);
    EXPECT_EQ(info->node, nullptr);
    EXPECT_EQ(info->instance, nullptr);
    EXPECT_EQ(info->reserved, nullptr);
}
