// The stream's side of the print callback: plain copies and arithmetic into memory set aside
// before the stream began.
#include "run/stream_collector.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kivhost {

namespace {

// Keeps a stream's figures and samples in fixed memory while one worker feeds it. start() resets
// the state and sets active_ last, add() then parses each text and publishes new figures, and
// take_display() empties the display queue on the main thread meanwhile. figures() and kept() read
// what was published, so they belong after finish(). Readings are numbered from 1, and that number
// picks the slot in last_, head_ and tail_.
void fill(TextSlot &slot, const char *module, const char *text, int length, int type,
          int64_t at_ns, uint64_t index) {
    slot.at_ns = at_ns;
    slot.index = index;
    slot.length = length;
    slot.type = type;
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (!text) n = 0;
    n = std::min(n, sizeof slot.text);
    if (n) std::memcpy(slot.text, text, n);
    // No terminator follows the text: readers must stop at kept, which is below length when the
    // text was cut.
    slot.kept = static_cast<uint32_t>(n);
    size_t m = 0;  // a name of a few bytes: copied as it is read
    if (module)
        for (; m < sizeof slot.module - 1 && module[m]; ++m) slot.module[m] = module[m];
    slot.module[m] = '\0';
}

}  // namespace

StreamCollector &StreamCollector::get() {
    static StreamCollector *const instance = new StreamCollector;
    return *instance;
}

void StreamCollector::start(bool display, RecordWriter *record) {
    display_wanted_.store(display, std::memory_order_relaxed);
    record_.store(record, std::memory_order_relaxed);
    running_[0] = RunningFigures{};
    first_ = last_[0] = last_[1] = Reading{};
    published_.store(0, std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
    collisions_.store(0, std::memory_order_relaxed);
    display_head_.store(0, std::memory_order_relaxed);
    display_tail_.store(0, std::memory_order_relaxed);
    display_dropped_.store(0, std::memory_order_relaxed);
    // A worker ended inside add() leaves busy_ set; without this reset the next stream's readings
    // would all count as collisions.
    busy_.store(false, std::memory_order_relaxed);
    active_.store(true, std::memory_order_release);
}

void StreamCollector::finish() { active_.store(false, std::memory_order_release); }

void StreamCollector::add(const char *module, const char *text, int length, int type,
                          int64_t at_ns) {
    if (busy_.exchange(true, std::memory_order_acquire)) {
        // A second thread reporting "kiv" at the same moment; the module has one worker.
        collisions_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    int from = published_.load(std::memory_order_relaxed);
    RunningFigures &next = running_[1 - from];
    next = running_[from];
    // With 5 readings published, last_[1] holds the fifth and the sixth is parsed into last_[0],
    // so a failed or cut-off parse never touches the published one.
    Reading &reading = last_[(next.readings + 1) % 2];
    size_t n = text && length > 0 ? static_cast<size_t>(length) : 0;
    if (!parse_reading(text, n, reading)) {
        next.add_unreadable();
    } else {
        if (next.readings == 0) first_ = reading;
        next.add(reading, first_, at_ns);
        if (RecordWriter *record = record_.load(std::memory_order_relaxed)) record->add(reading, at_ns, text);
        uint64_t index = next.readings;
        // Reading n + 1 goes to tail slot n % kTailSlots, which held reading n - kKeptTail, just
        // outside the last kKeptTail; a write cut off there spoils nothing that kept() lists.
        if (index <= bounds::kKeptHead)
            fill(head_[index - 1], module, text, length, type, at_ns, index);
        else
            fill(tail_[(index - 1) % kTailSlots], module, text, length, type, at_ns, index);
        if (display_wanted_.load(std::memory_order_relaxed)) {
            uint64_t h = display_head_.load(std::memory_order_relaxed);
            // Head minus tail is the number queued: 1500 - 476 = 1024 means full, and the reading
            // is dropped from the display only.
            if (h - display_tail_.load(std::memory_order_acquire) < kDisplaySlots) {
                fill(display_[h % kDisplaySlots], module, text, length, type, at_ns, index);
                display_head_.store(h + 1, std::memory_order_release);
            } else {
                display_dropped_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        count_.store(index, std::memory_order_relaxed);
    }
    published_.store(1 - from, std::memory_order_release);
    busy_.store(false, std::memory_order_release);
}

void StreamCollector::take_display(std::vector<TextSlot> &out, uint64_t &dropped) {
    uint64_t t = display_tail_.load(std::memory_order_relaxed);
    uint64_t h = display_head_.load(std::memory_order_acquire);
    // Appends to out without clearing it; the release store below then gives the copied slots back
    // to add().
    for (; t < h; ++t) out.push_back(display_[t % kDisplaySlots]);
    display_tail_.store(t, std::memory_order_release);
    dropped = display_dropped_.exchange(0, std::memory_order_relaxed);
}

StreamFigures StreamCollector::figures() const {
    StreamFigures f;
    static_cast<RunningFigures &>(f) = running_[published_.load(std::memory_order_acquire)];
    if (f.readings > 0) {
        f.first = first_;
        f.last = last_[f.readings % 2];
    }
    return f;
}

std::vector<const TextSlot *> StreamCollector::kept() const {
    uint64_t n = figures().readings;
    std::vector<const TextSlot *> out;
    for (uint64_t i = 1; i <= std::min<uint64_t>(n, bounds::kKeptHead); ++i) out.push_back(&head_[i - 1]);
    // Starts after the head sample so no reading is listed twice. With a head of 10 and a tail of
    // 20, 25 readings give from = 10 and 100 give 80. The comparison keeps the unsigned
    // subtraction from wrapping.
    uint64_t from = std::max<uint64_t>(bounds::kKeptHead, n > bounds::kKeptTail ? n - bounds::kKeptTail : 0);
    for (uint64_t i = from + 1; i <= n; ++i) {
        const TextSlot &slot = tail_[(i - 1) % kTailSlots];
        if (slot.index == i) out.push_back(&slot);
    }
    return out;
}

}  // namespace kivhost
