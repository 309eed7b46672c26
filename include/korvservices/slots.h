// KorvServices: the tables of virtual operations shared with plug-ins.
//
// The host fixes the slot of every operation in such a table (8 bytes a
// slot, counted from 0), and a plug-in calls an operation by its slot.  A
// class shared that way declares its operations at exactly those slots: the
// slots between them that no plug-in uses are filled with placeholders.
// Calling a placeholder is a fault of the caller; it is reported through
// msgerror and does nothing else.
//
// A C++ virtual destructor takes two slots on this platform (complete and
// deleting), so a class whose slot 0 is a deleting destructor of one slot
// declares it as DeleteSelf(flags) instead: it runs the destructor and frees
// the object when flags has KORV_DELETE_FREE.
#pragma once

#include <new>

#include "korvservices/image.h"

enum { KORV_DELETE_FREE = 1 };

// DeleteSelf of a class made with new: destroys `object` as its own class
// and frees it when flags has KORV_DELETE_FREE.
template <class Object>
void korv_delete_self(Object* object, int flags) {
    object->~Object();
    if (flags & KORV_DELETE_FREE) ::operator delete(object);
}

// Reports a call of a placeholder slot of `class_name`.
KORVSERVICES_API void korv_unexpected_slot_call(const char* class_name, int slot);

// One placeholder slot, numbered `n`, of class `cls`.
#define KORV_PLACEHOLDER_SLOT(cls, n) \
    virtual void UnusedSlot##n() { korv_unexpected_slot_call(#cls, n); }
