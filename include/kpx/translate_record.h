// Puts a description record's texts in the user's language; a plug-in does
// this once when its library is loaded, after the record itself was
// constant-initialized.  Each plug-in names the texts it shows translated.
#pragma once

#include "korvcore/korvcore.h"
#include "kpx/kpx.h"

namespace kpx {

// The texts of a record that can be translated.
enum RecordText : unsigned {
  kCategory = 1u << 0,
  kName = 1u << 1,
  kDescription = 1u << 2,
  kRightsNotice = 1u << 3,
  kInputNames = 1u << 4,
  kFileFilter = 1u << 5,
};

// Translates the named texts of the record (a mask of RecordText).
inline bool TranslateRecordTexts(KpxInformation &record, unsigned texts) {
  auto translate = [texts](RecordText which, const char *&text) {
    if (texts & which) text = kr_pgettext(nullptr, text);
  };
  translate(kCategory, record.category);
  translate(kName, record.name);
  translate(kDescription, record.description);
  translate(kRightsNotice, record.rights_notice);
  translate(kInputNames, record.input_names);
  translate(kFileFilter, record.file_filter);
  return true;
}

// Translates the category, name, description, rights notice and input names.
inline bool TranslateRecord(KpxInformation &record) {
  return TranslateRecordTexts(record, kCategory | kName | kDescription | kRightsNotice | kInputNames);
}

} // namespace kpx
