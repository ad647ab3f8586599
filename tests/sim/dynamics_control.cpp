/*
 * Turns the words of a motion, obstacle or stall command into a call on the joint motion model and
 * returns "ok" or a usage error as text. Callers filter with is_dynamics_command() first, because
 * dynamics_command() handles any name other than motion and obstacle as stall.
 */
#include "sim/dynamics_control.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace talu7::sim {

namespace {

template <class T>
std::optional<T> parse(const std::string& text) {
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be used up, so "5x" and an empty word are both rejected.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

bool is_dynamics_command(const std::string& command) {
    return command == "motion" || command == "obstacle" || command == "stall";
}

std::string dynamics_command(SimHand& hand, std::unique_ptr<JointDynamics>& dynamics,
                             const std::string& command, const std::vector<std::string>& words) {
    // Created on first use and left with the caller, so obstacles and stalls persist between
    // commands.
    if (!dynamics) dynamics = std::make_unique<JointDynamics>(hand);
    if (command == "motion") {
        if (words.size() != 1 || (words[0] != "on" && words[0] != "off")) {
            return "error: usage: motion on|off";
        }
        dynamics->set_enabled(words[0] == "on");
        return "ok";
    }
    const bool obstacle = command == "obstacle";
    // A wrong word count leaves all three empty, which keeps the indexing in range and ends in the
    // usage error.
    auto slave = words.size() == 3 ? parse<int>(words[0]) : std::nullopt;
    auto joint = words.size() == 3 ? parse<int>(words[1]) : std::nullopt;
    auto value = words.size() == 3 ? parse<float>(words[2]) : std::nullopt;
    const bool valid = slave && joint && value && *slave >= 0 && *slave <= 247 && *joint >= 0 &&
                       *joint <= 20 && std::isfinite(*value) &&
                       (obstacle || *value == 0.0f || *value == 1.0f);
    if (!valid) {
        return obstacle ? "error: usage: obstacle SLAVE JOINT DEGREES"
                        : "error: usage: stall SLAVE JOINT 0|1";
    }
    const auto s = static_cast<uint8_t>(*slave);
    const auto j = static_cast<uint16_t>(*joint);
    if (obstacle) {
        dynamics->set_obstacle(s, j, *value);
    } else {
        dynamics->force_stall(s, j, *value == 1.0f);
    }
    return "ok";
}

}  // namespace talu7::sim
