// Init XML files: numbered files "init<n>.xml" in the project's "init"
// folder through which a running consolidation tells the host about the
// checksums of its frame sequences and about relinked files.
#pragma once

#include <atomic>
#include <cstdint>

#include "bgt_mhl.h"
#include "korvcore/korvcore.h"
#include "korvos/korv_copy.h"

// Process-wide source of Init XML file numbers; each number goes to one
// writer only.
extern std::atomic<uint64_t> g_init_xml_counter;

// Writes an Init XML file for a shot with the relink path (null or empty for
// none), the checksum record (null for none) and the size text (null for
// none).  False when the project path or shot uuid is missing or the file
// could not be written.  `owner`, when given, names the temporary and
// records a reservation of the file's name (see file_copy_owner).
bool WriteInitXmlChecksums(const char* project_path, const char* shot_uuid, const char* relink_path,
                           const BGTChecksumRecord* checksum, const char* size_text,
                           const korvos::file_copy_owner* owner = nullptr);

// Writes an Init XML file that relinks a shot's audio file.
bool WriteInitXmlRelinkAudio(const char* project_path, const char* shot_uuid, const char* audio_path,
                             const korvos::file_copy_owner* owner = nullptr);
