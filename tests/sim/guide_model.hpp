// Hand guiding: a joint made limp (an MIT command with kp = kd = 0) follows a
// script, as if a person moved it. Its position register reads the script's
// value at the time elapsed since the limp command; an MIT command with a
// gain ends the guiding and the joint stays where it was. The model keeps
// every position it served, so a recording can be compared sample by sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sim/sim_hand.hpp"

namespace talu7::sim {

class GuideModel {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // (milliseconds since the limp command, degrees); straight lines between
    // the points, the first value before them and the last one after them.
    using Script = std::vector<std::pair<double, float>>;

    explicit GuideModel(SimHand& hand, Clock clock = &std::chrono::steady_clock::now);

    void script(uint8_t slave, uint16_t joint, Script points);
    // The positions served to status reads while the joint was limp, in order.
    std::vector<float> served(uint8_t slave, uint16_t joint) const;

    // The script's value `ms` after the limp command.
    static float position_at(const Script& points, double ms);

  private:
    struct Joint {
        Script points;
        std::optional<std::chrono::steady_clock::time_point> limp_since;
        std::vector<float> served;
    };
    struct State {
        mutable std::mutex m;
        Clock clock;
        std::map<std::pair<uint8_t, uint16_t>, Joint> joints;
    };
    static void on_write(SimHand& hand, State& state, uint8_t slave, uint16_t address,
                         size_t count);
    static void on_read(SimHand& hand, State& state, uint8_t slave, uint16_t address,
                        uint16_t count);

    std::shared_ptr<State> state_;
};

}  // namespace talu7::sim
