// The deleting destructor of the classes whose slot 0 (or other fixed slot)
// is one operation taking flags instead of a C++ virtual destructor, which
// takes two slots on this platform.
#pragma once

#include <new>

// Runs the destructor of `self` as its own class and, when bit 0 of `flags`
// is set, frees its memory.  Returns the object's address.
template <class T>
void* BgtDeleteSelf(T* self, unsigned int flags) {
    self->~T();
    if (flags & 1) ::operator delete(static_cast<void*>(self));
    return self;
}
