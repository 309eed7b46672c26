// Fuzz target: the CP-300 report-descriptor parser and input-report parser.
// The input after its first byte is read as a report descriptor, then fed as
// input reports, once with a report length the first byte chooses and once
// with the input length the descriptor gave.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hid_protocol.h"

namespace {

struct Event {
    int32_t code, value;
};

void record(void* user, int32_t code, int32_t value) {
    static_cast<std::vector<Event>*>(user)->push_back({code, value});
}

constexpr uint32_t kTag = 0x0100;  // the encoder tag, above the kinds


// Every event names a control of the panel and carries a value it can have.
void check_events(const std::vector<Event>& events, size_t reports) {
    if (events.size() > reports * (csd::HidReportParser::kButtons + csd::HidReportParser::kEncoders)) std::abort();
    for (const Event& e : events) {
        const uint32_t kind = static_cast<uint32_t>(e.code) >> 16, index = static_cast<uint32_t>(e.code) & 0xFFFF;
        if (kind == (kTag | 1)) {
            if (index >= csd::HidReportParser::kButtons || (e.value != 0 && e.value != 1)) std::abort();
        } else if (kind == (kTag | 2)) {
            if (index >= csd::HidReportParser::kEncoders || e.value == 0 || e.value < -128 || e.value > 127)
                std::abort();
        } else {
            std::abort();
        }
    }
}

// Feeds `data` as reports of `length` bytes, whole and then in blocks of a
// few reports at a time: both ways give the same events.
void feed_both_ways(const uint8_t* data, size_t size, int length, size_t block_reports) {
    csd::HidReportParser whole;
    whole.reset(static_cast<int32_t>(kTag));
    std::vector<Event> a;
    size_t reports = whole.feed(data, size, length, &record, &a);
    if (reports != size / static_cast<size_t>(length)) std::abort();
    check_events(a, reports);

    csd::HidReportParser split;
    split.reset(static_cast<int32_t>(kTag));
    std::vector<Event> b;
    const size_t block = block_reports * static_cast<size_t>(length);
    size_t total = 0;
    for (size_t at = 0; at < size; at += block) {
        size_t n = size - at < block ? size - at : block;
        total += split.feed(data + at, n, length, &record, &b);
    }
    if (total != reports || a.size() != b.size()) std::abort();
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].code != b[i].code || a[i].value != b[i].value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // An exact-size copy, so that a read past the end is seen.
    std::vector<uint8_t> rest(data + 1, data + size);

    csd::HidReportLengths lengths;
    if (csd::parse_report_descriptor(rest.data(), rest.size(), &lengths)) {
        // A length is the report id byte and at most 65534 data bytes.
        for (int l : {lengths.input_length, lengths.output_length})
            if (l < 0 || l == 1 || l > 65535) std::abort();
        if (lengths.input_length > 0 && static_cast<size_t>(lengths.input_length) <= rest.size())
            feed_both_ways(rest.data(), rest.size(), lengths.input_length, 1);
    }

    const int length = 1 + data[0] % 48;
    feed_both_ways(rest.data(), rest.size(), length, 1 + data[0] / 48);
    return 0;
}
