// The action entry of a plug-in whose instance is a plain object, written as
// a table: one row per action the plug-in answers, each saying what the
// action needs before its handler runs (the instance, the action record).
// A null description record, an action without a row, and an action
// lacking what its row needs are all answered false.
//
//     KPX_EXPORT bool KPX_LumethAction(KpxInformation* info, int action, void* data) {
//         using namespace kpxaction;
//         static constexpr Row<Pattern> kActions[] = {
//             {KPX_ACTION_CREATE, kNeedsNothing, Call<create>},
//             {KPX_ACTION_DESTROY, kNeedsNothing, Call<destroy>},
//             {KPX_ACTION_QUERY_CAPS, kNeedsData, Capabilities<0, 3>},
//             {KPX_ACTION_RENDER, kNeedsInstanceAndData, Call<render>},
//         };
//         return Answer(kActions, info, action, data);
//     }
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kpx/kpx.h"

namespace kpxaction {

// What a row's action needs; without it the action is answered false.
enum Needs : uint8_t {
    kNeedsNothing = 0,
    kNeedsInstance = 1,
    kNeedsData = 2,
    kNeedsInstanceAndData = kNeedsInstance | kNeedsData,
};

template <class Instance>
using Handler = bool (*)(KpxInformation* info, Instance* instance, int action, void* data);

template <class Instance>
struct Row {
    int action;
    Needs needs;
    Handler<Instance> handle;
};

// Answers an action from a table of rows.
template <class Instance, size_t N>
bool Answer(const Row<Instance> (&rows)[N], KpxInformation* info, int action, void* data) {
    if (!info) return false;
    auto* instance = static_cast<Instance*>(info->instance);
    for (const Row<Instance>& row : rows) {
        if (row.action != action) continue;
        if ((row.needs & kNeedsInstance) && !instance) return false;
        if ((row.needs & kNeedsData) && !data) return false;
        return row.handle(info, instance, action, data);
    }
    return false;
}

namespace detail {

// One argument of a plug-in function, chosen by its type: the description
// record, the instance, the action code, or the action record cast to the
// parameter's pointer type.
template <class Instance, class Param>
Param Argument(KpxInformation* info, Instance* instance, int action, void* data) {
    using Bare = std::remove_cv_t<std::remove_pointer_t<Param>>;
    if constexpr (std::is_same_v<Param, KpxInformation*>) {
        return info;
    } else if constexpr (std::is_pointer_v<Param> && std::is_same_v<Bare, Instance>) {
        return instance;
    } else if constexpr (std::is_same_v<Param, int>) {
        return action;
    } else {
        static_assert(std::is_pointer_v<Param>, "a handler parameter is the record, the instance, the action or a pointer");
        // Only a pointer to neither the record nor the instance is the action
        // record: a const record or a base of the instance would otherwise be
        // handed the action record without a word.
        static_assert(!std::is_same_v<Bare, KpxInformation> && !std::is_base_of_v<Bare, Instance>,
                      "the record is KpxInformation*, the instance its own type");
        return static_cast<Param>(data);
    }
}

template <class Instance, auto Function, class Signature>
struct Caller;

template <class Instance, auto Function, class Result, class... Params>
struct Caller<Instance, Function, Result (*)(Params...)> {
    static bool Handle(KpxInformation* info, Instance* instance, int action, void* data) {
        if constexpr (std::is_void_v<Result>) {
            Function(Argument<Instance, Params>(info, instance, action, data)...);
            return true;
        } else {
            return Function(Argument<Instance, Params>(info, instance, action, data)...);
        }
    }
};

// A member function of the instance (or of a base of it).
template <class Instance, auto Function, class Result, class Class, class... Params>
struct Caller<Instance, Function, Result (Class::*)(Params...)> {
    static bool Handle(KpxInformation* info, Instance* instance, int action, void* data) {
        if constexpr (std::is_void_v<Result>) {
            (instance->*Function)(Argument<Instance, Params>(info, instance, action, data)...);
            return true;
        } else {
            return (instance->*Function)(Argument<Instance, Params>(info, instance, action, data)...);
        }
    }
};

}  // namespace detail

// A handler that calls a plug-in function, or a member function of the
// instance, each parameter filled by its type (KpxInformation*: the record;
// Instance*: the instance; int: the action code; any other pointer: the
// action record); a void function answers true.
template <auto Function, class Instance>
bool Call(KpxInformation* info, Instance* instance, int action, void* data) {
    return detail::Caller<Instance, Function, decltype(Function)>::Handle(info, instance, action, data);
}

// Action 15: calls Function(instance, id) with the changed control's id when
// the record names one (a member function is called as instance->Function(id));
// answers true either way.
template <auto Function, class Instance>
bool CallWithControlId(KpxInformation*, Instance* instance, int, void* data) {
    if (!data) return true;
    const int32_t id = *static_cast<const int32_t*>(data);
    if constexpr (std::is_member_function_pointer_v<decltype(Function)>) {
        (instance->*Function)(id);
    } else {
        Function(instance, id);
    }
    return true;
}

// Answers true and does nothing else.
template <class Instance>
bool AnswerTrue(KpxInformation*, Instance*, int, void*) {
    return true;
}

// Action 5: sets the listed capability bytes to 1 (when there is a record to
// set them in), leaves the others as the host put them, and answers true.
template <int... Bytes, class Instance>
bool Capabilities(KpxInformation*, Instance*, int, void* data) {
    if (data) ((static_cast<uint8_t*>(data)[Bytes] = 1), ...);
    return true;
}

// A yes-or-no query (active, has an overlay): sets the answer to yes when
// there is a record to set it in, and answers true.
template <class Instance>
bool AnswerYes(KpxInformation*, Instance*, int, void* data) {
    if (data) *static_cast<bool*>(data) = true;
    return true;
}

// The end of a creation: keeps the instance in the record when its controls
// were built and answers true; else deletes it, reports "<class>: Failed to
// initialize instance object" when a log is given, leaves the record without
// an instance and answers false.
template <class Instance>
bool KeepIfBuilt(KpxInformation* info, Instance* instance, bool built, const KpxLogSuite* log = nullptr,
                 const char* class_name = nullptr) {
    if (!built) {
        delete instance;
        if (log) log->Error("%s: Failed to initialize instance object", class_name);
        info->instance = nullptr;
        return false;
    }
    info->instance = instance;
    return true;
}

// Deletes the record's instance, if any, and leaves the record without one;
// true when there was one (a plug-in that counts its instances counts it off).
template <class Instance>
bool DeleteInstance(KpxInformation* info) {
    auto* instance = static_cast<Instance*>(info->instance);
    delete instance;
    info->instance = nullptr;
    return instance != nullptr;
}

// Action 1 for a plug-in that keeps nothing else: deletes the instance.
template <class Instance>
bool DestroyInstance(KpxInformation* info, Instance*, int, void*) {
    DeleteInstance<Instance>(info);
    return true;
}

}  // namespace kpxaction
