// The host's animation model: key triples per channel, the parameters'
// owners and the controls' widgets.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "kpx/korvservices.h"

// The plug-ins write the reach at this byte of the widget.
static_assert(offsetof(CWidget, drag_reach) == 0x148);

void CWidget::SetOption(double value) { option = value; }

// ---------------------------------------------------------------------------
// CChannel
// ---------------------------------------------------------------------------

int CChannel::Num_Triples() const { return static_cast<int>(keys_.size()); }

void CChannel::Curve_Mode(int mode, int flags) {
    mode_ = mode;
    flags_ = flags;
}

// Rejects a non-finite time or value and keeps keys_ sorted by time: the lower_bound key at or
// after time is updated in place when it lies within 1e-9 of time, otherwise the new key is
// inserted before it, so keys at 0 and 2 plus SetKey(1, 5) give 0, 1, 2.
bool CChannel::SetKey(double time, double value) {
    if (!std::isfinite(time) || !std::isfinite(value)) return false;
    auto at = std::lower_bound(keys_.begin(), keys_.end(), time,
                               [](const KeyTriple& key, double t) { return key.time < t; });
    if (at != keys_.end() && std::fabs(at->time - time) < 1e-9) {
        at->value = value;
    } else {
        keys_.insert(at, KeyTriple{time, value, 0});
    }
    return true;
}

// An empty channel gives 0, and a non-finite time gives the first key's value. Outside the keys
// the end value is held, unless mode 1 with flag bit 32 and two or more keys extends the end
// segment's slope. Keys (0,0),(2,4) with extension give 6 at time 3 and 2 at time 1.
double CChannel::Evaluate(double time) const {
    if (keys_.empty() || !std::isfinite(time)) return keys_.empty() ? 0.0 : keys_.front().value;
    const bool extend = mode_ == 1 && (flags_ & 32) != 0 && keys_.size() >= 2;
    auto slope = [](const KeyTriple& a, const KeyTriple& b) { return (b.value - a.value) / (b.time - a.time); };
    if (time <= keys_.front().time) {
        return extend ? keys_[0].value + (time - keys_[0].time) * slope(keys_[0], keys_[1]) : keys_.front().value;
    }
    if (time >= keys_.back().time) {
        const size_t n = keys_.size();
        return extend ? keys_[n - 1].value + (time - keys_[n - 1].time) * slope(keys_[n - 2], keys_[n - 1])
                      : keys_.back().value;
    }
    // Here time lies strictly between the first and last keys, so upper_bound finds a key after
    // the first one and both next and next - 1 exist; a time equal to an inner key lands on that
    // key as a, giving its value exactly.
    auto next = std::upper_bound(keys_.begin(), keys_.end(), time,
                                 [](double t, const KeyTriple& key) { return t < key.time; });
    const KeyTriple& b = *next;
    const KeyTriple& a = *(next - 1);
    return a.value + (time - a.time) * slope(a, b);
}

// ---------------------------------------------------------------------------
// Animatable
// ---------------------------------------------------------------------------

Animatable::Animatable(int channels) : channels_(static_cast<size_t>(std::max(channels, 1))) {}

int Animatable::GetChannelCount() const { return static_cast<int>(channels_.size()); }

// Out-of-range indices give null; the constructor keeps at least one channel, so index 0 always
// exists.
CChannel* Animatable::GetChannel(int index) {
    if (index < 0 || index >= GetChannelCount()) return nullptr;
    return &channels_[static_cast<size_t>(index)];
}

// False both for a missing channel and for a key SetKey rejected.
bool Animatable::set_key(int channel, double time, double value) {
    CChannel* c = GetChannel(channel);
    return c && c->SetKey(time, value);
}

double Animatable::evaluate(int channel, double time) {
    CChannel* c = GetChannel(channel);
    return c ? c->Evaluate(time) : 0.0;
}

// 0 as soon as any channel holds a key, 2 only when every channel is empty.
int Animatable::get_key_mode() const {
    for (const CChannel& c : channels_)
        if (c.Num_Triples() > 0) return 0;
    return 2;
}
