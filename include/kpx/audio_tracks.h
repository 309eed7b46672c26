// Audio tracks of a node, as KpxFXNode::GetAudioTracks (slot 146) hands them
// to a plug-in.  The host's contract has the list's count and item
// operations and each item's info and channel-name operations without
// fixing their slots: the order below (count, then item; info, then channel
// name) is ours.
//
// GetAudioTracks(time, out) returns a KpxAudioTrackList* (null when the node
// has no audio at that time); plug-ins pass null for `out`.  The list and its
// items belong to the host and stay valid until the next GetAudioTracks call
// on the same node.  An item is one source track of one or more channels;
// the items follow each other in channel order.
#pragma once

#include <cstdint>

struct KpxAudioTrackInfo {
    int32_t channels;  // channels of this item
    int32_t flags;     // the host's; plug-ins do not read them
};
static_assert(sizeof(KpxAudioTrackInfo) == 8);

class KpxAudioTrack {
public:
    // Fills `info`; false when the item cannot be read (plug-ins skip it).
    virtual bool GetInfo(KpxAudioTrackInfo* info) = 0;              // first
    // Name of one channel of the item; null or "" when it has none.
    virtual const char* GetChannelName(int channel) = 0;            // second

protected:
    ~KpxAudioTrack() = default;
};

class KpxAudioTrackList {
public:
    virtual int Count() = 0;                                        // first
    // The item at `index`, or null when out of range.
    virtual KpxAudioTrack* Item(int index) = 0;                     // second

protected:
    ~KpxAudioTrackList() = default;
};
