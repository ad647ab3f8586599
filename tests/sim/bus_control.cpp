/*
 * Turns text commands into settings on the simulated hand and its serial line, answering each with
 * "ok" or an error text. Arguments are parsed and range-checked before anything is changed, so a
 * refused command leaves the bus as it was. The failing addresses live in a shared, locked set
 * that a read guard on the hand consults on later reads.
 */
#include "sim/bus_control.hpp"

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

namespace talu7::sim {

namespace {

// Accepts only a whole decimal number: "12x" stops early, and "", "+5" or an overflowing value
// fail too. "-5" does parse, so callers check the range themselves.
std::optional<long long> number(const std::string& text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

bool is_bus_command(const std::string& command) {
    return command == "broadcast" || command == "fail-read" || command == "line-rate";
}

// Whatever is neither broadcast nor fail-read is handled as line-rate, so check the name with
// is_bus_command first.
std::string bus_command(BusControl& bus, const std::string& command,
                        const std::vector<std::string>& words) {
    SimHand& hand = bus.hand;
    if (command == "broadcast") {
        constexpr const char* kUsage = "error: usage: broadcast silent|own|zero [SLAVE:MS ...]";
        const std::string policy = words.empty() ? "" : words[0];
        // Each SLAVE:MS: that hand answers in turn, MS after the request.
        std::vector<SimHand::BroadcastAnswer> turns;
        for (size_t i = 1; i < words.size(); ++i) {
            const auto colon = words[i].find(':');
            if (colon == std::string::npos) return kUsage;
            const auto slave = number(words[i].substr(0, colon));
            const auto ms = number(words[i].substr(colon + 1));
            // 0 is the broadcast address, so it can't name an answering hand; "3:20" means hand 3
            // with 20 ms.
            if (!slave || !ms || *slave < 1 || *slave > 247 || *ms < 0 || *ms > 10'000) {
                return kUsage;
            }
            turns.push_back({static_cast<uint8_t>(*slave), std::chrono::milliseconds(*ms)});
        }
        if (policy == "silent") {
            hand.set_broadcast_policy(BroadcastPolicy::Silent);
        } else if (policy == "own") {
            hand.set_broadcast_policy(BroadcastPolicy::OwnId);
        } else if (policy == "zero") {
            hand.set_broadcast_policy(BroadcastPolicy::Zero);
        } else {
            return kUsage;
        }
        // Reached only with a valid policy; without SLAVE:MS words the list passed is empty.
        hand.set_broadcast_answers(std::move(turns));
        return "ok";
    }
    if (command == "fail-read") {
        auto slave = words.size() == 2 ? number(words[0]) : std::nullopt;
        auto address = words.size() == 2 ? number(words[1]) : std::nullopt;
        if (!slave || !address || *slave < 0 || *slave > 247 || *address < 0 || *address > 0xFFFF) {
            return "error: usage: fail-read SLAVE ADDR";
        }
        if (!bus.failing) {
            // One guard serves every later fail-read.
            bus.failing = std::make_shared<FailingReads>();
            // The guard holds its own shared_ptr, so the set stays alive even if the BusControl
            // goes first.
            hand.add_read_guard([failing = bus.failing](uint8_t s, bool, uint16_t first,
                                                        uint16_t count) -> std::optional<uint8_t> {
                std::lock_guard lock(failing->m);
                for (const auto& [fs, fa] : failing->pairs) {
                    // The sum is computed as int and can't wrap at 0xFFFF. A read of 4 from 10
                    // covers 10 to 13, so address 14 doesn't fail it.
                    if (fs == s && fa >= first && fa < first + count) return uint8_t{4};
                }
                return std::nullopt;
            });
        }
        // The guard takes the same mutex while it walks the set; repeating a pair adds nothing.
        std::lock_guard lock(bus.failing->m);
        bus.failing->pairs.insert({static_cast<uint8_t>(*slave), static_cast<uint16_t>(*address)});
        return "ok";
    }
    // line-rate
    auto rate = !words.empty() && words.size() <= 2 ? number(words[0]) : std::nullopt;
    const bool garbage = words.size() == 2 && words[1] == "garbage";
    // The upper bound is what uint32_t holds, so the cast below loses nothing.
    if (!rate || *rate < 0 || *rate > 0xFFFFFFFFLL || (words.size() == 2 && !garbage)) {
        return "error: usage: line-rate BPS [garbage]";
    }
    if (bus.pty == nullptr) return "error: no serial line";
    bus.pty->set_line_rate(static_cast<uint32_t>(*rate),
                           garbage ? OffRate::Garbage : OffRate::Silent);
    return "ok";
}

}  // namespace talu7::sim
