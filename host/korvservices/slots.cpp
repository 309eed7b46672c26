// Calls of the placeholder slots of the shared tables.
#include "korvservices/slots.h"

#include "korvcore/korvcore.h"

void korv_unexpected_slot_call(const char* class_name, int slot) {
    msgerror("%s: unexpected call of slot %d", class_name, slot);
}
