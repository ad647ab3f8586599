// The libusb seam of the USB CAN FD adapter driver: exactly the calls the
// driver makes, with libusb's raw return codes (0 or a byte count on success,
// a negative LIBUSB_ERROR_* code on failure). The real backend wraps
// libusb-1.0; tests install a fake adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace talu7::usb {

inline constexpr int kErrorTimeout = -7;       // LIBUSB_ERROR_TIMEOUT
inline constexpr int kErrorInterrupted = -10;  // LIBUSB_ERROR_INTERRUPTED

struct EndpointDescriptor {
    uint8_t address = 0;     // bit 7: IN
    uint8_t attributes = 0;  // & 3 == 2: bulk
};

struct AltSetting {
    uint8_t interface_number = 0;
    std::vector<EndpointDescriptor> endpoints;
};

struct Interface {
    std::vector<AltSetting> alt_settings;
};

struct ConfigDescriptor {
    std::vector<Interface> interfaces;
};

struct DeviceDescriptor {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t i_manufacturer = 0;
    uint8_t i_product = 0;
    uint8_t i_serial_number = 0;
};

// An open device; destroying it closes it.
class DeviceHandle {
  public:
    virtual ~DeviceHandle() = default;
    virtual int claim_interface(int number) = 0;
    virtual int release_interface(int number) = 0;
    // Bytes written into `out`, or a negative code.
    virtual int string_descriptor_ascii(uint8_t index, uint8_t* out, int length) = 0;
    // Bytes transferred, or a negative code.
    virtual int control_transfer(uint8_t request_type, uint8_t request, uint16_t value,
                                 uint16_t index, uint8_t* data, uint16_t length,
                                 unsigned timeout_ms) = 0;
    // 0 or a negative code; `transferred` is set in both cases.
    virtual int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                              unsigned timeout_ms) = 0;
};

// A listed device; it keeps the context it was listed in alive.
class Device {
  public:
    virtual ~Device() = default;
    virtual int device_descriptor(DeviceDescriptor& out) = 0;
    virtual int active_config_descriptor(ConfigDescriptor& out) = 0;
    virtual int open(std::unique_ptr<DeviceHandle>& out) = 0;
    virtual uint8_t bus_number() = 0;
    virtual uint8_t address() = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;
    // A context of its own and its device list, in the system's order; 0 or
    // a negative code (context creation or listing failed).
    virtual int list_devices(std::vector<std::unique_ptr<Device>>& out) = 0;
};

// The installed backend (libusb unless a test installed another).
std::shared_ptr<Backend> backend();
// nullptr restores libusb.
void set_backend(std::shared_ptr<Backend> backend);

}  // namespace talu7::usb
