/*
 * Puts libusb-1.0 behind the abstract device interfaces. A listing creates a fresh libusb context
 * and wraps each entry of the device list in an object that holds its own reference; opening such
 * an object yields a handle object. Both kinds share ownership of the context, so it ends only
 * after the last of them is gone. Negative libusb codes are handed to the caller unchanged. The
 * process-wide backend sits in a mutex-guarded slot that is filled on first use.
 */
#include "can/usb_backend.hpp"

#include <libusb.h>

#include <mutex>

namespace talu7::usb {

namespace {

// One libusb context, shared by the devices listed in it and the handles
// opened from them; the last one to go ends it.
struct Context {
    // Stays null unless libusb_init succeeded: libusb_exit(nullptr) would act on libusb's default
    // context, which is not ours.
    libusb_context* ctx = nullptr;
    ~Context() {
        if (ctx != nullptr) libusb_exit(ctx);
    }
};

class LibusbHandle : public DeviceHandle {
  public:
    LibusbHandle(std::shared_ptr<Context> context, libusb_device_handle* handle)
        : context_(std::move(context)), handle_(handle) {}
    // The destructor body runs before the members are destroyed, so the handle is closed while
    // context_ still keeps the context alive.
    ~LibusbHandle() override { libusb_close(handle_); }

    int claim_interface(int number) override { return libusb_claim_interface(handle_, number); }
    int release_interface(int number) override { return libusb_release_interface(handle_, number); }
    int string_descriptor_ascii(uint8_t index, uint8_t* out, int length) override {
        return libusb_get_string_descriptor_ascii(handle_, index, out, length);
    }
    int control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length, unsigned timeout_ms) override {
        return libusb_control_transfer(handle_, request_type, request, value, index, data, length,
                                       timeout_ms);
    }
    // The count is zeroed first, so a call that fails before libusb sets it still leaves a defined
    // value.
    int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                      unsigned timeout_ms) override {
        *transferred = 0;
        return libusb_bulk_transfer(handle_, endpoint, data, length, transferred, timeout_ms);
    }

  private:
    std::shared_ptr<Context> context_;
    libusb_device_handle* handle_;
};

class LibusbDevice : public Device {
  public:
    // Takes a reference of its own, which lets the caller free the device list with its references
    // right afterwards.
    LibusbDevice(std::shared_ptr<Context> context, libusb_device* device)
        : context_(std::move(context)), device_(libusb_ref_device(device)) {}
    ~LibusbDevice() override { libusb_unref_device(device_); }

    // `out` is written only on success.
    int device_descriptor(DeviceDescriptor& out) override {
        libusb_device_descriptor d{};
        if (const int rc = libusb_get_device_descriptor(device_, &d); rc < 0) return rc;
        out = {d.idVendor, d.idProduct, d.iManufacturer, d.iProduct, d.iSerialNumber};
        return 0;
    }
    // Copies the interface, alternate setting and endpoint tree into vectors, so nothing in `out`
    // points into libusb's descriptor once that is freed. On failure `out` keeps its old content.
    int active_config_descriptor(ConfigDescriptor& out) override {
        libusb_config_descriptor* config = nullptr;
        if (const int rc = libusb_get_active_config_descriptor(device_, &config); rc < 0) return rc;
        out.interfaces.clear();
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            Interface copy;
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                AltSetting setting{alt.bInterfaceNumber, {}};
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    setting.endpoints.push_back(
                        {alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
                }
                copy.alt_settings.push_back(std::move(setting));
            }
            out.interfaces.push_back(std::move(copy));
        }
        libusb_free_config_descriptor(config);
        return 0;
    }
    // The handle gets its own share of the context and may therefore outlive this device object.
    int open(std::unique_ptr<DeviceHandle>& out) override {
        libusb_device_handle* handle = nullptr;
        if (const int rc = libusb_open(device_, &handle); rc < 0) return rc;
        out = std::make_unique<LibusbHandle>(context_, handle);
        return 0;
    }
    uint8_t bus_number() override { return libusb_get_bus_number(device_); }
    uint8_t address() override { return libusb_get_device_address(device_); }

  private:
    std::shared_ptr<Context> context_;
    libusb_device* device_;
};

class LibusbBackend : public Backend {
  public:
    int list_devices(std::vector<std::unique_ptr<Device>>& out) override {
        auto context = std::make_shared<Context>();
        if (const int rc = libusb_init(&context->ctx); rc < 0) {
            // Makes the destructor of Context skip libusb_exit for a context that was never
            // created.
            context->ctx = nullptr;
            return rc;
        }
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context->ctx, &list);
        // No list was allocated here; the context ends with the local shared_ptr, and `out` is
        // untouched.
        if (n < 0) return static_cast<int>(n);
        out.clear();
        for (ssize_t i = 0; i < n; ++i)
            out.push_back(std::make_unique<LibusbDevice>(context, list[i]));
        libusb_free_device_list(list, 1);  // the devices hold their own references
        return 0;
    }
};

std::mutex g_backend_mutex;
std::shared_ptr<Backend> g_backend;

}  // namespace

// The caller receives a share of its own, so a backend in use survives being replaced by
// set_backend.
std::shared_ptr<Backend> backend() {
    std::lock_guard lock(g_backend_mutex);
    if (!g_backend) g_backend = std::make_shared<LibusbBackend>();
    return g_backend;
}

// An empty pointer leaves the slot empty, and the next backend() call fills it. The replaced
// backend may be destroyed here under the mutex, so its destructor must not call back into
// backend() or set_backend().
void set_backend(std::shared_ptr<Backend> b) {
    std::lock_guard lock(g_backend_mutex);
    g_backend = std::move(b);
}

}  // namespace talu7::usb
