// The sliders a plug-in made, each with the range it was declared with, so
// that what the plug-in reads back lies in that range.  A host can hand back
// a value past a slider's ends: a key set beyond them, a curve that runs on
// past its keys (to infinity where its keys are the largest numbers apart,
// to no number where such a curve is extended).  A value past an end is read
// as that end, one that is not a number as the slider's default; values in
// the range are read unchanged.
#pragma once

#include <cmath>
#include <vector>

#include "kpx/kpx.h"

namespace kpx {

class SliderRanges {
public:
    // Adds a slider through the Ctrl suite and remembers its range and
    // default under the id the host gave it (nothing is remembered when the
    // host made none).
    int Add(KpxCtrlSuite* ctrl, const char* key, const char* label, double value, double min, double max,
            double step, bool animatable) {
        const int id = ctrl->AddSlider(key, label, value, min, max, step, animatable);
        if (id >= 0) Remember(id, Range{id, min, max, value});
        return id;
    }

    // Moves a slider's upper end (Ctrl.SetMaximum), here as in the host.
    void SetMaximum(KpxCtrlSuite* ctrl, int id, double max) {
        ctrl->SetMaximum(id, max);
        for (Range& range : ranges_)
            if (range.id == id) range.max = max;
    }

    // `value` taken into the range of slider `id`; a control this object
    // did not make passes unchanged.
    double InRange(int id, double value) const {
        const Range* range = Find(id);
        if (!range) return value;
        if (std::isnan(value)) return range->value;
        // A range of no width (a slider made before there was anything to
        // measure it by) bounds nothing, as in the host.
        if (range->max <= range->min) return value;
        if (value < range->min) return range->min;
        if (value > range->max) return range->max;
        return value;
    }

    // The slider's value as Ctrl.GetDouble, Ctrl.GetFloat and Ctrl.GetInt
    // read it, within its range.  An in-range value is the host's own
    // answer, unchanged; one past an end is that end (rounded, for an
    // integer, as the host rounds).
    double Double(const KpxCtrlSuite* ctrl, int id) const { return InRange(id, ctrl->GetDouble(id)); }
    float Float(const KpxCtrlSuite* ctrl, int id) const {
        const float value = ctrl->GetFloat(id);
        return static_cast<float>(InRange(id, value));
    }
    int Int(const KpxCtrlSuite* ctrl, int id) const {
        const double value = ctrl->GetDouble(id);
        const double kept = InRange(id, value);
        if (kept == value) return ctrl->GetInt(id);
        return static_cast<int>(std::lround(kept));
    }

private:
    struct Range {
        int id;
        double min, max, value;
    };

    void Remember(int id, const Range& range) {
        for (Range& known : ranges_)
            if (known.id == id) {
                known = range;
                return;
            }
        ranges_.push_back(range);
    }
    const Range* Find(int id) const {
        for (const Range& range : ranges_)
            if (range.id == id) return &range;
        return nullptr;
    }

    std::vector<Range> ranges_;
};

}  // namespace kpx
