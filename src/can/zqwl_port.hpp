// The ZQWL adapter's serial port: opened raw 8N1 at 6 Mbit/s through the
// serial opener, read with a timeout counted in milliseconds (termios counts
// tenths of a second), written whole, flushed and closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "utils/error.hpp"

namespace talu7::zqwl {

inline constexpr uint32_t kPortBaudRate = 6'000'000;

struct PortRead {
    enum class Kind { Data, Empty, Timeout, Failed };
    Kind kind;
    size_t count = 0;   // bytes read (Data)
    std::string error;  // Failed
};

class ZqwlPort {
  public:
    static Result<ZqwlPort> open(const std::string& name);

    ZqwlPort(ZqwlPort&& other) noexcept;
    ZqwlPort& operator=(ZqwlPort&& other) noexcept;
    ZqwlPort(const ZqwlPort&) = delete;
    ZqwlPort& operator=(const ZqwlPort&) = delete;
    ~ZqwlPort();

    // Waits up to `timeout` for bytes and reads what is there (at most into.size()).
    PortRead read(std::span<uint8_t> into, std::chrono::milliseconds timeout);
    Result<void> write_all(std::span<const uint8_t> bytes);
    // Drops what the driver holds in both directions; failures are ignored.
    void discard_buffers();
    // Whether the line has hung up or failed (an unplugged adapter): nothing
    // will ever get through it again.
    bool hung_up() const;

  private:
    ZqwlPort(int fd, pid_t opener) : fd_(fd), opener_(opener) {}
    int fd_ = -1;
    pid_t opener_ = 0;  // a forked child's copy only closes its descriptor
};

// Tests: consulted before every write of every port with the bytes to write;
// an error text fails that write with it, as a failing line would. Empty: none.
using ZqwlWriteGate = std::function<std::optional<std::string>(std::span<const uint8_t>)>;
void set_zqwl_write_gate(ZqwlWriteGate gate);

}  // namespace talu7::zqwl
