// Puts an effect record's category, name, description, rights notice and
// input names in the user's language; a plug-in does this once when its
// library is loaded, after the record itself was constant-initialized.
#pragma once

#include "korvcore/korvcore.h"
#include "kpx/kpx.h"

namespace kpx {

inline bool TranslateRecord(KpxInformation &record) {
  record.category = kr_pgettext(nullptr, record.category);
  record.name = kr_pgettext(nullptr, record.name);
  record.description = kr_pgettext(nullptr, record.description);
  record.rights_notice = kr_pgettext(nullptr, record.rights_notice);
  record.input_names = kr_pgettext(nullptr, record.input_names);
  return true;
}

} // namespace kpx
